// 1 GiB of a torrent's data arriving as 16 KiB blocks in random order and
// written through the task storage, against `dd` writing 1 GiB sequentially
// in the same run. Twice: into the page cache, and with the data synced to
// the device at the end (dd's conv=fdatasync). After the run the ratios
// (our time / dd time, lower is better) are printed.
//
//   build/.../bench/bench_storage_write [--rounds=N]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/support/rounds.h"
#include "engine/data/decode_file.h"
#include "engine/data/storage.h"
#include "engine/data/tests/support/fake_data_mgr.h"
#include "foundation/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// 1 GiB; 64 MiB in smoke mode.
const int64_t kDataSize = kavo::bench::smoke_or<int64_t>(int64_t{1} << 30, int64_t{64} << 20);
constexpr int32_t kPieceSize = 1 << 20;
constexpr int32_t kBlock = 16384;

struct fixture {
    fs::path dir;
    std::string folder;
    CDecodeFile torrent;
    std::vector<int64_t> order;   // block offsets in arrival order
    std::vector<uint8_t> source;  // 16 MiB of data the blocks are cut from
};

fixture& fx() {
    static fixture f;
    return f;
}

// Only the layout matters here: the piece hashes are never checked.
std::string layout_torrent() {
    const int64_t pieces = kDataSize / kPieceSize;
    return "d4:infod6:lengthi" + std::to_string(kDataSize) + "e4:name9:movie.bin12:piece lengthi" +
           std::to_string(kPieceSize) + "e6:pieces" + std::to_string(pieces * 20) + ":" +
           std::string(static_cast<size_t>(pieces * 20), 'h') + "ee";
}

double run_ours(bool sync) {
    fake_data_mgr root;
    root.torrent = &fx().torrent;
    std::error_code ec;
    fs::remove(fx().folder + "movie.bin", ec);
    const auto t0 = std::chrono::steady_clock::now();
    CStorage storage(&root);
    if (!storage.AllocDiskSpace(fx().torrent.Files(), utf8_to_wide(fx().folder), false)) return -1;
    const size_t span = fx().source.size() - kBlock;
    for (const int64_t at : fx().order) {
        const uint8_t* data = fx().source.data() + static_cast<size_t>(at) % span;
        if (!storage.Write(data, at, kBlock)) return -1;
    }
    if (sync && !storage.SyncWrittenFiles()) return -1;
    storage.CloseAllFiles();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run_dd(bool sync) {
    const std::string target = "of=" + fx().folder + "dd.bin";
    std::vector<std::string> args = {"dd", "if=/dev/zero", target, "bs=1M", "count=1024", "status=none"};
    if (sync) args.push_back("conv=fdatasync");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::error_code ec;
    fs::remove(fx().folder + "dd.bin", ec);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Seconds of a write into the page cache and of one synced, each after a
// sync of the machine, so that the previous write's data is not in the way.
kavo::bench::figures both(double (*write)(bool)) {
    kavo::bench::figures got;
    for (const bool sync : {false, true}) {
        ::sync();
        if (const double s = write(sync); s >= 0) got[sync ? "synced s" : "page cache s"] = s;
    }
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = kavo::bench::take_rounds(&argc, argv, 4);
    fixture& f = fx();
    f.dir = kavo::bench::run_temp_dir() / "storage-write";
    f.folder = (f.dir / "data").string() + "/";
    fs::create_directories(f.folder);
    if (!f.torrent.OpenBuffer(layout_torrent())) {
        std::fprintf(stderr, "layout torrent refused: %s\n", f.torrent.GetError().c_str());
        return 1;
    }
    f.order.resize(static_cast<size_t>(kDataSize / kBlock));
    for (size_t i = 0; i < f.order.size(); ++i) f.order[i] = static_cast<int64_t>(i) * kBlock;
    std::shuffle(f.order.begin(), f.order.end(), std::mt19937_64(7));
    f.source.resize(16u << 20);
    std::mt19937 gen(1);
    for (auto& b : f.source) b = static_cast<uint8_t>(gen());

    kavo::bench::interleaved_rounds(
        rounds, {{"dd", [] { return both(run_dd); }}, {"storage_random_blocks", [] { return both(run_ours); }}}, false);
    std::error_code ec;
    fs::remove_all(f.dir, ec);
    return 0;
}
