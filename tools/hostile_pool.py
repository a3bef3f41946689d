#!/usr/bin/env python3
"""A local Stratum v1 pool that plays one bad input, then behaves.

Each scenario sends one kind of malformed, extreme or unexpected input at a
chosen moment of the session, then carries on exactly as tools/test_pool.py
does (it reuses that pool's jobs and share checking), so a test can see that
the miner survived the input and still gets shares accepted.

Extra stdout lines beside test_pool.py's:
  ALSO LISTENING 127.0.0.1:<port>   second port, for the reconnect scenarios
  CONNECT <peer> xnonce1=<hex> port=<local port>
  PLAY <bytes sent raw, shortened>
  PLAYED <scenario> inputs=<n>       the bad input is out, n pieces of it
  RESUMED job=<id>                   the first good job after it
  MUTED <peer>                       the pool stops talking on that connection
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_pool as honest  # noqa: E402

# When a scenario plays its input.
CONNECT = "connect"        # on a new connection, before anything is read
SUBSCRIBE = "subscribe"    # instead of the reply to mining.subscribe
AUTHORIZED = "authorized"  # after the authorize reply, before the first job
SUBMIT = "submit"          # on the first mining.submit, before its verdict
SHARE = "share"            # after the first accepted share's verdict

# The miner skips lines that do not fit its 16000-byte receive buffer.
MINER_LINE_LIMIT = 16000
DRIP_INTERVAL = 0.1


class Scenario:
    """play(session) sends the input and returns how many pieces it had; it
    sets session.carry_on = False when the connection is no longer usable."""

    def __init__(self, name, moment, play, summary, options=None, resume_clean=False,
                 second_listener=False):
        self.name = name
        self.moment = moment
        self.play = play
        self.summary = summary
        self.options = options or {}
        self.resume_clean = resume_clean
        self.second_listener = second_listener


# ---- building blocks for the inputs ----

def notification(method, params=None):
    message = {"id": None, "method": method}
    if params is not None:
        message["params"] = params
    return message


def encode(message):
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


def padded(message, size):
    """The message as one line of exactly size bytes (LF included), padded with spaces."""
    line = json.dumps(message, separators=(",", ":")).encode()
    assert len(line) < size
    return line + b" " * (size - 1 - len(line)) + b"\n"


KEEP = object()


def subscribe_reply(result=KEEP, error=None, xnonce1=KEEP, xnonce2_size=KEEP, short=False):
    """A reply to the pending mining.subscribe with one part swapped for a bad one."""
    def play(session):
        body = result
        if result is KEEP:
            body = [session.subscriptions(),
                    session.xnonce1 if xnonce1 is KEEP else xnonce1,
                    session.config.xnonce2_size if xnonce2_size is KEEP else xnonce2_size]
            del body[2 if short else 3:]
        session.send_raw(encode({"id": session.request_id, "result": body, "error": error}))
        return 1
    return play


def job_params(session):
    """A job the pool never registered, clean_jobs true: were the miner to take
    it, its shares would come back rejected as unknown jobs."""
    job = session.pool.chain.job()
    params = job.notify_params(True)
    params[0] = "bad-" + job.job_id
    return params


def notifies(*mutations):
    """One mining.notify per mutation of a fresh job's params."""
    def play(session):
        for mutate in mutations:
            params = job_params(session)
            message = notification("mining.notify", params)
            changed = mutate(params)
            if changed is not None:
                message["params"] = changed
            session.send_raw(encode(message))
        return len(mutations)
    return play


def set_param(index, value):
    def mutate(params):
        params[index] = value
    return mutate


def send(*messages):
    """Each message in turn: bytes as they are, anything else as a JSON line;
    a callable is first called with the session."""
    def play(session):
        for message in messages:
            if callable(message):
                message = message(session)
            session.send_raw(message if isinstance(message, bytes) else encode(message))
        return len(messages)
    return play


def difficulty(*params):
    return notification("mining.set_difficulty", list(params))


