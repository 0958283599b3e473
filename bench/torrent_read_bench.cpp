// Reading a torrent file that lists 10,000 files, against python3-libtorrent's
// torrent_info loading the same file, in interleaved rounds (one python3
// run of 20 loads, then 20 reads of ours). After the rounds the ratio (our
// time / anchor time; below 1 means faster) is printed.
//
//   build/.../bench/bench_torrent_read [--rounds=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/python_anchor.h"
#include "bench/support/report.h"
#include "bench/support/rounds.h"
#include "engine/data/decode_file.h"
#include "foundation/bencode.h"
#include "foundation/text.h"

namespace {

namespace fs = std::filesystem;

// State shared by main and both benchmarks: main fills in the folder and the torrent path before
// any round runs. `files` is both the number of entries written into the torrent and the count
// each reader must report back.
struct fixture {
    fs::path dir;
    std::string torrent;
    int files = 10'000;
};

// A function-local static, so main, the reader benchmark and the python command line all see the
// same fixture.
fixture& fx() {
    static fixture f;
    return f;
}

// 10,000 files in 100 folders with non-ASCII names, 256 KiB pieces.
void make_torrent(const std::string& path, int count) {
    auto files = std::make_unique<CAtomList>();
    int64_t total = 0;
    // Each entry's path has two parts: a folder named by i / 100 and a file named by i. So 10,000
    // files make 100 folders of 100 files each, and every name carries multi-byte UTF-8.
    for (int i = 0; i < count; ++i) {
        auto p = std::make_unique<CAtomList>();
        p->Append(std::make_unique<CAtomString>("saison " + std::to_string(i / 100) + " \xC3\xA9t\xC3\xA9"));
        p->Append(std::make_unique<CAtomString>("\xE7\x89\x87 " + std::to_string(i) + ".mkv"));
        auto f = std::make_unique<CAtomDicti>();
        // Lengths run from 100,000 to 999,999 bytes and vary from file to file: i = 0 gives
        // 100,000, and i = 1 gives 100,000 + 7,919 = 107,919.
        const int64_t len = 100'000 + (i * 7919) % 900'000;
        total += len;
        f->Put("length", std::make_unique<CAtomLong>(len));
        f->Put("path", std::move(p));
        files->Append(std::move(f));
    }
    const int64_t piece = 262144;
    // One 20-byte entry per piece, with the piece count rounded up. For example, a total of
    // 300,000 bytes makes 2 pieces and 40 bytes. The reader is timed on parsing only, so these
    // bytes hash no real data.
    std::string pieces(static_cast<size_t>((total + piece - 1) / piece) * 20, '\0');
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>(i * 2654435761u >> 13);
    auto info = std::make_unique<CAtomDicti>();
    info->Put("files", std::move(files));
    info->Put("name", std::make_unique<CAtomString>("collection"));
    info->Put("piece length", std::make_unique<CAtomLong>(piece));
    info->Put("pieces", std::make_unique<CAtomString>(std::move(pieces)));
    CAtomDicti root;
    root.Put("announce", std::make_unique<CAtomString>("http://127.0.0.1:1/announce"));
    root.Put("encoding", std::make_unique<CAtomString>("UTF-8"));
    root.Put("info", std::move(info));
    const std::string text = bencode_encode(root);
    // Written in binary mode because the encoded text holds raw piece bytes, including NULs, and
    // UTF-8 names.
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Each iteration times one open and one release of a CDecodeFile. Manual time keeps the loop's own
// bookkeeping out of the figure.
void BM_DecodeFileOpen(benchmark::State& state) {
    for (auto _ : state) {
        // Freeing the reader counts too, as the anchor's loop frees each
        // torrent_info when it loads the next.
        bool ok = false;
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        {
            CDecodeFile t;
            // Success also needs the exact file count, so a parse that stops early is not timed as
            // a good read.
            ok = t.Open(utf8_to_wide(fx().torrent)) && t.GetFilesCount() == fx().files;
            // The error text is taken while the reader still exists, since it is destroyed at the
            // end of the scope.
            if (!ok) error = t.GetError();
        }
        // The clock stops after the closing brace, so the destructor's cost is inside the measured
        // time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) state.SkipWithError(("not read: " + error).c_str());
    }
}

// One python3 run loads the torrent `loads` times and prints the mean.
void BM_LibtorrentTorrentInfo(benchmark::State& state) {
    const int loads = 20;
    const std::string script =
        "import libtorrent as lt, sys, time\n"
        "n=int(sys.argv[2]); t0=time.perf_counter()\n"
        "for _ in range(n): ti=lt.torrent_info(sys.argv[1])\n"
        "t=(time.perf_counter()-t0)/n\n"
        "assert ti.num_files()==int(sys.argv[3])\n"
        "print(t)\n";
    // The script is passed to python3 -c inside single quotes. argv[1] is the torrent path,
    // argv[2] the load count and argv[3] the expected file count, so the assert fails the run when
    // libtorrent sees a different number of files.
    const std::string cmd = "/usr/bin/python3 -c '" + script + "' '" + fx().torrent + "' " + std::to_string(loads) +
                            " " + std::to_string(fx().files);
    time_python_anchor(state, cmd, "python3-libtorrent did not load the torrent");
}

// Twenty iterations match the twenty loads that one python run averages.
BENCHMARK(BM_DecodeFileOpen)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
// One iteration is one whole python run, whose printed mean becomes the anchor figure.
BENCHMARK(BM_LibtorrentTorrentInfo)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // Called with &argc before benchmark::Initialize parses the arguments; 5 rounds when none is
    // given.
    const int rounds = kavo::bench::take_rounds(&argc, argv, 5);
    benchmark::Initialize(&argc, argv);
    fx().dir = kavo::bench::run_temp_dir() / "torrent-read";
    fs::create_directories(fx().dir);
    fx().torrent = (fx().dir / "ten-thousand.torrent").string();
    // Built once before any round, so writing the file is never timed.
    make_torrent(fx().torrent, fx().files);
    std::printf("torrent of %d files, %ju bytes\n", fx().files, static_cast<uintmax_t>(fs::file_size(fx().torrent)));
    kavo::bench::reporter rep(kavo::bench::figure::seconds);
    // Names the anchor benchmark that the ratio printed after the rounds divides by.
    kavo::bench::benchmark_rounds(rep, rounds, "BM_LibtorrentTorrentInfo", false);
    benchmark::Shutdown();
    fs::remove_all(fx().dir);
    return 0;
}
