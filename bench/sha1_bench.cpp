// SHA-1 of 16 KiB blocks (the usual piece-check granule) through the
// foundation interface, against libcrypto's own SHA1 called directly on the
// same blocks. Prints each throughput and its ratio to the anchor.
#include "foundation/sha1.h"

#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <vector>

#include "bench/support/report.h"

namespace {

constexpr size_t kBlock = 16 * 1024;
constexpr size_t kBlocks = 64;
constexpr char kAnchor[] = "BM_Libcrypto_SHA1";

const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(kBlock * kBlocks);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 2654435761u >> 11);
        return v;
    }();
    return d;
}

// Hashes every 16 KiB block once per iteration with `hash_block`.
template <class Hash>
void measure(benchmark::State& state, Hash&& hash_block) {
    const auto& d = data();
    uint8_t out[20];
    for (auto _ : state) {
        for (size_t b = 0; b < kBlocks; ++b) {
            hash_block(d.data() + b * kBlock, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_Libcrypto_SHA1(benchmark::State& state) {
    measure(state, [](const uint8_t* block, uint8_t* out) {
        SHA_CTX c;
        SHA1_Init(&c);
        SHA1_Update(&c, block, kBlock);
        SHA1_Final(out, &c);
    });
}

void BM_Foundation_sha1(benchmark::State& state) {
    measure(state, [](const uint8_t* block, uint8_t* out) {
        sha1_state s;
        sha1_init(&s);
        sha1_update(&s, block, kBlock);
        sha1_final(&s, out);
    });
}

// The same blocks fed in 1000-byte pieces, as a socket reader would.
void BM_Foundation_sha1_pieces(benchmark::State& state) {
    measure(state, [](const uint8_t* block, uint8_t* out) {
        sha1_state s;
        sha1_init(&s);
        for (size_t off = 0; off < kBlock; off += 1000)
            sha1_update(&s, block + off, std::min<size_t>(1000, kBlock - off));
        sha1_final(&s, out);
    });
}

BENCHMARK(BM_Libcrypto_SHA1);
BENCHMARK(BM_Foundation_sha1);
BENCHMARK(BM_Foundation_sha1_pieces);

}  // namespace

int main(int argc, char** argv) {
    kavo::bench::reporter reporter;
    return kavo::bench::run_benchmarks(argc, argv, reporter, 5, kAnchor, true) ? 0 : 1;
}
