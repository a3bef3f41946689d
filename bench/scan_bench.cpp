// Nonce-scanning speed, single thread: every engine this CPU runs, the
// textbook loop (one full double SHA-256 per nonce) and OpenSSL's SHA-256
// compression as the yardstick. Hashing one nonce the plain way takes two
// compressions, so half of OpenSSL's compression rate is what a single
// stream of that quality could reach; each engine reports its rate as a
// multiple of that bound and of the textbook loop.

// SHA256_Transform is deprecated in OpenSSL 3 but is the plain block
// function this comparison wants.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <ctime>
#include <cstring>
#include <string>

#include "crypto/scan_engine.h"
#include "crypto/scan_job.h"
#include "crypto/sha256.h"
#include "crypto/share_target.h"

namespace {

// Rates measured earlier in the same run, for the engines' ratios.
double openssl_compressions_per_second = 0;
double textbook_nonces_per_second = 0;

constexpr uint32_t nonces_per_iteration = 1 << 16;

// Made-up header or block bytes; the contents do not change the cost.
void fill_bytes(uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i)
        bytes[i] = uint8_t(i * 37 + 11);
}

// Hard enough that no nonce hits, so every nonce is fully scanned.
void bench_target(uint32_t target[8]) { diff_to_target(target, 1e9); }

// Processor time, the basis of the library's own rates too, so the ratios
// hold up while other processes share the cores.
double cpu_seconds_since(std::clock_t start) { return double(std::clock() - start) / CLOCKS_PER_SEC; }

void openssl_compression(benchmark::State& state) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    uint8_t block[64];
    fill_bytes(block, sizeof block);
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        SHA256_Transform(&ctx, block);
        benchmark::DoNotOptimize(ctx.h[0]);
    }
    const double compressions = double(state.iterations());
    openssl_compressions_per_second = compressions / cpu_seconds_since(start);
    state.counters["compressions/s"] = benchmark::Counter(compressions, benchmark::Counter::kIsRate);
}

void textbook_loop(benchmark::State& state) {
    uint8_t header[80];
    fill_bytes(header, sizeof header);
    uint32_t target[8];
    bench_target(target);
    uint32_t nonce = 0;
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        std::memcpy(header + 76, &nonce, 4);
        uint8_t digest[32];
        sha256_double(header, 80, digest);
        uint32_t hash[8];
        std::memcpy(hash, digest, 32);
        benchmark::DoNotOptimize(fulltest(hash, target));
        ++nonce;
    }
    const double nonces = double(state.iterations());
    textbook_nonces_per_second = nonces / cpu_seconds_since(start);
    state.counters["nonces/s"] = benchmark::Counter(nonces, benchmark::Counter::kIsRate);
}

void engine_scan(benchmark::State& state, const ScanEngine* engine) {
    if (!engine->cpu_supported()) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    uint8_t header[80];
    fill_bytes(header, sizeof header);
    ScanJob job;
    prepare_scan_job(header, job);
    uint32_t target[8];
    bench_target(target);
    uint32_t first_nonce = 0;
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine->scan(job, target, first_nonce, nonces_per_iteration));
        first_nonce += nonces_per_iteration;
    }
    const double nonces = double(state.iterations()) * nonces_per_iteration;
    const double rate = nonces / cpu_seconds_since(start);
    state.counters["nonces/s"] = benchmark::Counter(nonces, benchmark::Counter::kIsRate);
    if (openssl_compressions_per_second > 0)
        state.counters["x_bound"] = rate / (openssl_compressions_per_second / 2);
    if (textbook_nonces_per_second > 0)
        state.counters["x_textbook"] = rate / textbook_nonces_per_second;
}

}  // namespace

// Registration order is run order: the yardsticks first, so the engines can
// report ratios to them.
BENCHMARK(openssl_compression);
BENCHMARK(textbook_loop);

int main(int argc, char** argv) {
    for (const ScanEngine* engine : all_scan_engines())
        benchmark::RegisterBenchmark(("scan/" + std::string(engine->name) + ":" + std::to_string(engine->shape)).c_str(), engine_scan, engine);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
