// Decoding and encoding a torrent-sized document: a dictionary whose "info"
// holds a 5 MB "pieces" string and a list of 10,000 file dictionaries.
// Throughput is reported in bytes per second; after the run each figure is
// printed as a ratio of the anchor, a plain copy of the same bytes.
#include "foundation/bencode.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/support/report.h"

namespace {

constexpr char kAnchor[] = "BM_CopyDocument";

std::unique_ptr<CAtom> make_torrent() {
    auto files = std::make_unique<CAtomList>();
    for (int i = 0; i < 10'000; ++i) {
        auto path = std::make_unique<CAtomList>();
        path->Append(std::make_unique<CAtomString>("season " + std::to_string(i / 100)));
        path->Append(std::make_unique<CAtomString>("episode " + std::to_string(i) + ".mkv"));
        auto f = std::make_unique<CAtomDicti>();
        f->Put("length", std::make_unique<CAtomLong>(int64_t{1} << 20 | i));
        f->Put("path", std::move(path));
        files->Append(std::move(f));
    }
    std::string pieces(5 * 1024 * 1024, '\0');
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>(i * 2654435761u >> 13);
    auto info = std::make_unique<CAtomDicti>();
    info->Put("files", std::move(files));
    info->Put("name", std::make_unique<CAtomString>("collection"));
    info->Put("piece length", std::make_unique<CAtomLong>(262144));
    info->Put("pieces", std::make_unique<CAtomString>(std::move(pieces)));
    auto root = std::make_unique<CAtomDicti>();
    root->Put("announce", std::make_unique<CAtomString>("http://tracker.invalid/announce"));
    root->Put("creation date", std::make_unique<CAtomLong>(1700000000));
    root->Put("info", std::move(info));
    return root;
}

const std::string& document() {
    static const std::string doc = bencode_encode(make_torrent().get());
    return doc;
}

// About 5 MB of lists nested `depth` deep around a small integer: the work
// per byte must not grow with the depth.
std::string nested_document(int depth) {
    const size_t d = static_cast<size_t>(depth);
    std::string one = std::string(d, 'l') + "i05e" + std::string(d, 'e');
    std::string s = "l";
    while (s.size() < 5 * 1024 * 1024) s += one;
    return s + "e";
}

// Runs `work` on `doc` per iteration; false from it marks the run failed.
template <class Work>
void measure(benchmark::State& state, const std::string& doc, Work&& work) {
    for (auto _ : state)
        if (!work(doc)) state.SkipWithError("unexpected failure");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_CopyDocument(benchmark::State& state) {
    measure(state, document(), [](const std::string& doc) {
        std::string copy = doc;
        benchmark::DoNotOptimize(copy.data());
        return true;
    });
}

void BM_DecodeTorrent(benchmark::State& state) {
    measure(state, document(), [](const std::string& doc) {
        auto v = bencode_decode(doc);
        benchmark::DoNotOptimize(v.get());
        return v != nullptr;
    });
}

void BM_SkipTorrent(benchmark::State& state) {
    measure(state, document(), [](const std::string& doc) {
        auto n = bencode_skip(doc);
        benchmark::DoNotOptimize(n);
        return n.has_value();
    });
}

void BM_FindRawInfo(benchmark::State& state) {
    measure(state, document(), [](const std::string& doc) {
        auto raw = bencode_find_raw(doc, "info");
        benchmark::DoNotOptimize(raw);
        return raw.has_value();
    });
}

// Throughput counts the bytes written.
void BM_EncodeTorrent(benchmark::State& state) {
    const auto tree = bencode_decode(document());
    measure(state, document(), [&](const std::string&) {
        std::string out = bencode_encode(tree.get());
        benchmark::DoNotOptimize(out.data());
        return !out.empty();
    });
}

void BM_DecodeNested(benchmark::State& state) {
    measure(state, nested_document(static_cast<int>(state.range(0))), [](const std::string& doc) {
        auto v = bencode_decode(doc);
        benchmark::DoNotOptimize(v.get());
        return v != nullptr;
    });
}

BENCHMARK(BM_CopyDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTorrent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipTorrent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRawInfo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTorrent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNested)->Arg(1)->Arg(16)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::printf("torrent document: %.2f MB\n", document().size() / 1e6);
    kavo::bench::reporter reporter;
    return kavo::bench::run_benchmarks(argc, argv, reporter, 5, kAnchor, true) ? 0 : 1;
}
