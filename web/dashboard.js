// The dashboard: fetches /status, /history and /events from the miner that
// served it every two seconds and shows them. Text that came from a pool or
// a node only ever goes into textContent: it is shown, never run.
'use strict';

(() => {
  const REFRESH_MS = 2000;
  const TOKEN_KEY = 'palvoren-api-token';
  const $ = (id) => document.getElementById(id);

  let range = 'hour';
  let chart = null;
  let lastHistory = null;
  let refreshes = 0;

  class NeedToken extends Error {}

  // ---- figures as the console writes them ----

  function withUnit(value, units, step) {
    let unit = 0;
    while (unit + 1 < units.length && Math.abs(value) >= step * 0.9995) {
      value /= step;
      unit += 1;
    }
    return [value, units[unit]];
  }

  function rateText(rate) {
    if (!(rate >= 0)) return '–';
    const [value, unit] = withUnit(rate, ['H/s', 'kH/s', 'MH/s', 'GH/s', 'TH/s', 'PH/s'], 1000);
    return value.toFixed(1) + ' ' + unit;
  }

  function difficultyText(difficulty) {
    if (!(difficulty > 0)) return '–';
    const [value, unit] = withUnit(difficulty, ['', 'k', 'M', 'G', 'T', 'P', 'E'], 1000);
    return Number(value.toPrecision(3)).toString() + unit;
  }

  function durationText(seconds) {
    if (!(seconds > 0) || !Number.isFinite(seconds)) return '–';
    const steps = [[120, 1, 's'], [7200, 60, 'min'], [172800, 3600, 'h'], [63115200, 86400, 'd']];
    for (const [below, size, unit] of steps)
      if (seconds < below) return '~' + (seconds / size).toFixed(size >= 3600 ? 1 : 0) + ' ' + unit;
    const years = seconds / 31557600;
    return '~' + (years < 10000 ? years.toFixed(1) : years.toExponential(1)) + ' y';
  }

  function uptimeText(seconds) {
    const total = Math.floor(Math.max(0, seconds));
    const two = (n) => String(n).padStart(2, '0');
    const minutes = Math.floor(total / 60), hours = Math.floor(minutes / 60), days = Math.floor(hours / 24);
    if (total < 60) return total + 's';
    if (minutes < 60) return minutes + 'm' + two(total % 60) + 's';
    if (hours < 24) return hours + 'h' + two(minutes % 60) + 'm';
    return days + 'd' + two(hours % 24) + 'h';
  }

  function chanceText(chance) {
    if (chance === null || chance === undefined) return '–';
    if (chance >= 0.001) return (chance * 100).toPrecision(3) + ' %';
    const odds = 1 / chance;
    return '1 in ' + (odds < 1e6 ? Math.round(odds).toLocaleString('en') : odds.toExponential(1).replace('e+', 'e'));
  }

  function temperatureText(celsius) {
    return celsius === null || celsius === undefined ? 'no sensor' : celsius.toFixed(0) + ' °C';
  }

  function energyText(joules) {
    if (joules === null || joules === undefined) return '–';
    const [value, unit] = withUnit(joules, ['J', 'kJ', 'MJ', 'GJ', 'TJ'], 1000);
    return Number(value.toPrecision(3)).toString() + ' ' + unit;
  }

  function costText(cost) {
    if (cost === null || cost === undefined) return '–';
    return cost >= 1e6 ? cost.toExponential(2).replace('e+', 'e') : Number(cost.toPrecision(3)).toLocaleString('en');
  }

  // ---- writing into the page ----

  function show(id, text, value) {
    const element = $(id);
    element.textContent = text;
    if (value !== undefined) element.dataset.value = String(value);
  }

  function listInto(id, items, emptyText, build) {
    const list = $(id);
    list.replaceChildren();
    if (items.length === 0) {
      const li = document.createElement('li');
      li.className = 'muted';
      li.textContent = emptyText;
      list.append(li);
      return;
    }
    items.forEach((item, index) => list.append(build(item, index)));
  }

  function span(className, text) {
    const element = document.createElement('span');
    element.className = className;
    element.textContent = text;
    return element;
  }

  const PROTOCOLS = {'stratum-v1': 'Stratum v1', 'stratum-v2': 'Stratum V2, encrypted'};

  function showStatus(s) {
    const solo = s.mode === 'solo';
    show('hashrate', rateText(s.hashrate), s.hashrate);
    show('hashrate-avg', rateText(s.hashrate_avg), s.hashrate_avg);

    show('accepted', String(s.shares.accepted), s.shares.accepted);
    show('rejected', String(s.shares.rejected), s.shares.rejected);
    show('stale', String(s.shares.stale), s.shares.stale);
    show('best-share', difficultyText(s.best_share), s.best_share);
    show('best-share-ever', difficultyText(s.best_share_ever), s.best_share_ever);
    show('all-time', s.all_time.accepted + ' / ' + s.all_time.rejected + ' / ' + s.all_time.stale);
    listInto('reject-reasons', s.reject_reasons, 'none', (entry) => {
      const li = document.createElement('li');
      li.append(span('count', entry.count + ' × '), span('reason', entry.reason));
      return li;
    });

    show('pool-difficulty-label', solo ? 'Block difficulty' : 'Share difficulty');
    show('pool-difficulty', difficultyText(s.difficulty), s.difficulty);
    show('network-difficulty', difficultyText(s.network_difficulty), s.network_difficulty);
    show('share-time', s.share_pace ? durationText(s.share_pace.expected_s) : '–');
    show('block-time', durationText(s.block.expected_s));
    show('chance-day', chanceText(s.block.chance_day));
    show('chance-year', chanceText(s.block.chance_year));
    const slow = $('slow-shares');
    slow.hidden = !(s.share_pace && s.share_pace.slow);
    if (!slow.hidden)
      slow.textContent = 'At difficulty ' + difficultyText(s.difficulty) + ' and ' + rateText(s.hashrate) +
          ' a share comes every ' + durationText(s.share_pace.expected_s) + ' on average: nothing will show ' +
          'for a long time. --suggest-difficulty ' + Number(s.share_pace.suggested_difficulty.toPrecision(3)) +
          ' would give about one share a minute.';

    show('pool-title', solo ? 'Node' : 'Pool');
    for (const element of document.querySelectorAll('.solo-only')) element.hidden = !solo;
    for (const element of document.querySelectorAll('.pool-only')) element.hidden = solo;
    show('pool-url', s.pool.url || '–');
    show('pool-status', s.pool.connected ? 'connected for ' + uptimeText(s.pool.connected_s) : 'not connected');
    show('pool-protocol', PROTOCOLS[s.pool.protocol] || '–');
    show('pool-index', String(s.pools.index + 1));
    show('pool-switches', String(s.pools.switches));
    if (solo) {
      show('node-height', s.solo.height === null ? '–' : String(s.solo.height));
      show('blocks', s.solo.blocks_found + ' / ' + s.solo.blocks_accepted);
    }
    show('job-id', s.job.id === null ? '–' : s.job.id);
    show('job-age-label', solo ? 'Template age' : 'Job age');
    show('job-age', s.job.id === null ? '–' : uptimeText(s.job.age_s));

    show('engine', s.engine);
    show('threads', String(s.threads));
    show('hashes', s.hashes.toLocaleString('en'));
    show('uptime', uptimeText(s.uptime_s));
    show('version', s.version);

    showMachine(s);

    const pill = $('connection');
    pill.textContent = s.pool.connected ? (solo ? 'node up' : 'pool up') : (solo ? 'node down' : 'pool down');
    pill.className = 'pill ' + (s.pool.connected ? 'good' : 'bad');
  }

  function showMachine(s) {
    const state = s.paused ? 'paused: ' + s.pause_reasons.join(', ') : 'mining';
    show('mining-state', state);
    $('mining-state').classList.toggle('paused', s.paused);
    const pill = $('state');
    pill.textContent = s.paused ? 'paused' : 'mining';
    pill.className = 'pill ' + (s.paused ? 'warn' : 'good');
    show('temperature', temperatureText(s.temperature_c), s.temperature_c);
    const power = s.power;
    for (const element of document.querySelectorAll('.power-only')) element.hidden = !power;
    if (power) {
      show('power', power.watts.toFixed(1) + ' W', power.watts);
      show('energy-per-share', energyText(power.energy_per_share_j));
      show('cost-day', costText(power.cost_per_day));
      show('cost-block', costText(power.cost_per_block));
    }
    listInto('thread-rates', s.thread_hashrates, '–', (rate, index) => {
      const li = document.createElement('li');
      li.dataset.value = String(rate);
      li.append(span('label', 'thread ' + index), span('rate', rateText(rate)));
      return li;
    });
    $('pause-controls').hidden = !sessionStorage.getItem(TOKEN_KEY);
  }

  function showEvents(events) {
    listInto('events', events, 'none yet', (event) => {
      const li = document.createElement('li');
      const time = document.createElement('time');
      time.dateTime = new Date(event.unix_ms).toISOString();
      time.textContent = new Date(event.unix_ms).toLocaleTimeString();
      li.append(time, span('kind kind-' + event.kind, event.kind), span('text', event.text));
      return li;
    });
  }

  // ---- the chart ----

  function colour(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  // Each point is labelled with the end of its step: the rate it shows was
  // reached by then. Short 24-hour times, so that the labels Chart.js keeps
  // (with room between them) fit side by side on a phone.
  function chartPoints(series) {
    const options = {hour: '2-digit', minute: '2-digit', hour12: false};
    if (range === 'hour') options.second = '2-digit';
    const labels = series.rates.map((_, index) =>
      new Date((series.first_unix_s + (index + 1) * series.step_s) * 1000).toLocaleTimeString([], options));
    return {labels, rates: series.rates};
  }

  // The narrowest room between two shown labels of the time axis, in pixels
  // (below 0: they overlap), for the page's own test.
  function timeLabelRoom() {
    const scale = chart.scales.x;
    const context = chart.ctx;
    context.save();
    context.font = window.Chart.helpers.toFont(scale.options.ticks.font).string;
    let room = Infinity;
    for (let i = 1; i < scale.ticks.length; ++i) {
      const half = (text) => context.measureText(String(text)).width / 2;
      const gap = scale.getPixelForTick(i) - scale.getPixelForTick(i - 1);
      room = Math.min(room, gap - half(scale.ticks[i].label) - half(scale.ticks[i - 1].label));
    }
    context.restore();
    return room;
  }

  function showHistory(history) {
    lastHistory = history;
    if (typeof window.Chart !== 'function') return;
    const {labels, rates} = chartPoints(history[range]);
    if (chart === null) {
      chart = new window.Chart($('chart'), {
        type: 'line',
        data: {labels, datasets: [{label: 'hash rate', data: rates, borderColor: colour('--accent'),
                                   backgroundColor: colour('--accent'), borderWidth: 2, pointRadius: 0,
                                   tension: 0}]},
        options: {
          animation: false,
          responsive: true,
          maintainAspectRatio: false,
          plugins: {legend: {display: false},
                    tooltip: {callbacks: {label: (item) => rateText(item.parsed.y)}}},
          scales: {
            x: {ticks: {color: colour('--muted'), maxTicksLimit: 8, maxRotation: 0, autoSkip: true,
                        autoSkipPadding: 16},
                grid: {color: colour('--line')}},
            y: {beginAtZero: true, ticks: {color: colour('--muted'), callback: (value) => rateText(value)},
                grid: {color: colour('--line')}},
          },
        },
      });
    } else {
      chart.data.labels = labels;
      chart.data.datasets[0].data = rates;
    }
    // A label every 90 px at most: Chart.js's own thinning alone lets them
    // touch on a phone.
    chart.options.scales.x.ticks.maxTicksLimit = Math.max(2, Math.min(8, Math.floor($('chart').clientWidth / 90)));
    chart.update('none');
    document.documentElement.dataset.chartPoints = String(rates.length);
    document.documentElement.dataset.chartLast = String(rates.length ? rates[rates.length - 1] : 0);
    document.documentElement.dataset.timeLabelRoom = String(timeLabelRoom());
  }

  function chooseRange(chosen) {
    range = chosen;
    $('show-hour').setAttribute('aria-pressed', String(chosen === 'hour'));
    $('show-day').setAttribute('aria-pressed', String(chosen === 'day'));
    if (lastHistory) showHistory(lastHistory);
  }

  // ---- fetching ----

  async function getJson(path) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    const response = await fetch(path, {cache: 'no-store', headers: token ? {Authorization: 'Bearer ' + token} : {}});
    if (response.status === 401) throw new NeedToken();
    if (!response.ok) throw new Error(path + ' answered ' + response.status);
    return response.json();
  }

  async function refresh() {
    try {
      const [status, history, events] = await Promise.all([getJson('/status'), getJson('/history'),
                                                           getJson('/events')]);
      showStatus(status);
      showHistory(history);
      showEvents(events);
      $('error').hidden = true;
      $('token-form').hidden = true;
      show('updated', 'updated ' + new Date().toLocaleTimeString());
      refreshes += 1;
      document.documentElement.dataset.refreshes = String(refreshes);
    } catch (error) {
      if (error instanceof NeedToken) {
        $('token-form').hidden = false;
      } else {
        $('error').hidden = false;
        $('error').textContent = 'The miner does not answer: ' + error.message;
        $('connection').textContent = 'miner unreachable';
        $('connection').className = 'pill bad';
      }
    }
  }

  function loop() {
    refresh().finally(() => setTimeout(loop, REFRESH_MS));
  }

  // Pause and resume act on the miner: the token goes in the header, and the
  // page never holds it in a cookie.
  async function post(path) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (!token) return;
    try {
      const response = await fetch(path, {method: 'POST', cache: 'no-store',
                                          headers: {Authorization: 'Bearer ' + token}});
      if (!response.ok) throw new Error(path + ' answered ' + response.status);
    } catch (error) {
      $('error').hidden = false;
      $('error').textContent = 'The miner did not take it: ' + error.message;
      return;
    }
    refresh();
  }

  $('pause').addEventListener('click', () => {
    const minutes = $('pause-minutes').value;
    post(minutes ? '/pause?minutes=' + encodeURIComponent(minutes) : '/pause');
  });
  $('resume').addEventListener('click', () => post('/resume'));
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const token = $('token').value.trim();
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    $('token').value = '';
    refresh();
  });
  $('show-hour').addEventListener('click', () => chooseRange('hour'));
  $('show-day').addEventListener('click', () => chooseRange('day'));
  loop();
})();