def then_sane_difficulty(play):
    """The input, then at once the pool's real difficulty again."""
    def wrapped(session):
        count = play(session)
        session.set_difficulty(session.difficulty)
        return count
    return wrapped


def hang_up_after(play):
    def wrapped(session):
        count = play(session)
        session.carry_on = False
        return count
    return wrapped


# ---- scenarios with more than one step ----

def long_line(session):
    session.send_raw(b"x" * (MINER_LINE_LIMIT + 4000) + b"\n")
    return 1


def lines_at_buffer_size(session):
    # The first cannot fit the miner's buffer with its line feed and is
    # skipped; the second fits exactly and must be read.
    session.send_raw(padded(difficulty(0.0012), MINER_LINE_LIMIT + 1))
    session.send_raw(padded(difficulty(0.0011), MINER_LINE_LIMIT))
    return 2


def nested_json(session):
    depth = 10000
    session.send_raw(b"[" * depth + b"\n")
    # The deepest nesting that still fits on one line the miner reads.
    fits = (MINER_LINE_LIMIT - 64) // 2
    session.send_raw(b'{"id":null,"method":"mining.notify","params":' + b"[" * fits + b"]" * fits + b"}\n")
    return 2


def forged_responses(session):
    """Replies to ids the miner never used, or that only look like the pending
    submit's, all saying the share was rejected; the real verdict follows."""
    pending = session.request_id
    forged = [2 ** 40, -1, 1.5, str(pending), 2 ** 32 + pending]
    for request_id in forged:
        session.send_raw(encode({"id": request_id, "result": False,
                                 "error": [23, "low difficulty share", None]}))
    return len(forged)


def notify_flood(session):
    count = 10000
    pool = session.pool
    chunks = []
    with pool.lock:
        for _ in range(count):
            job = pool.register(pool.chain.job())
            session.job_difficulty.setdefault(job.job_id, session.difficulty)
            chunks.append(encode(notification("mining.notify", job.notify_params(False))))
    started = time.monotonic()
    session.send_raw(b"".join(chunks), note="%d notifies with clean_jobs false" % count)
    session.output.line("PLAY took %.2f s" % (time.monotonic() - started))
    return count


def slow_drip(session):
    line = encode({"method": "mining.set_difficulty", "params": [0.0011]})
    session.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    session.output.line("PLAY %r one byte every %g s" % (line, DRIP_INTERVAL))
    for index in range(len(line)):
        with session.send_lock:
            session.sock.sendall(line[index:index + 1])
        time.sleep(DRIP_INTERVAL)
    return 1


