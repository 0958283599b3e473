// The torrent playback task over a recording engine: its states, the order
// of its engine calls, every open failure, an open racing a stop, and the
// whole gate → seed server → engine road against local stub servers.
#include "service/bt_task.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bencode.h"
#include "foundation/file.h"
#include "foundation/mini_inifile.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "service/task_manager.h"
#include "support/stub_server.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

// Builds wide engine addresses from UTF-8 test strings.
std::wstring W(std::string_view s) { return utf8_to_wide(s); }

// A recording engine. Each call appends a line; failures are switched on
// by the test.
class fake_engine : public bt_engine {
public:
    // State shared by the test and the engine object the manager owns: the shared_ptr lets the
    // test read calls and switch failures after handing the engine over. Every flag defaults to
    // success.
    struct shared {
        std::mutex m;
        std::vector<std::string> calls;
        bool context_ok = true, run_ok = true, nat_ok = true;
        bool file_ok = true, task_ok = true, init_ok = true, execute_ok = true;
        bool is_init = true;
        task_failure failure = task_failure::none;
        int32_t read_result = 0;
        // seq_pos stays -1 until TaskSetSeqFilePos is called, so a test can tell that the engine
        // was not moved.
        int64_t seq_pos = -1;
        // Engine tasks opened and not yet closed; tests expect 0 once a task ends or fails.
        int open_tasks = 0;
        std::function<void()> on_init;  // runs inside TaskInit
        void add(std::string c) {
            std::lock_guard h(m);
            calls.push_back(std::move(c));
        }
        std::vector<std::string> log() {
            std::lock_guard h(m);
            return calls;
        }
        // Matches a whole recorded line, so arguments must be given exactly.
        bool has(const std::string& c) {
            for (const auto& x : log())
                if (x == c) return true;
            return false;
        }
    };
    explicit fake_engine(std::shared_ptr<shared> s) : s_(std::move(s)) {}

    // Each call records its name first; the comma operator then returns the configured outcome.
    bool ContextInit(const std::wstring&) override { return s_->add("ContextInit"), s_->context_ok; }
    void ContextSetLogFile(const std::wstring&) override { s_->add("ContextSetLogFile"); }
    bool ContextRun() override { return s_->add("ContextRun"), s_->run_ok; }
    bool ContextInitNat(const std::string& server, int32_t port, int32_t local) override {
        // Recording the NAT arguments lets tests check the values read from the ini.
        s_->add("ContextInitNat " + server + " " + std::to_string(port) + " " + std::to_string(local));
        return s_->nat_ok;
    }
    void ContextUnInit() override { s_->add("ContextUnInit"); }
    void ContextUnInitNat() override { s_->add("ContextUnInitNat"); }

    file_handle FileOpen(const std::wstring&) override {
        s_->add("FileOpen");
        // A non-null dummy handle, or null when file_ok is off, which the task treats as an
        // unreadable torrent.
        return s_->file_ok ? reinterpret_cast<file_handle>(1) : nullptr;
    }
    std::wstring FileTorrentName(file_handle) override { return L"movie"; }
    // A fixed info hash; the log and state file names passed to TaskInit derive from it.
    std::wstring FileHexInfoHash(file_handle) override { return L"00112233445566778899aabbccddeeff00112233"; }
    int64_t FileSize(file_handle) override { return 1000; }
    std::wstring FileFirstPath(file_handle) override { return L"movie"; }
    void FileClose(file_handle) override { s_->add("FileClose"); }

