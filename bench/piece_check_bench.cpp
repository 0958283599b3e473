// Full check of a 1 GiB single-file torrent's data by its piece hashes,
// against python3-libtorrent checking the same data in the same run (a
// session on loopback with no DHT, no trackers, timed from adding the torrent
// to its "checked" alert). The data is in the page cache for both. Measured
// twice on our side: the parallel checker, and a task's own start-up check
// (allocation, then the storage wrapper hashing every piece through the
// storage) as a task without resume state runs it. Each once a round, the
// anchor first, in interleaved rounds; after them the ratios (our time /
// anchor time; the goal is at most 1) are printed.
//
//   build/.../bench/bench_piece_check [--rounds=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/python_anchor.h"
#include "bench/support/report.h"
#include "bench/support/rounds.h"
#include "engine/data/decode_file.h"
#include "engine/data/encode_file.h"
#include "engine/data/piece_check.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/tests/support/fake_data_mgr.h"
#include "foundation/text.h"

namespace {

namespace fs = std::filesystem;

// 1 GiB; 64 MiB in smoke mode.
const int64_t kDataSize = kavo::bench::smoke_or<int64_t>(int64_t{1} << 30, int64_t{64} << 20);
constexpr int32_t kPieceSize = 1 << 20;

struct fixture {
    fs::path dir;
    std::string data_dir, data_file, torrent;
    CDecodeFile reader;
};

fixture& fx() {
    static fixture f;
    return f;
}

// 1 GiB of pseudo-random bytes, every MiB different.
bool make_data() {
    std::ofstream out(fx().data_file, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(kPieceSize / 8);
    for (auto& w : block) w = gen();
    for (int64_t done = 0; done < kDataSize; done += kPieceSize) {
        block[static_cast<size_t>(done / kPieceSize) % block.size()] ^= gen();
        out.write(reinterpret_cast<const char*>(block.data()), kPieceSize);
    }
    return static_cast<bool>(out);
}

template <class Check>
void measure(benchmark::State& state, Check&& check) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = check();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        if (!ok) {
            state.SkipWithError("the data did not check out");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kDataSize);
}

bool all_good(const std::vector<uint8_t>& pieces) {
    return !pieces.empty() && std::all_of(pieces.begin(), pieces.end(), [](uint8_t p) { return p == 1; });
}

void BM_CheckPieces(benchmark::State& state) {
    measure(state, [] { return all_good(check_pieces(fx().reader, utf8_to_wide(fx().data_dir))); });
}

void BM_CheckPiecesOneThread(benchmark::State& state) {
    measure(state, [] { return all_good(check_pieces(fx().reader, utf8_to_wide(fx().data_dir), 1)); });
}

// What a task without resume state does before it downloads: measure the
// files, then read and hash every piece through its storage.
bool startup_check() {
    fake_data_mgr root;
    root.torrent = &fx().reader;
    root.download_dir = utf8_to_wide(fx().data_dir);
    CStorage storage(&root);
    root.storage = &storage;
    if (!storage.AllocDiskSpace(fx().reader.Files(), root.download_dir, false)) return false;
    CStorageWrapper wrapper(&root);
    root.wrapper = &wrapper;
    return wrapper.CheckFiles(&storage, fx().reader) && wrapper.m_lAmountLeft == 0;
}

void BM_StartUpCheck(benchmark::State& state) { measure(state, startup_check); }

// The python process reports how long libtorrent took; its start-up is not
// counted.
void BM_LibtorrentCheck(benchmark::State& state) {
    time_libtorrent_check(state, fx().torrent, fx().data_dir);
    state.SetBytesProcessed(state.iterations() * kDataSize);
}

BENCHMARK(BM_CheckPieces)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_CheckPiecesOneThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_StartUpCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LibtorrentCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    const int rounds = kavo::bench::take_rounds(&argc, argv, 3);
    benchmark::Initialize(&argc, argv);
    fixture& f = fx();
    f.dir = kavo::bench::run_temp_dir() / "piece-check";
    f.data_dir = (f.dir / "data").string() + "/";
    f.data_file = f.data_dir + "movie.bin";
    f.torrent = (f.dir / "movie.torrent").string();
    fs::create_directories(f.data_dir);
    // Making the torrent reads the whole file once, which also warms the
    // page cache for both checkers.
    CEncodeFile maker;
    maker.SetPath(utf8_to_wide(f.data_file));
    maker.SetPieceSize(kPieceSize);
    if (!make_data() || !maker.MakeTorrent() || !maker.SaveToTorrentFile(utf8_to_wide(f.torrent)) ||
        !f.reader.Open(utf8_to_wide(f.torrent))) {
        std::fprintf(stderr, "cannot prepare the data: %s %s\n", maker.GetError().c_str(), f.reader.GetError().c_str());
        fs::remove_all(f.dir);
        return 1;
    }
    std::printf("1 GiB in %d pieces of %d bytes\n", f.reader.GetPieceCount(), f.reader.GetPieceSize());
    kavo::bench::reporter rep(kavo::bench::figure::seconds);
    kavo::bench::benchmark_rounds(rep, rounds, "BM_LibtorrentCheck", false);
    benchmark::Shutdown();
    fs::remove_all(f.dir);
    return 0;
}