def reset_mid_line(session):
    job = session.pool.register_fresh_job(session)
    line = encode(notification("mining.notify", job.notify_params(True)))
    session.send_raw(line[:len(line) // 2])
    time.sleep(0.2)
    # Linger 0: close() sends a reset instead of an orderly end.
    session.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    session.sock.close()
    session.output.line("PLAY connection reset")
    session.carry_on = False
    return 1


def drip_from_subscribe(session):
    """The subscribe reply and every line after it one byte at a time."""
    session.byte_at_a_time = True
    honest.Session._on_subscribe(session, session.request_id, None)
    return 1


def mute(session):
    session.mute()
    session.carry_on = False
    return 1


def reconnect_to_second_port(session):
    port = session.pool.second_port
    session.send_raw(encode({"id": 105, "method": "client.reconnect", "params": [honest.HOST, port, 0]}))
    session.carry_on = False
    return 1


def bad_types():
    wrong = [12345, 7, None, {"a": 1}, "not-a-list", 0x20000000, 386076365, 1700000000, 0]
    mutations = [set_param(index, value) for index, value in enumerate(wrong)]
    mutations.append(set_param(4, ["00" * 32, 17]))
    return mutations


def bad_hex(index):
    return [set_param(index, ""), set_param(index, "200000000"), set_param(index, "2000000g")]


# Jobs every second keep a healthy connection talking within the miner's
# --pool-timeout of the silence scenarios.
KEEP_TALKING = {"job_interval": 1.0}

SCENARIOS = [
    # The subscription: the miner must refuse it, hang up and try again later.
    Scenario("subscribe-null-result", SUBSCRIBE, subscribe_reply(result=None),
             "subscribe answered with a null result"),
    Scenario("subscribe-error", SUBSCRIBE, subscribe_reply(result=None, error=[20, "not today", None]),
             "subscribe answered with an error"),
    Scenario("subscribe-short-result", SUBSCRIBE, subscribe_reply(short=True),
             "subscribe result without the extranonce2 size"),
    Scenario("subscribe-xnonce1-number", SUBSCRIBE, subscribe_reply(xnonce1=16909060),
             "extranonce1 a number"),
    Scenario("subscribe-xnonce1-odd", SUBSCRIBE, subscribe_reply(xnonce1="0102030"),
             "extranonce1 of an odd number of digits"),
    Scenario("subscribe-xnonce1-not-hex", SUBSCRIBE, subscribe_reply(xnonce1="0102030g"),
             "extranonce1 with a non-hex digit"),
    Scenario("subscribe-xnonce1-10kb", SUBSCRIBE, subscribe_reply(xnonce1="ab" * 5000),
             "extranonce1 of 10 000 hex digits"),
    Scenario("subscribe-xnonce2-negative", SUBSCRIBE, subscribe_reply(xnonce2_size=-1),
             "extranonce2 size -1"),
    Scenario("subscribe-xnonce2-fraction", SUBSCRIBE, subscribe_reply(xnonce2_size=4.5),
             "extranonce2 size 4.5"),
    Scenario("subscribe-xnonce2-string", SUBSCRIBE, subscribe_reply(xnonce2_size="4"),
             "extranonce2 size as the string \"4\""),
    Scenario("subscribe-xnonce2-huge", SUBSCRIBE, subscribe_reply(xnonce2_size=2 ** 40),
             "extranonce2 size 2^40"),
    Scenario("subscribe-xnonce2-zero", SUBSCRIBE, subscribe_reply(xnonce2_size=0),
             "extranonce2 size 0: legitimate, the miner must mine with it",
             options={"xnonce2_size": 0}),

    # Jobs: each refused, none mined.
    Scenario("notify-missing-params", SHARE,
             send({"id": None, "method": "mining.notify"},
                  {"id": None, "method": "mining.notify", "params": None},
                  {"id": None, "method": "mining.notify", "params": {"job_id": "x"}}),
             "mining.notify without params, with null params, with an object"),
    Scenario("notify-8-params", SHARE, notifies(lambda p: p[:8]), "mining.notify with 8 params"),
    Scenario("notify-10-params", SHARE, notifies(lambda p: p + ["extra"]), "mining.notify with 10 params"),
    Scenario("notify-wrong-types", SHARE, notifies(*bad_types()),
             "mining.notify with a wrong JSON type in each position in turn"),
    Scenario("notify-clean-jobs-string", SHARE, notifies(set_param(8, "false")),
             "clean_jobs as the string \"false\""),
    Scenario("notify-bad-version", SHARE, notifies(*bad_hex(5)), "version empty, of 9 and with non-hex digits"),
    Scenario("notify-bad-nbits", SHARE, notifies(*bad_hex(6)), "nbits empty, of 9 and with non-hex digits"),
    Scenario("notify-bad-ntime", SHARE, notifies(*bad_hex(7)), "ntime empty, of 9 and with non-hex digits"),
    Scenario("notify-bad-prevhash", SHARE,
             notifies(set_param(1, "00" * 31 + "0"), set_param(1, "00" * 32 + "0"), set_param(1, "zz" * 32)),
             "prev_hash of 63, 65 and non-hex digits"),
    Scenario("notify-bad-branch", SHARE,
             notifies(set_param(4, ["ab" * 31 + "a"]), set_param(4, ["ab" * 32 + "a"]), set_param(4, ["zz" * 32])),
             "a merkle branch of 63, 65 and non-hex digits"),
    Scenario("notify-10000-branches", SHARE, notifies(set_param(4, ["ab" * 32] * 10000)),
             "10 000 merkle branches (a line far over the miner's buffer)"),
    Scenario("notify-coinbase-odd", SHARE,
             notifies(lambda p: p[:2] + [p[2] + "0"] + p[3:], lambda p: p[:3] + [p[3] + "0"] + p[4:]),
             "coinbase part 1, then part 2, of an odd number of digits"),
    Scenario("notify-coinbase-1mb", SHARE, notifies(set_param(2, "00" * 500000)),
             "a 1 MB coinbase part"),
    Scenario("notify-huge-job-id", SHARE,
             notifies(set_param(0, "j" * 10000), set_param(0, "j" * 129), set_param(0, ""),
                      set_param(0, "job\x1b[2J")),
             "job ids of 10 000 and 129 characters, an empty one and one with an escape"),

    # Difficulty: bad ones ignored, extreme but valid ones taken.
    Scenario("difficulty-no-params", SHARE,
             send(notification("mining.set_difficulty"), difficulty()),
             "mining.set_difficulty without params and with []"),
    Scenario("difficulty-string", SHARE, send(difficulty("0.5")), "difficulty \"0.5\""),
    Scenario("difficulty-null", SHARE, send(difficulty(None)), "difficulty null"),
    Scenario("difficulty-zero", SHARE, send(difficulty(0), difficulty(0.0)), "difficulty 0 and 0.0"),
    Scenario("difficulty-negative", SHARE, send(difficulty(-1), difficulty(-0.001)),
             "difficulty -1 and -0.001"),
    Scenario("difficulty-nan-text", SHARE,
             send(b'{"id":null,"method":"mining.set_difficulty","params":[NaN]}\n',
                  b'{"id":null,"method":"mining.set_difficulty","params":[Infinity]}\n',
                  b'{"id":null,"method":"mining.set_difficulty","params":[-Infinity]}\n'),
             "NaN, Infinity and -Infinity written out (not JSON)"),
    Scenario("difficulty-huge", SHARE, then_sane_difficulty(send(difficulty(1e308))),
             "difficulty 1e308, then the real one"),
    # Before the first job: mined even for a moment, 1e-308 would make every hash a share.
    Scenario("difficulty-tiny", AUTHORIZED, send(difficulty(1e-308)),
             "difficulty 1e-308 before the first job, then the real one with the job"),
    # Below 2^-32 every hash is a share: a pool asking that gets a flood.
    Scenario("difficulty-near-zero", SHARE, send(difficulty(1e-300), difficulty(2.0 ** -33)),
             "difficulty 1e-300 and 2^-33"),

    # Framing.
    Scenario("long-line", SHARE, long_line, "a line of 20 000 bytes, then good lines"),
    Scenario("lines-at-buffer-size", SHARE, lines_at_buffer_size,
             "set_difficulty 0.0012 one byte too long for the miner, then 0.0011 that just fits"),
    Scenario("nul-bytes", SHARE,
             send(b'{"id":null,"method":"mining.set_difficulty\x00","params":[0.0012]}\n',
                  b'{"id":null,"method":"mining.set_difficulty",\x00"params":[0.0012]}\n'),
             "NUL bytes inside a string and between tokens"),
    Scenario("invalid-utf8", SHARE,
             send(lambda s: encode(notification("mining.notify", job_params(s)))
                  .replace(b'"bad-', b'"bad-\xff\xfe', 1),
                  b'{"id":9,"method":"client.show_message","params":["caf\xc3\x28 \xed\xa0\x80"]}\n'),
             "invalid UTF-8 in a job id and in a pool message"),
    Scenario("nested-10000", SHARE, nested_json,
             "10 000 unclosed brackets, then a notify whose params nest as deep as a line allows"),
    Scenario("response-ids", SUBMIT, forged_responses,
             "forged verdicts with ids 2^40, -1, 1.5, the pending id as a string and 2^32 + it"),
    Scenario("notify-flood", SHARE, notify_flood, "10 000 good notifies with clean_jobs false at once",
             resume_clean=True),
    Scenario("slow-drip", SHARE, slow_drip, "a set_difficulty line one byte every 100 ms"),
    Scenario("byte-replies", SUBSCRIBE, drip_from_subscribe,
             "the subscribe reply and everything after it one byte at a time"),
    Scenario("reset-mid-line", SHARE, reset_mid_line, "half a notify, then a connection reset"),
    Scenario("silent", CONNECT, mute, "accepts the connection and never says a word",
             options=KEEP_TALKING),
    Scenario("silent-after-work", SHARE, mute, "stops talking and answering after the first share",
             options=KEEP_TALKING),

    # Requests from the pool.
    Scenario("request-get-version", SHARE,
             send({"id": 101, "method": "client.get_version", "params": []},
                  {"id": "v-7", "method": "client.get_version"}),
             "client.get_version with a number id and with a string id"),
    Scenario("request-ping", SHARE, send({"id": 102, "method": "mining.ping", "params": []}),
             "mining.ping"),
    Scenario("request-show-message", SHARE,
             send({"id": 103, "method": "client.show_message", "params": ["hi\x07\x1b[2Jthere\r\nend"]}),
             "client.show_message with a bell, an escape sequence and a line break"),
    Scenario("request-reconnect-long-host", SHARE,
             send(lambda s: {"id": 104, "method": "client.reconnect", "params": ["h" * 10000, s.port, 0]}),
             "client.reconnect to a 10 000-character host"),
    Scenario("request-reconnect-port", SHARE, reconnect_to_second_port,
             "client.reconnect to this host on a second port", second_listener=True),
    Scenario("request-reconnect-empty", SHARE,
             hang_up_after(send({"id": 106, "method": "client.reconnect", "params": []})),
             "client.reconnect with empty params: the same host and port"),
    Scenario("request-unknown", SHARE,
             send({"id": 107, "method": "mining.frobnicate", "params": [1, 2]},
                  {"id": 108, "method": 42, "params": []},
                  notification("client.frobnicate", [])),
             "an unknown method as a request, a request whose method is a number, an unknown notification"),
]

BY_NAME = {scenario.name: scenario for scenario in SCENARIOS}


def excerpt(data, limit=160):
    shown = repr(data[:limit])
    return shown + ("... (%d bytes)" % len(data) if len(data) > limit else "")


class HostileSession(honest.Session):
    def __init__(self, pool, sock, peer):
        super().__init__(pool, sock, peer)
        self.port = sock.getsockname()[1]
        self.request_id = None
        self.carry_on = True
        self.muted = False

    def subscriptions(self):
        return [["mining.set_difficulty", self.subscription_id], ["mining.notify", self.subscription_id]]

    def run(self):
        if self.pool.turn_of(CONNECT):
            self.pool.play(self)
        super().run()

    def mute(self):
        self.muted = True
        self.output.line("MUTED %s" % self.peer)

    def send_raw(self, data, note=None):
        with self.send_lock:
            self.output.line("PLAY " + (note or excerpt(data)))
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def _send(self, message):
        if not self.muted:
            super()._send(message)

    def _send_job(self, job, clean_jobs):
        if not self.muted:
            self.pool.note_resumed(job)
        super()._send_job(job, clean_jobs)

    def _on_subscribe(self, request_id, params):
        if self.pool.turn_of(SUBSCRIBE):
            self.request_id = request_id
            self.pool.play(self)
            return
        super()._on_subscribe(request_id, params)

    def _on_submit(self, request_id, params):
        if self.pool.turn_of(SUBMIT):
            self.request_id = request_id
            self.pool.play(self)
        super()._on_submit(request_id, params)
        if self.pool.resume_pending and self.carry_on and self.pool.scenario.moment == SUBMIT:
            self.pool.resume(self)

    def _after_accepted_share(self):
        super()._after_accepted_share()
        if self.pool.turn_of(SHARE):
            self.pool.play(self)
            if self.carry_on:
                self.pool.resume(self)


class HostilePool(honest.Pool):
    def __init__(self, config, chain, output, scenario):
        super().__init__(config, chain, output)
        self.scenario = scenario
        self.played = False
        self.resume_pending = False
        self.turn_lock = threading.Lock()
        self.second_port = None

    def register(self, job):
        return self._register(job)

    def register_fresh_job(self, session):
        with self.lock:
            job = self._register(self.chain.job())
            session.job_difficulty.setdefault(job.job_id, session.difficulty)
            return job

    def turn_of(self, moment):
        """True once: for the first session to reach the scenario's moment."""
        if self.scenario.moment != moment:
            return False
        with self.turn_lock:
            if self.played:
                return False
            self.played = True
            return True

    def play(self, session):
        count = self.scenario.play(session)
        self.resume_pending = True
        self.output.line("PLAYED %s inputs=%d" % (self.scenario.name, count))

    def note_resumed(self, job):
        if self.resume_pending:
            self.resume_pending = False
            self.output.line("RESUMED job=%s" % job.job_id)

    def resume(self, session):
        """A good new job on this connection, right after the input."""
        with self.lock:
            job = self._register(self.chain.job())
            session.send_job(job, clean_jobs=self.scenario.resume_clean)

    def enroll(self, session):
        if self.turn_of(AUTHORIZED):
            self.play(session)
        super().enroll(session)


def accept_forever(listener, pool):
    while True:
        sock, peer = listener.accept()
        session = HostileSession(pool, sock, peer)
        pool.output.line("CONNECT %s xnonce1=%s port=%d" % (session.peer, session.xnonce1, session.port))
        session.start()


def scenario_list():
    width = max(len(scenario.name) for scenario in SCENARIOS)
    return "\n".join("%-*s  %s" % (width, scenario.name, scenario.summary) for scenario in SCENARIOS)


def build_parser():
    parser = honest.build_parser()
    parser.description = ("Local Stratum v1 pool on 127.0.0.1 that plays one bad input (--scenario), "
                          "then behaves like test_pool.py.")
    parser.epilog = __doc__.split("\n\n", 2)[2] + "\n" + honest.OUTPUT_HELP
    parser.add_argument("--scenario", choices=sorted(BY_NAME), metavar="NAME",
                        help="the bad input to play (see --list-scenarios)")
    parser.add_argument("--list-scenarios", action="store_true", help="list the scenarios and exit")
    return parser


def parse_args(argv):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.list_scenarios:
        return args, None, None
    if args.scenario is None:
        parser.error("--scenario is required (see --list-scenarios)")
    scenario = BY_NAME[args.scenario]
    for option, value in scenario.options.items():
        setattr(args, option, value)
    if (args.vector is None) != (args.vector_name is None):
        parser.error("--vector and --vector-name go together")
    if args.vector is not None:
        return args, scenario, honest.configure_vector(parser, args)
    return args, scenario, honest.configure_synthetic(parser, args)


def main(argv=None):
    config, scenario, chain = parse_args(argv)
    if scenario is None:
        print(scenario_list())
        return
    output = honest.Output(sys.stdout)
    pool = HostilePool(config, chain, output, scenario)
    honest.block_stop_signals()
    listener = honest.open_listener(config.port)
    if scenario.second_listener:
        second = honest.open_listener(0)
        pool.second_port = second.getsockname()[1]
        honest.start_daemon(accept_forever, second, pool)
        output.line("ALSO LISTENING %s:%d" % second.getsockname())
    honest.start_daemon(accept_forever, listener, pool)
    honest.start_job_timers(pool, config)
    output.line("LISTENING %s:%d" % listener.getsockname())
    honest.wait_for_stop(config.exit_after)
    output.finish(pool.summary())


if __name__ == "__main__":
    main()