    task_handle TaskOpen() override {
        s_->add("TaskOpen");
        // Only successful opens are counted, so a refused open needs no close to balance it.
        if (!s_->task_ok) return nullptr;
        std::lock_guard h(s_->m);
        ++s_->open_tasks;
        return reinterpret_cast<task_handle>(2);
    }
    bool TaskInit(task_handle, const std::wstring&, const std::wstring& dir, const std::wstring&,
                  const std::wstring& log, const std::wstring& state) override {
        // The cache dir is recorded in full, but the log and state paths only by name after the
        // last '/'.
        s_->add("TaskInit " + wide_to_utf8(dir) + " " + wide_to_utf8(path_name(log)) + " " +
                wide_to_utf8(path_name(state)));
        // The hook runs after the line is recorded, so a test holding the open here already sees
        // the TaskInit line.
        if (s_->on_init) s_->on_init();
        return s_->init_ok;
    }
    void TaskAddResUrl(task_handle, const std::wstring& url) override { s_->add("AddResUrl " + wide_to_utf8(url)); }
    void TaskAddExtAnnounce(task_handle, const std::wstring& url) override {
        s_->add("AddExtAnnounce " + wide_to_utf8(url));
    }
    bool TaskExecute(task_handle) override { return s_->add("Execute"), s_->execute_ok; }
    void TaskSetSeqPicker(task_handle, bool on) override { s_->add(on ? "SeqPicker on" : "SeqPicker off"); }
    bool TaskRelease(task_handle) override { return s_->add("Release"), true; }
    void TaskClose(task_handle) override {
        s_->add("Close");
        std::lock_guard h(s_->m);
        --s_->open_tasks;
    }
    bool TaskIsInit(task_handle) override { return s_->is_init; }
    task_failure TaskFailure(task_handle) override { return s_->failure; }
    int32_t TaskReadData(task_handle, int64_t, void* buf, int32_t len, int32_t* count) override {
        // A non-zero read_result is returned as the engine's error and nothing is written;
        // otherwise the whole request is filled with 'x'.
        if (s_->read_result != 0) return s_->read_result;
        std::memset(buf, 'x', static_cast<size_t>(len));
        *count = len;
        return 0;
    }
    void TaskSetSeqFilePos(task_handle, int64_t pos) override {
        std::lock_guard h(s_->m);
        s_->seq_pos = pos;
    }
    int64_t TaskHaveSize(task_handle) override { return 500; }
    int32_t TaskDownloadRate(task_handle) override { return 4096; }
    bool TaskVideoBufferInfo(task_handle, int32_t* size, int32_t* buffered) override {
        *size = 1 << 20;
        *buffered = 1000;
        return true;
    }
    void TaskCloseVideoBuffer(task_handle) override { s_->add("CloseVideoBuffer"); }

private:
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, giving the whole string.
    static std::wstring path_name(const std::wstring& p) { return p.substr(p.rfind(L'/') + 1); }
    std::shared_ptr<shared> s_;
};

class recording_backend : public task_backend {
public:
    std::string GetAdInfo() override { return {}; }
    std::string GetResList() override { return {}; }
    void DeleteRes(std::wstring_view) override {}
    void SetPendingHash(std::string_view h) override { pending = std::string(h); }
    // A resource counts as listed once any has been saved, so a second open of the same id sees it
    // as known.
    bool ResExists(std::wstring_view) override { return saved > 0; }
    void SaveRes(std::wstring_view id, std::wstring_view address, std::wstring_view, int64_t size,
                 std::wstring_view first) override {
        ++saved;
        last_id = std::wstring(id);
        last_address = std::wstring(address);
        last_size = size;
        last_first = std::wstring(first);
    }
    std::string pending;
    int saved = 0;
    std::wstring last_id, last_address, last_first;
    int64_t last_size = 0;
};

