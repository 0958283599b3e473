#pragma once
// A task of the engine driven through its exports: a torrent made from
// random content, a download folder, an engine context, and bounded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/api/brannock.h"
#include "engine/data/tests/support/torrent_tools.h"
#include "foundation/text.h"
#include "tests/support/sandbox.h"

namespace task_test {

using namespace torrent_tools;

inline std::wstring W(const std::string& s) { return utf8_to_wide(s); }

// Polls `done` until it holds or the deadline passes; false then, with the
// reason in the test output.
inline bool wait_until(const std::function<bool()>& done, const char* what, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "timed out waiting for " << what;
    return false;
}

// One torrent of one file: its content, its .torrent and the paths a task
// of it uses.
struct torrent_case {
    // The suite's engine context runs while cases come and go: the
    // registry root stays the suite's.
    kavo_test::sandbox dir{"task", kavo_test::sandbox::registry::shared};
    std::string content;
    std::string name = "movie.bin";
    std::string torrent = dir.dir() + "movie.torrent";
    int32_t piece = 32768;

    torrent_case(size_t size, unsigned seed, int32_t piece_size = 32768, std::string file_name = "movie.bin")
        : content(random_bytes(size, seed)), name(std::move(file_name)), piece(piece_size) {
        write_file(dir.dir() + "seed/" + name, content);
        BT_MAKE_HANDLE m = BT_Make_Open();
        BT_Make_SetPathW(m, W(dir.dir() + "seed/" + name).c_str());
        BT_Make_SetPieceSize(m, piece);
        // A tracker nobody runs, on this machine: no lookup leaves it.
        BT_Make_SetMainAnnounceUrlW(m, L"http://127.0.0.1:9/announce");
        BT_Make_SetCommentsW(m, L"sample ✓");
        EXPECT_TRUE(BT_Make_MakeTorrent(m));
        EXPECT_TRUE(BT_Make_SaveToTorrentFileW(m, W(torrent).c_str(), nullptr));
        BT_Make_Close(m);
    }
    int32_t pieces() const { return static_cast<int32_t>((content.size() + piece - 1) / piece); }
    std::string folder(const std::string& tag) const { return dir.dir() + tag + "/"; }
    // Puts the whole content, or the content with the given pieces spoiled,
    // into a download folder.
    void fill(const std::string& tag, const std::vector<int32_t>& spoiled = {}) const {
        std::string bytes = content;
        for (int32_t p : spoiled) bytes[static_cast<size_t>(p) * piece] ^= 0x5a;
        write_file(folder(tag) + name, bytes);
    }
};

// An engine task of a torrent_case, opened, initialised and started.
struct task {
    BT_TASK_HANDLE h = nullptr;
    task() = default;
    task(const torrent_case& c, const std::string& tag, const std::string& ini = {}, bool start = true) {
        h = BT_Task_Open();
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(BT_Task_InitW(h, W(c.torrent).c_str(), W(c.folder(tag)).c_str(), 0, W(ini).c_str(),
                                  W(c.dir.dir() + tag + ".log").c_str(), W(c.dir.dir() + tag + ".state").c_str(), 0,
                                  L"", 0));
        if (start) Start();
    }
    ~task() { Close(); }
    task(const task&) = delete;
    task& operator=(const task&) = delete;
    void Start() { EXPECT_TRUE(BT_Task_Execute(h)); }
    bool WaitInit() {
        return wait_until([this] { return BT_Task_IsInit(h); }, "the task to start");
    }
    void Close() {
        if (!h) return;
        BT_Task_Release(h);
        BT_Task_Close(h);
        h = nullptr;
    }
    // Reads from the sequential position until `n` bytes came or a read
    // does not deliver; the bytes and the last result.
    std::string ReadSeq(size_t n, int32_t& result, int32_t chunk = 10000) const {
        std::string out;
        std::vector<char> buf(static_cast<size_t>(chunk));
        while (out.size() < n) {
            int32_t count = -1;
            result = BT_Task_ReadData(h, 0, buf.data(), chunk, &count);
            if (result != BT_READ_OK || count <= 0) break;
            out.append(buf.data(), static_cast<size_t>(count));
        }
        return out;
    }
};

// The engine context of a test program, run once, in a folder of its own.
// The context writes its last lines there as it ends: the folder goes only
// after that, when the tests are over (as a static it went first at exit,
// and those lines made it again, left behind).
class context_environment : public ::testing::Environment {
public:
    static const kavo_test::sandbox& folder() {
        static context_environment* env = [] {
            auto* e = new context_environment;
            ::testing::AddGlobalTestEnvironment(e);  // owned by the test program
            return e;
        }();
        return *env->dir_;
    }
    void TearDown() override {
        BT_Context_UnInit();
        dir_.reset();
    }

private:
    std::unique_ptr<kavo_test::sandbox> dir_ = std::make_unique<kavo_test::sandbox>("context");
};

inline void start_context(const std::string& folder) {
    static bool started = false;
    if (started) return;
    started = true;
    EXPECT_TRUE(BT_Context_InitW(W(folder + "/none.ini").c_str(), 1));
    BT_Context_SetLogFileW(W(folder + "/log/context.log").c_str());
    EXPECT_TRUE(BT_Context_Run());
}

// A suite whose cases run their tasks in the program's one engine context.
class context_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_context(context_environment::folder().path().string()); }
};

}  // namespace task_test
