// The version check against a real nginx in a private network namespace,
// posting to a headless window as the main window gets it; scripted
// servers only for replies nginx never sends.
#include "player/update/update_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/local_servers.h"
#include "support/stub_server.h"
#include "tests/support/netns.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Filled only by frame_proc, in arrival order; tests clear it before a check and read it only
// after pump() has dispatched what the check thread posted.
std::vector<WPARAM> g_codes;  // 2028 codes the window received

// Records the WPARAM of each kFrameCommandMessage, then passes every message, that one too, to
// DefWindowProcW so the popup behaves as a plain window.
LRESULT frame_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kFrameCommandMessage) g_codes.push_back(w);
    return DefWindowProcW(h, m, w, l);
}

// Dispatches whatever is queued for this thread without waiting; a code posted by the check thread
// reaches frame_proc, and so g_codes, only here.
void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

class UpdateThreadTest : public ::testing::Test {
protected:
    // Runs once for the whole suite and enters the namespace before anything binds a port. The
    // window class is registered either way, and without a namespace the server pointers stay
    // null.
    static void SetUpTestSuite() {
        netns_ = play_test::enter_private_netns();
        kavo::ui::SelectDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = frame_proc;
        wc.lpszClassName = L"UpdateFrame";
        RegisterClassW(&wc);
        if (!netns_) return;
        web_box_ = new kavo_test::sandbox("update-web");
        nginx_ = new local_servers::seed_server(web_box_->str());
        // The default server: port 8080 on 127.0.0.1, ours alone in this namespace.
        nginx_ok_ = nginx_->Start(8080);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete web_box_;
    }
    // The netns_ check comes first because web_box_ is null without a namespace. Removing ver.html
    // makes the version address answer 404 until serve() runs.
    void SetUp() override {
        if (!netns_) KAVO_SKIP_OR_FAIL("no private network namespace (needs root or a user namespace)");
        ASSERT_TRUE(nginx_ok_) << nginx_->error();
        window_ = CreateWindowExW(0, L"UpdateFrame", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        g_codes.clear();
        std::filesystem::remove(web_box_->path() / "morvpack" / "ver.html");
    }
    void TearDown() override {
        if (window_) DestroyWindow(window_);
    }
    static void serve(std::string_view body) {
        ASSERT_TRUE(kavo_test::write_file(web_box_->path() / "morvpack" / "ver.html", body));
    }
    // Replaces the whole system.ini of this test's sandbox, so no key from an earlier install call
    // carries over.
    void install(std::string_view ini) { ASSERT_TRUE(kavo_test::write_file(box_ / "config/system.ini", ini)); }
    // Millisecond pauses keep retries short, and three attempts is the connection count that
    // OversizedHeadEndsAfterBoundedAttempts expects.
    update_thread::settings settings() {
        update_thread::settings s;
        s.app_dir = box_.wide();
        s.fetch.first_pause = 1ms;
        s.fetch.max_pause = 4ms;
        s.fetch.max_attempts = 3;
        return s;
    }
    // Runs one check to its end; the log's lines.
    std::string check(update_thread::settings s, std::wstring* version = nullptr) {
        // Made before the thread so it is destroyed after it: locals are destroyed in reverse
        // order, and the thread holds this log's pointer.
        auto log = std::make_unique<mini_log>(box_.wide("log/morvapp.log"), true);
        update_thread t(log.get(), window_, std::move(s));
        EXPECT_TRUE(kavo_test::wait_until("the check to end", [&] { return !t.IsRunning(); }));
        pump();
        if (version) *version = t.GetVersion();
        return kavo_test::read_file(box_ / "log/morvapp.log");
    }
    // Counts every line naming the version path in an access log that grows across the whole
    // suite, so callers compare it with an earlier count.
    size_t requests_seen() {
        const std::string log = kavo_test::read_file(web_box_->path() / "logs" / "access.log");
        size_t n = 0;
        for (size_t at = log.find("/morvpack/ver.html"); at != std::string::npos;
             at = log.find("/morvpack/ver.html", at + 1))
            ++n;
        return n;
    }

    static inline bool netns_ = false;
    static inline bool nginx_ok_ = false;
    static inline kavo_test::sandbox* web_box_ = nullptr;
    static inline local_servers::seed_server* nginx_ = nullptr;
    kavo_test::sandbox box_{"update-app"};
    HWND window_ = nullptr;
};

// One table row: what the server offers, what [system] records, and what the post, GetVersion and
// the log must then show.
struct version_case {
    const char* name;
    const char* body;       // null: no ver.html (404)
    const char* installed;  // the [system] section's lines
    bool announced;
    const wchar_t* version;
    const char* log_line;
};

// All rows share one fixture SetUp, so each row clears g_codes and rewrites ver.html and
// system.ini itself before running a full check.
TEST_F(UpdateThreadTest, AnnouncesOnlyAHigherCheckedVersion) {
    // The 'numerically higher' row goes through CompareVersions: the third parts "10" and "9"
    // differ in length, so 2.0.10 wins even though as text it sorts below 2.0.9. The 'recorded
    // text no version' row takes the same build-version fallback as an empty section.
    const version_case cases[] = {
        {"higher", "2.0.2", "ver=2.0.1\n", true, L"2.0.2", "check ver ok<<"},
        {"higher with line end", "2.0.2\r\n", "ver=2.0.1\n", true, L"2.0.2", "have update<<"},
        {"same with line end", "2.0.1\n", "ver=2.0.1\n", false, L"", "check ver ok<<"},
        {"lower", "2.0.0", "ver=2.0.1\n", false, L"", "check ver ok<<"},
        {"numerically higher", "2.0.10", "ver=2.0.9\n", true, L"2.0.10", "have update<<"},
        // Without [system] ver the installed version is the one these
        // programs were built as: a fresh install never updates to itself.
        {"nothing recorded, own version", "2.0.1\n", "", false, L"", "check ver ok<<"},
        {"nothing recorded, older", "1.0", "", false, L"", "check ver ok<<"},
        {"nothing recorded, higher", "2.0.2", "", true, L"2.0.2", "have update<<"},
        {"recorded text no version", "2.0.1", "ver=garbage\n", false, L"", "check ver ok<<"},
        {"not a version", "2.0.2 --overlay /", "ver=2.0.1\n", false, L"", "check ver refused: not a version text<<"},
        {"page instead of text", "<html>2.0.2</html>", "ver=2.0.1\n", false, L"", "check ver refused"},
        {"empty body", "", "ver=2.0.1\n", false, L"", "check ver error, code: 8, txt:MINI_HTTP_SIZE_ERR<<"},
        {"404", nullptr, "ver=2.0.1\n", false, L"", "check ver error, code: 4, txt:MINI_HTTP_CODE_ERR<<"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_codes.clear();
        if (c.body) {
            serve(c.body);
        } else {
            std::filesystem::remove(web_box_->path() / "morvpack" / "ver.html");
        }
        install(std::string("[system]\n") + c.installed);
        std::wstring version;
        const std::string log = check(settings(), &version);
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        // Exactly one update code is expected for an announced version and none otherwise, so a
        // repeated post also fails.
        EXPECT_EQ(g_codes, c.announced ? std::vector<WPARAM>{kFrameCodeUpdate} : std::vector<WPARAM>{});
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(log.find("have update<<") != std::string::npos, c.announced) << log;
    }
}

TEST_F(UpdateThreadTest, RefusedConnectionIsLoggedAsConnectError) {
    install("[system]\nver=2.0.1\nupdate_host=127.0.0.1:" + std::to_string(stub::refused_port()) + "\n");
    const std::string log = check(settings());
    EXPECT_NE(log.find("check ver error, code: 1, txt:MINI_HTTP_CONNECT_ERR<<"), std::string::npos) << log;
    EXPECT_TRUE(g_codes.empty());
}

TEST_F(UpdateThreadTest, OversizedHeadEndsAfterBoundedAttempts) {
    // The 2000-byte header line makes the reply head too large, while the body "2.0.2" would be a
    // higher version, so any post would mean the head was accepted.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2000, 'x') + "\r\nContent-Length: 5\r\n\r\n2.0.2";
    stub::server s(stub::reply_with(reply));
    install("[system]\nver=2.0.1\nupdate_host=127.0.0.1:" + std::to_string(s.port()) + "\n");
    const std::string log = check(settings());
    EXPECT_NE(log.find("check ver error, code: 7, txt:MINI_HTTP_HEADER_ERR<<"), std::string::npos) << log;
    // One connection per attempt: the check retries up to max_attempts and then gives up.
    EXPECT_EQ(s.connections(), 3);
    EXPECT_TRUE(g_codes.empty());
}

TEST_F(UpdateThreadTest, DestructionReturnsPromptlyWhileTheServerTrickles) {
    // Sends the head at once, then one body byte about every second (20 naps of 50 ms), so the 60
    // bytes would take a minute; each nap checks stopping() so the stub can end early.
    stub::server s([](stub::conn& conn, stub::server& srv) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n");
        for (int i = 0; i < 60 && !srv.stopping(); ++i) {
            conn.Send("1");
            for (int t = 0; t < 20 && !srv.stopping(); ++t) std::this_thread::sleep_for(50ms);
        }
    });
    install("[system]\nver=2.0.1\nupdate_host=127.0.0.1:" + std::to_string(s.port()) + "\n");
    auto log = std::make_unique<mini_log>(box_.wide("log/morvapp.log"), true);
    // Only app_dir is set, so the pauses and attempts are the defaults of update_thread::settings.
    auto t = std::make_unique<update_thread>(log.get(), window_, update_thread::settings{.app_dir = box_.wide()});
    ASSERT_TRUE(kavo_test::wait_until("the trickle to start", [&] { return s.connections() > 0; }));
    std::this_thread::sleep_for(1500ms);  // a byte or two have come
    std::atomic<bool> gone{false};
    // The destructor runs on its own thread so the test can put a bound on its wait instead of
    // hanging.
    std::thread quit([&] {
        t.reset();
        gone = true;
    });
    // The deadline is a hang guard, not a speed figure: the flag is looked at every 100 ms.
    EXPECT_TRUE(kavo_test::wait_until(
        "the check thread to end", [&] { return gone.load(); }, 5000ms));
    quit.join();
    EXPECT_NE(kavo_test::read_file(box_ / "log/morvapp.log").find("check ver error, code: 9, txt:MINI_HTTP_EXIT<<"),
              std::string::npos);
}

// update_sytle=3 must make StartUpdateCheck return null before any request, and update_sytle=1
// must run one; exactly one new access-log line proves the first made none.
TEST_F(UpdateThreadTest, StyleThreeNeverConnects) {
    serve("2.0.2");
    const size_t before = requests_seen();
    install("[system]\nver=2.0.1\nupdate_sytle=3\n");
    EXPECT_EQ(StartUpdateCheck(nullptr, window_, settings()), nullptr);
    install("[system]\nver=2.0.1\nupdate_sytle=1\n");
    {
        // The scope destroys the thread before the test waits on the access log.
        auto t = StartUpdateCheck(nullptr, window_, settings());
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(kavo_test::wait_until("the check to end", [&] { return !t->IsRunning(); }));
    }
    // nginx writes its access line after the reply; give it its moment.
    ASSERT_TRUE(kavo_test::wait_until("nginx to log the request", [&] { return requests_seen() == before + 1; }));
    pump();
    EXPECT_EQ(g_codes, std::vector<WPARAM>{kFrameCodeUpdate});
}

}  // namespace