class BtTask : public ::testing::Test {
protected:
    void SetUp() override {
        // The config and log directories exist before the manager reads or writes there.
        std::filesystem::create_directories(box_ / "config");
        std::filesystem::create_directories(box_ / "log");
        log_ = std::make_unique<mini_log>(box_.wide("log/quorra.log"), true);
    }
    // Each call makes a new engine over the same shared record, so calls from earlier managers
    // stay logged unless cleared.
    void MakeManager() {
        task_manager::options o;
        o.program_dir = box_.wide();
        o.engine = std::make_unique<fake_engine>(engine_);
        o.remote_tasks = [](mini_log* l, task_manager* m) -> std::unique_ptr<base_task> {
            return std::make_unique<bt_task>(l, m);
        };
        auto b = std::make_unique<recording_backend>();
        // Raw pointer kept for checks; it is valid only while manager_ owns the backend.
        backend_ = b.get();
        o.backend = std::move(b);
        manager_ = std::make_unique<task_manager>(log_.get(), std::move(o));
    }
    std::string LogText() { return stub::read_file(box_.str() + "/log/quorra.log"); }
    std::wstring SeedFile() {
        (void)kavo_test::write_file(box_ / "seed.dat", "d4:infode");
        return box_.wide("seed.dat");
    }

    kavo_test::sandbox box_{"bt_task"};
    std::unique_ptr<mini_log> log_;
    std::shared_ptr<fake_engine::shared> engine_ = std::make_shared<fake_engine::shared>();
    recording_backend* backend_ = nullptr;
    std::unique_ptr<task_manager> manager_;
};

TEST_F(BtTask, EngineStartsFromTheIniAndEndsWithTheManager) {
    (void)kavo_test::write_file(box_ / "config/Harnfold.ini",
                                "[Nat]\nNatServer=127.0.0.1\nNatPort=7100\nLocalPort=8900\nUseNat=0\n");
    MakeManager();
    EXPECT_NE(manager_->engine(), nullptr);
    // The web-seed scheme of resource addresses is written for the engine,
    // which reads it when a task starts.
    EXPECT_EQ(mini_inifile(box_.wide("config/Harnfold.ini")).GetString(L"Vossberg", L"Scheme", L""), L"QVTP");
    // Writing the scheme keeps existing values: the NAT port reads back unchanged.
    EXPECT_EQ(mini_inifile(box_.wide("config/Harnfold.ini")).GetInt(L"Nat", L"NatPort", 0), 7100);
    // Destroying the manager ends the engine: the context first, then NAT.
    manager_.reset();
    EXPECT_EQ(engine_->log(), (std::vector<std::string>{"ContextInit", "ContextSetLogFile", "ContextRun",
                                                        "ContextInitNat 127.0.0.1 7100 8900", "ContextUnInit",
                                                        // ended even with UseNat=0: it was started
                                                        "ContextUnInitNat"}));
}

TEST_F(BtTask, TheWebSeedSchemeIsWrittenUnlessConfigured) {
    struct row {
        const char* name;
        const char* ini;  // null: no file
        const wchar_t* want;
    };
    for (const row& r :
         {row{"no configuration", nullptr, L"QVTP"}, row{"scheme configured", "[Vossberg]\nScheme=HTTP\n", L"HTTP"}}) {
        SCOPED_TRACE(r.name);
        // Each row starts with no ini, then writes its own if it has one.
        std::filesystem::remove(box_ / "config/Harnfold.ini");
        if (r.ini) {
            ASSERT_TRUE(kavo_test::write_file(box_ / "config/Harnfold.ini", r.ini));
        }
        MakeManager();
        // A configured scheme is left as it is; only a missing one gets the default.
        EXPECT_EQ(mini_inifile(box_.wide("config/Harnfold.ini")).GetString(L"Vossberg", L"Scheme", L""), r.want);
        // Reset before the next row, so the next MakeManager starts the engine anew.
        manager_.reset();
    }
}

TEST_F(BtTask, AnEngineThatCannotStartFailsPlaysAtOnce) {
    struct row {
        const char* name;
        bool context_ok, run_ok;
    };
    for (const row& r : {row{"context refused", false, true}, row{"context thread did not run", true, false}}) {
        SCOPED_TRACE(r.name);
        // Drops the previous row's calls, so has() sees only this row.
        engine_->calls.clear();
        engine_->context_ok = r.context_ok;
        engine_->run_ok = r.run_ok;
        MakeManager();
        EXPECT_EQ(manager_->engine(), nullptr);
        // NAT start-up is asked for even with an empty server name, as no NAT values were
        // configured.
        EXPECT_TRUE(engine_->has("ContextInitNat  7001 8875"));  // NAT start-up still runs
        // ContextRun is tried only after ContextInit succeeded.
        EXPECT_EQ(engine_->has("ContextRun"), r.context_ok);
        const std::wstring id(40, L'a');
        // Play itself returns 0; the failure shows in the state the player reads afterwards.
        ASSERT_EQ(manager_->Play(L"qvtp://ab|" + std::wstring(40, L'1') + L"|movie", id), 0);
        // Failed at once: the player is not left on "started".
        EXPECT_EQ(manager_->GetPlayState(id), bt_task::kOpenFailed);
        EXPECT_FALSE(manager_->IsInit(id));
        EXPECT_EQ(manager_->Read(id, nullptr, 16), -1);
        {
            // A task started directly, not through Play, records the reason: no running engine.
            bt_task direct(log_.get(), manager_.get());
            direct.Start(L"qvtp://ab|" + std::wstring(40, L'1') + L"|movie");
            EXPECT_EQ(direct.GetState(), bt_task::kOpenFailed);
            EXPECT_EQ(direct.last_error(), bt_task_errc::engine_not_running);
        }
        manager_.reset();
        // A context that was made is ended even though it never ran.
        EXPECT_EQ(engine_->has("ContextUnInit"), r.context_ok);
        EXPECT_TRUE(engine_->has("ContextUnInitNat"));
    }
}

TEST_F(BtTask, OpenRunsTheEngineCallsInOrderAndRecordsTheResource) {
    MakeManager();
    // Manager start-up calls are dropped, so only the open's calls are compared.
    engine_->calls.clear();
    bt_task fresh(log_.get(), manager_.get());
    fresh.SetId(std::wstring(40, L'e'));
    ASSERT_EQ(fresh.Open(SeedFile()), 0);
    auto calls = engine_->log();
    const std::string dir = wide_to_utf8(manager_->GetCachePath());
    // FileClose comes last: the torrent handle stays open until the engine task is executing and
    // set to sequential picking.
    EXPECT_EQ(calls, (std::vector<std::string>{"FileOpen", "TaskOpen",
                                               "TaskInit " + dir +
                                                   " 00112233445566778899aabbccddeeff00112233.log "
                                                   "00112233445566778899aabbccddeeff00112233.state",
                                               "Execute", "SeqPicker on", "FileClose"}));
    // The info hash becomes the backend's pending hash, and the resource is saved once with the
    // fake's size and first path.
    EXPECT_EQ(backend_->pending, "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(backend_->saved, 1);
    EXPECT_EQ(backend_->last_size, 1000);
    EXPECT_EQ(backend_->last_first, L"movie");
    EXPECT_EQ(fresh.GetName(), L"movie");
    EXPECT_TRUE(fresh.IsInit());
    EXPECT_EQ(fresh.GetSize(), 1000);
    // Download size and rate come straight from the fake's fixed 500 and 4096.
    EXPECT_EQ(fresh.GetDownloadSize(), 500);
    EXPECT_EQ(fresh.GetDownloadRate(), 4096.0);
    // Stop closes the engine task, bringing the open count back to 0.
    fresh.Stop();
    EXPECT_EQ(engine_->open_tasks, 0);
}

struct open_failure {
    const char* name;
    bool file_ok, task_ok, init_ok, missing_file;
    bt_task_errc why;
    // Defaults to true, so only the last case sets it.
    bool execute_ok = true;
};

TEST_F(BtTask, EveryOpenFailureLogsItsLineAndLeavesNoEngineTask) {
    const open_failure cases[] = {
        {"missing seed file", true, true, true, true, bt_task_errc::torrent_file_missing},
        {"torrent does not parse", false, true, true, false, bt_task_errc::torrent_unreadable},
        {"no engine task", true, false, true, false, bt_task_errc::engine_task_not_opened},
        {"task refuses its parameters", true, true, false, false, bt_task_errc::task_init_refused},
        {"task thread does not start", true, true, true, false, bt_task_errc::task_thread_not_started, false},
    };
    MakeManager();
    // Each case sets all four switches, so none carries over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_->file_ok = c.file_ok;
        engine_->task_ok = c.task_ok;
        engine_->init_ok = c.init_ok;
        engine_->execute_ok = c.execute_ok;
        bt_task task(log_.get(), manager_.get());
        task.SetId(std::wstring(40, L'f'));
        std::wstring path = c.missing_file ? box_.wide("nothing.dat") : SeedFile();
        // Hands the seed path to the task directly, without a gate.
        bt_task::OnSeed(&task, path, 8);
        EXPECT_EQ(task.GetState(), bt_task::kOpenFailed);
        EXPECT_FALSE(task.IsInit());
        // A failed open leaves reads and size at -1, no engine task open and nothing saved.
        EXPECT_EQ(task.Read(nullptr, 10), -1);
        EXPECT_EQ(task.GetSize(), -1);
        EXPECT_EQ(engine_->open_tasks, 0);
        EXPECT_EQ(task.last_error(), c.why);
        EXPECT_EQ(backend_->saved, 0);
    }
    bt_task task(log_.get(), manager_.get());
    EXPECT_EQ(task.Open(L"ab"), -1);  // too short to be a path
    EXPECT_EQ(task.last_error(), bt_task_errc::torrent_file_missing);
    // The gate found only torrents the engine's reader refuses.
    bt_task refused(log_.get(), manager_.get());
    bt_task::OnSeed(&refused, L"", bt_task::kOpenFailed);
    EXPECT_EQ(refused.GetState(), bt_task::kOpenFailed);
    EXPECT_EQ(refused.last_error(), bt_task_errc::torrent_unusable);
}

TEST_F(BtTask, AnOpenFinishingAfterStopIsClosedAtOnce) {
    MakeManager();
    // Stopped before any open, so the open refuses and makes no engine task.
    bt_task task(log_.get(), manager_.get());
    task.SetId(std::wstring(40, L'c'));
    task.Stop();
    EXPECT_EQ(task.Open(SeedFile()), -1);
    EXPECT_EQ(engine_->open_tasks, 0);
    EXPECT_FALSE(task.IsInit());
}

// The gate thread is inside the engine calls of its open when the task is
// stopped (the player moved on): the engine task it is opening is closed
// as soon as the open ends, and the task does not come back to life.
TEST_F(BtTask, AnOpenUnderWayWhenTheTaskStopsIsClosedAtItsEnd) {
    MakeManager();
    bt_task task(log_.get(), manager_.get());
    task.SetId(std::wstring(40, L'7'));
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, go_on = false;
    // Holds the open inside TaskInit until the test sets go_on; the 60 s cap only keeps a failing
    // test from hanging.
    engine_->on_init = [&] {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return go_on; });
    };
    const std::wstring seed = SeedFile();
    // The open runs on its own thread, standing in for the gate thread.
    std::thread gate([&] { bt_task::OnSeed(&task, seed, 8); });
    {
        std::unique_lock lock(m);
        // (No early return: the thread must be joined whatever happens.)
        EXPECT_TRUE(kavo_test::wait_until("the open to reach the engine", cv, lock, [&] { return inside; }));
    }
    // Stop arrives while TaskOpen has been counted and TaskInit is still held.
    task.Stop();
    EXPECT_EQ(engine_->open_tasks, 1);  // still being opened
    {
        std::lock_guard lock(m);
        go_on = true;
    }
    // Releasing TaskInit lets the open end; it must then see the stop and close the engine task.
    cv.notify_all();
    // Joined before the checks, so the open has fully ended.
    gate.join();
    EXPECT_EQ(engine_->open_tasks, 0);
    EXPECT_NE(task.GetState(), bt_task::kRunning);
    EXPECT_FALSE(task.IsInit());
    EXPECT_EQ(task.Read(nullptr, 16), -1);
    EXPECT_EQ(backend_->saved, 0);  // nothing recorded for a stopped play
    EXPECT_EQ(task.last_error(), bt_task_errc::stopped_while_opening);
}

// A download folder that cannot be made (a 0x2013 path under a file): the
// engine would only stay uninitialised on its own thread, so the open fails
// before it is handed the folder.
TEST_F(BtTask, ADownloadFolderThatCannotBeMadeFailsTheOpen) {
    MakeManager();
    ASSERT_TRUE(kavo_test::write_file(box_ / "afile", "x"));
    // The cache path lies beneath a regular file, so the folder cannot be created.
    manager_->SetCachePath(box_.wide("afile/cache/"));
    bt_task task(log_.get(), manager_.get());
    task.SetId(std::wstring(40, L'6'));
    bt_task::OnSeed(&task, SeedFile(), 8);
    EXPECT_EQ(task.GetState(), bt_task::kOpenFailed);
    EXPECT_EQ(engine_->open_tasks, 0);
    // TaskInit must never be handed the folder that could not be made.
    for (const auto& c : engine_->log()) EXPECT_FALSE(c.starts_with("TaskInit")) << c;
    EXPECT_EQ(task.last_error(), bt_task_errc::download_folder_not_made);
}

// An engine task whose start fails on its own thread is never initialised,
// and one that cannot store a data file asks for nothing more: the state
// the player reads must say so instead of "running" for ever.
TEST_F(BtTask, AnEngineTaskThatFailsLaterEndsInTheFailureState) {
    using failure = bt_engine::task_failure;
    const struct {
        failure how;
        bool is_init;
        bt_task_errc why;
        const char* line;
    } cases[] = {
        {failure::start, false, bt_task_errc::start_failed_on_task_thread, "init task error<<"},
        {failure::store, true, bt_task_errc::data_file_not_storable,
         "store task error, a data file cannot be written<<"},
    };
    MakeManager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        bt_task task(log_.get(), manager_.get());
        task.SetId(std::wstring(40, c.is_init ? L'e' : L'f'));
        // is_init false stands for a start still pending on the engine's thread; true stands for a
        // task already downloading.
        engine_->is_init = c.is_init;
        engine_->failure = failure::none;
        bt_task::OnSeed(&task, SeedFile(), 8);
        EXPECT_EQ(task.GetState(), bt_task::kRunning);  // still starting, or downloading
        // The failure appears only after the open, so GetState must ask the engine each time;
        // reading it twice shows the failed state holds.
        engine_->failure = c.how;
        EXPECT_EQ(task.GetState(), bt_task::kOpenFailed);
        EXPECT_EQ(task.GetState(), bt_task::kOpenFailed);
        EXPECT_EQ(task.last_error(), c.why);
        // An uninitialised task also refuses reads and reports no size.
        if (!c.is_init) {
            char buf[4];
            EXPECT_EQ(task.Read(buf, 4), -1);
            EXPECT_EQ(task.GetSize(), -1);
        }
        task.Stop();
        EXPECT_EQ(engine_->open_tasks, 0);
        // Asked again and again by the player: logged once, not every time.
        const std::string log = LogText();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find(c.line), log.rfind(c.line)) << "logged once\n" << log;
    }
}

// A resource new to the list makes the service post message 2028 code 11
// to the player window whose handle the player keeps in its shared block;
// a resource already listed does not.
TEST_F(BtTask, ANewResourceTellsThePlayerWindowToReloadItsList) {
    // Window sockets are per network namespace: posts of tests running
    // beside this one cannot reach its window.
    if (!play_test::enter_private_netns()) KAVO_SKIP_OR_FAIL("no private network namespace (needs root)");
    namespace pf = kavo::platform;
    // Adding the process id keeps this value apart from that of tests in other processes.
    const uint32_t window = 0x40000000u + static_cast<uint32_t>(::getpid());
    auto share = pf::shared_mapping::Create("Global\\{BB1A2011-2CD4-4ee8-8E19-A69E27B566AA}", 4112);
    ASSERT_TRUE(share);
    // Places the window value at offset 2048 of the shared block, where the service's post is
    // expected to find it.
    std::memcpy(static_cast<char*>(share->data()) + 2048, &window, sizeof window);
    // Posts to the window arrive on this named event's socket.
    auto receiver = pf::named_event::Create(pf::window_post_name(window), false);
    ASSERT_TRUE(receiver);
    // The next post within `ms`, if any.
    const auto next_post = [&](int ms) -> std::optional<pf::window_post> {
        pollfd p{receiver->fd(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return std::nullopt;
        uint8_t buf[64];
        // One post arrives as one message, decoded from the bytes read.
        const ssize_t n = ::recv(receiver->fd(), buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        return pf::decode_window_post({buf, static_cast<size_t>(n)});
    };

    MakeManager();
    bt_task fresh(log_.get(), manager_.get());
    fresh.SetId(std::wstring(40, L'a'));
    ASSERT_EQ(fresh.Open(SeedFile()), 0);
    // A first open of a new id saves the resource and posts to the window.
    const auto post = next_post(5000);
    ASSERT_TRUE(post) << "no post reached the player window";
    EXPECT_EQ(post->message, 2028u);
    EXPECT_EQ(post->wparam, 11u);
    EXPECT_EQ(post->lparam, 0);

    bt_task again(log_.get(), manager_.get());
    again.SetId(std::wstring(40, L'a'));
    ASSERT_EQ(again.Open(SeedFile()), 0);
    // The backend now reports the resource as saved, so the second open must post nothing within
    // 300 ms.
    EXPECT_FALSE(next_post(300)) << "a listed resource was posted";
}

TEST_F(BtTask, ReadsSeeksAndBufferInfoGoToTheEngine) {
    MakeManager();
    bt_task task(log_.get(), manager_.get());
    task.SetId(std::wstring(40, L'd'));
    // With no engine task, seek fails, size and rate read 0, and GetBufferInfo leaves its outputs
    // untouched at -7.
    EXPECT_EQ(task.Seek(10), -1);  // before the engine task exists
    EXPECT_EQ(task.GetDownloadSize(), 0);
    EXPECT_EQ(task.GetDownloadRate(), 0.0);
    int32_t size = -7, buffered = -7;
    EXPECT_FALSE(task.GetBufferInfo(size, buffered));
    EXPECT_EQ(size, -7);

    ASSERT_EQ(task.Open(SeedFile()), 0);
    char buf[16];
    EXPECT_EQ(task.Read(buf, 16), 16);
    engine_->read_result = 0x1002;  // not downloaded yet
    EXPECT_EQ(task.Read(buf, 16), -1);
    // Seeks are passed on only for 0 through the size, 1000 here: 1001 and -1 are refused and
    // leave seq_pos as it was.
    EXPECT_EQ(task.Seek(1001), -1);  // past the end: the engine is not moved
    EXPECT_EQ(engine_->seq_pos, -1);
    EXPECT_EQ(task.Seek(1000), 1000);  // exactly the end is passed on
    EXPECT_EQ(engine_->seq_pos, 1000);
    EXPECT_EQ(task.Seek(-1), -1);
    EXPECT_TRUE(task.GetBufferInfo(size, buffered));
    EXPECT_EQ(size, 1 << 20);
    EXPECT_EQ(buffered, 1000);
    // Once the engine reports the task uninitialised, reads and size fail again.
    engine_->is_init = false;
    EXPECT_EQ(task.Read(buf, 16), -1);
    EXPECT_EQ(task.GetSize(), -1);
    task.Stop();
}

// The whole road of an address: gate, seed server, engine.
TEST_F(BtTask, GateAndSeedServerLeadToARunningEngineTask) {
    MakeManager();
    // The gate answers with a bencoded dictionary naming one resource server, one tracker and the
    // seed server's address; the seed server serves the torrent over HTTP.
    stub::torrent_fixture t = stub::make_torrent("movie");
    stub::server seeds(stub::reply_with(stub::http_reply(200, t.bytes)));
    CAtomDicti reply;
    auto reses = std::make_unique<CAtomList>();
    auto r = std::make_unique<CAtomDicti>();
    r->Put("resvr", std::make_unique<CAtomString>("127.0.0.1:8080"));
    reses->Append(std::move(r));
    auto trackers = std::make_unique<CAtomList>();
    trackers->Append(std::make_unique<CAtomString>("http://127.0.0.1:6969/announce"));
    auto seedlist = std::make_unique<CAtomList>();
    seedlist->Append(std::make_unique<CAtomString>("http://127.0.0.1:" + std::to_string(seeds.port())));
    reply.Put("reses", std::move(reses));
    reply.Put("tracker_list", std::move(trackers));
    reply.Put("seedlist", std::move(seedlist));
    stub::server gate(stub::reply_with(stub::http_reply(200, bencode_encode(reply))));

    torrent_down_settings s;
    s.gates = {gate.url()};
    s.tries_per_gate = 2;
    s.seed_dir = box_.wide("seeds/");
    s.program_dir = box_.wide();
    std::filesystem::create_directories(box_ / "seeds");
    bt_task task(log_.get(), manager_.get(), s);
    task.SetId(std::wstring(40, L'b'));
    const std::wstring address = L"qvtp://ab|" + W(t.hex_hash) + L"|movie";
    // Start returns before the task runs, so its state is polled.
    ASSERT_EQ(task.Start(address), 0);
    ASSERT_TRUE(kavo_test::wait_until("the task to run", [&] { return task.GetState() == bt_task::kRunning; }));
    // The web seed joins the gate's resource server to the address after its scheme, the tracker
    // becomes an extra announce, and the backend stores the address as given.
    EXPECT_TRUE(engine_->has("AddResUrl qvtp://127.0.0.1:8080/ab|" + t.hex_hash + "|movie"));
    EXPECT_TRUE(engine_->has("AddExtAnnounce http://127.0.0.1:6969/announce"));
    EXPECT_EQ(backend_->last_address, address);
    task.Stop();
    // After Stop, the state reads 0 and no engine task is open.
    EXPECT_EQ(task.GetState(), 0);
    EXPECT_EQ(engine_->open_tasks, 0);
}

// A direct address names its resource server: the web seed the engine gets
// carries the scheme once, as the seed request does.
TEST_F(BtTask, ADirectAddressGivesTheEngineItsServerOnce) {
    MakeManager();
    stub::torrent_fixture t = stub::make_torrent("movie");
    // The resource server answers the seed request itself, with a framed reply.
    stub::server res(stub::reply_with(stub::framed_reply(200, t.bytes)));
    torrent_down_settings s;
    s.seed_dir = box_.wide("seeds/");
    s.program_dir = box_.wide();
    std::filesystem::create_directories(box_ / "seeds");
    bt_task task(log_.get(), manager_.get(), s);
    task.SetId(std::wstring(40, L'9'));
    const std::string host = "127.0.0.1:" + std::to_string(res.port());
    ASSERT_EQ(task.Start(W("qvtp://" + host + "/ab|" + t.hex_hash + "|movie")), 0);
    ASSERT_TRUE(kavo_test::wait_until("the task to run", [&] { return task.GetState() == bt_task::kRunning; }));
    // The host appears twice in the web seed, but the scheme only once.
    EXPECT_TRUE(engine_->has("AddResUrl qvtp://" + host + "/" + host + "/ab|" + t.hex_hash + "|movie"));
    // No recorded call may carry a doubled scheme.
    for (const auto& c : engine_->log()) EXPECT_EQ(c.find("qvtp://qvtp://"), std::string::npos) << c;
    task.Stop();
}

}  // namespace
