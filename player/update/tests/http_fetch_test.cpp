// The HTTP client of the version check against scripted loopback servers:
// replies no real server sends (cut, oversized, trickled, mis-ranged).
#include "player/update/http_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "support/stub_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Short pauses so that bounded retries end quickly.
http_fetch::options quick(int attempts = 4) {
    http_fetch::options o;
    o.max_attempts = attempts;
    o.first_pause = 1ms;
    o.max_pause = 4ms;
    o.connect_limit = 2000ms;
    return o;
}

std::wstring address(const stub::server& s) { return s.url() + L"morvpack/ver.html"; }

std::string head(int status, size_t length, std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
}

std::string header_of(const std::string& request, std::string_view name) {
    const size_t at = request.find(std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 2;
    return request.substr(start, request.find("\r\n", start) - start);
}

TEST(HttpFetchTest, ResultNamesCoverEveryCode) {
    const char* names[] = {"MINI_HTTP_DOWN_OK",  "MINI_HTTP_CONNECT_ERR", "MINI_HTTP_SEND_ERR", "MINI_HTTP_RECV_ERR",
                           "MINI_HTTP_CODE_ERR", "MINI_HTTP_SELECT_ERR",  "MINI_HTTP_TIME_OUT", "MINI_HTTP_HEADER_ERR",
                           "MINI_HTTP_SIZE_ERR", "MINI_HTTP_EXIT"};
    for (int code = 0; code < 10; ++code) {
        const std::string n = names[code];
        EXPECT_EQ(http_fetch::ResultName(code), std::wstring(n.begin(), n.end()));
    }
    EXPECT_EQ(http_fetch::ResultName(10), L"");
    EXPECT_EQ(http_fetch::ResultName(-1), L"");
}

TEST(HttpFetchTest, RequestNamesHostPathAndNoRangeAtFirst) {
    stub::server s(stub::reply_with(stub::http_reply(200, "2.0.1")));
    http_fetch f(quick());
    std::string out = "kept:";
    ASSERT_EQ(f.Get(nullptr, s.url() + L"morv pack/v#er.html", out, 5), 0);
    EXPECT_EQ(out, "kept:2.0.1");  // appended to what the caller held
    ASSERT_EQ(s.requests().size(), 1u);
    const std::string req = s.requests()[0];
    EXPECT_TRUE(req.starts_with("GET /morv%20pack/ver.html HTTP/1.1\r\n")) << req;
    EXPECT_EQ(header_of(req, "Host"), "127.0.0.1:" + std::to_string(s.port()));
    EXPECT_EQ(header_of(req, "Range"), "");
}

// A reply cut after half its body, then the second reply varies.
struct resume_case {
    const char* name;
    std::string second;  // the reply to the Range request
    std::string expect_body;
    int expect_connections;
    const char* expect_third_range;  // Range of a third request, when one comes
};

TEST(HttpFetchTest, CutReplyResumesOnlyWithAMatchingRange) {
    const std::string body = "0123456789abcdefghij";  // 20 bytes
    const std::vector<resume_case> cases = {
        {"206 with the rest", head(206, 10, "Content-Range: bytes 10-19/20\r\n") + body.substr(10), body, 2, nullptr},
        {"200 with the whole body", head(200, 20) + body, body, 2, nullptr},
        {"206 from another offset", head(206, 15, "Content-Range: bytes 5-19/20\r\n") + body.substr(5), body, 3, ""},
        {"206 of another total", head(206, 10, "Content-Range: bytes 10-19/30\r\n") + body.substr(10), body, 3, ""},
        {"206 without Content-Range", head(206, 10) + body.substr(10), body, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> n{0};
        stub::server s([&](stub::conn& conn, stub::server& srv) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            srv.Record(req);
            const int i = n++;
            if (i == 0)
                conn.Send(head(200, 20) + body.substr(0, 10));  // then closes
            else if (i == 1)
                conn.Send(c.second);
            else
                conn.Send(head(200, 20) + body);
        });
        http_fetch f(quick());
        std::string out;
        ASSERT_EQ(f.Get(nullptr, address(s), out, 5), 0) << http_fetch::ResultName(f.result()).c_str();
        EXPECT_EQ(out, c.expect_body);
        const auto reqs = s.requests();
        ASSERT_EQ(static_cast<int>(reqs.size()), c.expect_connections);
        EXPECT_EQ(header_of(reqs[1], "Range"), "bytes=10-");
        if (c.expect_third_range) {
            EXPECT_EQ(header_of(reqs[2], "Range"), c.expect_third_range);
        }
    }
}

// Bytes kept by an earlier run: the rest is asked for, a server that has
// fewer bytes than held starts the body over, and a failed fetch hands back
// what it received so the next run can go on from there.
TEST(HttpFetchTest, ResumeGoesOnFromBytesOfAnEarlierRun) {
    const std::string body = "0123456789abcdefghij";  // 20 bytes
    struct row {
        const char* name;
        std::string held;
        bool serve_whole;  // else every reply is cut after 10 bytes
        int expect_rc;
        std::string expect_held;
        const char* expect_first_range;
    };
    const row rows[] = {
        {"the rest asked for", body.substr(0, 10), true, 0, body, "bytes=10-"},
        {"more held than the body has", body + "extra", true, 0, body, "bytes=25-"},
        {"cut again: the bytes so far", "", false, -1, body.substr(0, 10), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stub::server s([&](stub::conn& conn, stub::server& srv) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            srv.Record(req);
            const std::string range = header_of(req, "Range");
            if (!r.serve_whole) {
                conn.Send(head(200, 20) + body.substr(0, 10));  // then closes
            } else if (range.empty()) {
                conn.Send(head(200, 20) + body);
            } else {
                const size_t from = std::stoul(range.substr(6));
                if (from >= body.size())
                    conn.Send("HTTP/1.1 416 X\r\nContent-Length: 0\r\nContent-Range: bytes */20\r\n\r\n");
                else
                    conn.Send(
                        head(206, body.size() - from, "Content-Range: bytes " + std::to_string(from) + "-19/20\r\n") +
                        body.substr(from));
            }
        });
        http_fetch f(quick(3));
        std::string held = r.held;
        EXPECT_EQ(f.Resume(nullptr, address(s), held, 5), r.expect_rc) << http_fetch::ResultName(f.result()).c_str();
        EXPECT_EQ(held, r.expect_held);
        ASSERT_FALSE(s.requests().empty());
        EXPECT_EQ(header_of(s.requests()[0], "Range"), r.expect_first_range);

        // The same into a file, as the updater keeps a package: the held
        // bytes are the file's, and it ends holding what a string would.
        kavo_test::sandbox box("http-fetch");
        ASSERT_TRUE(kavo_test::write_file(box / "part", r.held));
        {
            kavo::platform::unique_fd fd(::open((box / "part").c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(fd);
            file_body file(fd.get());
            http_fetch g(quick(3));
            EXPECT_EQ(g.Resume(nullptr, address(s), file, 5), r.expect_rc);
            EXPECT_EQ(file.size(), static_cast<int64_t>(r.expect_held.size()));
        }
        EXPECT_EQ(kavo_test::read_file(box / "part"), r.expect_held);
    }
}

struct failing_case {
    const char* name;
    std::string reply;
    int32_t expect_code;
    int expect_attempts;
};

TEST(HttpFetchTest, BrokenRepliesEndWithTheirCodeAfterBoundedAttempts) {
    const std::string long_head =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1100, 'x') + "\r\nContent-Length: 5\r\n\r\n12345";
    const std::vector<failing_case> cases = {
        {"head over 1024 bytes", long_head, http_fetch::MINI_HTTP_HEADER_ERR, 4},
        {"status 404", stub::http_reply(404, "no"), http_fetch::MINI_HTTP_CODE_ERR, 1},
        {"status 302", stub::http_reply(302, ""), http_fetch::MINI_HTTP_CODE_ERR, 1},
        {"empty body", stub::http_reply(200, ""), http_fetch::MINI_HTTP_SIZE_ERR, 4},
        {"no Content-Length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n2.0.1", http_fetch::MINI_HTTP_SIZE_ERR, 4},
        {"larger than allowed", head(200, 1 << 21), http_fetch::MINI_HTTP_SIZE_ERR, 4},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", http_fetch::MINI_HTTP_HEADER_ERR, 4},
        {"closed at once", "", http_fetch::MINI_HTTP_RECV_ERR, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub::server s(stub::reply_with(c.reply));
        http_fetch f(quick());
        std::string out;
        EXPECT_EQ(f.Get(nullptr, address(s), out, 5), -1);
        EXPECT_EQ(f.result(), c.expect_code) << http_fetch::ResultName(f.result()).c_str();
        EXPECT_EQ(f.attempts(), c.expect_attempts);
        EXPECT_EQ(s.connections(), c.expect_attempts);
        EXPECT_EQ(out, "");
    }
}

TEST(HttpFetchTest, HeadSplitOverSeveralSegmentsIsRead) {
    stub::server s([](stub::conn& conn, stub::server&) {
        if (conn.ReadRequest().empty()) return;
        conn.SendInPieces(stub::http_reply(200, "2.0.1"), 7);
    });
    http_fetch f(quick());
    std::string out;
    ASSERT_EQ(f.Get(nullptr, address(s), out, 5), 0);
    EXPECT_EQ(out, "2.0.1");
}

TEST(HttpFetchTest, PausesBetweenAttemptsGrowUpToTheirCeiling) {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> at;
    stub::server s([&](stub::conn& conn, stub::server&) {
        {
            std::lock_guard lock(m);
            at.push_back(std::chrono::steady_clock::now());
        }
        if (!conn.ReadRequest().empty()) conn.Send(stub::http_reply(200, ""));
    });
    http_fetch::options o = quick(5);
    o.first_pause = 40ms;
    o.max_pause = 100ms;
    http_fetch f(o);
    std::string out;
    EXPECT_EQ(f.Get(nullptr, address(s), out, 5), -1);
    std::lock_guard lock(m);
    ASSERT_EQ(at.size(), 5u);
    const std::chrono::milliseconds least[] = {40ms, 80ms, 100ms, 100ms};
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(at[i + 1] - at[i], least[i]) << "pause before attempt " << i + 2;
}

TEST(HttpFetchTest, RefusedConnectionIsAConnectError) {
    http_fetch f(quick());
    std::string out;
    EXPECT_EQ(f.Get(nullptr, L"http://127.0.0.1:" + std::to_wstring(stub::refused_port()) + L"/v", out, 5), -1);
    EXPECT_EQ(f.result(), http_fetch::MINI_HTTP_CONNECT_ERR);
    EXPECT_EQ(f.attempts(), 1);
}

TEST(HttpFetchTest, ConnectThatIsNeverAnsweredEndsAtItsLimit) {
    stub::server s(nullptr, /*backlog_only=*/true);
    const int filler = stub::fill_backlog(s);
    http_fetch::options o = quick();
    o.connect_tries = 2;
    o.connect_limit = 200ms;
    http_fetch f(o);
    std::string out;
    EXPECT_EQ(f.Get(nullptr, address(s), out, 5), -1);
    EXPECT_EQ(f.result(), http_fetch::MINI_HTTP_CONNECT_ERR);
    ::close(filler);
}

TEST(HttpFetchTest, UnparsableAddressFailsWithCodeZero) {
    http_fetch f(quick());
    std::string out;
    EXPECT_EQ(f.Get(nullptr, L"no scheme here", out, 5), -1);
    EXPECT_EQ(f.result(), http_fetch::MINI_HTTP_DOWN_OK);
}

// One byte a second: each wait succeeds, so only the attempt's own limit
// or the running flag ends it.
stub::server::handler trickle(size_t length) {
    return [length](stub::conn& conn, stub::server& srv) {
        if (conn.ReadRequest().empty()) return;
        conn.Send(head(200, length));
        for (size_t i = 0; i < length && !srv.stopping(); ++i) {
            conn.Send("1");
            for (int t = 0; t < 20 && !srv.stopping(); ++t) std::this_thread::sleep_for(50ms);
        }
    };
}

TEST(HttpFetchTest, TrickleEndsAtTheAttemptLimit) {
    stub::server s(trickle(100));
    http_fetch::options o = quick(2);
    o.attempt_limit = 1500ms;
    http_fetch f(o);
    std::string out;
    EXPECT_EQ(f.Get(nullptr, address(s), out, 15), -1);
    EXPECT_EQ(f.result(), http_fetch::MINI_HTTP_TIME_OUT);
    EXPECT_EQ(f.attempts(), 2);
}

// A trickle that keeps every wait alive, under a generous attempt limit:
// the minimum rate over a window ends the attempt, and the total limit
// ends the fetch however many attempts it may still make.
TEST(HttpFetchTest, TrickleEndsAtTheMinimumRateOrTheTotalLimit) {
    struct row {
        const char* name;
        int64_t min_rate;
        std::chrono::milliseconds window, total;
        int max_attempts;
    };
    const row rows[] = {
        {"too slow over a window", 100, 500ms, 600000ms, 1},
        {"whole fetch over its limit", 0, 500ms, 1200ms, 1000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stub::server s(trickle(1000));
        http_fetch::options o = quick(r.max_attempts);
        o.attempt_limit = 600000ms;
        o.min_rate = r.min_rate;
        o.rate_window = r.window;
        o.total_limit = r.total;
        http_fetch f(o);
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread t([&] {
            std::string out;
            rc = f.Get(nullptr, address(s), out, 15);
            done = true;
        });
        // The deadline only keeps a hang from stalling the suite.
        const bool ended = kavo_test::wait_until(
            "Get to return", [&] { return done.load(); }, 20000ms);
        if (!ended) s.Stop();
        t.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(f.result(), http_fetch::MINI_HTTP_TIME_OUT);
    }
}

// A Get of `address` running on a thread of its own, stopped by `running`.
struct background_get {
    std::atomic<bool> running{true};
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread t;
    background_get(http_fetch& f, std::wstring address) {
        t = std::thread([this, &f, address = std::move(address)] {
            std::string out;
            rc = f.Get(&running, address, out, 15);
            done = true;
        });
    }
    ~background_get() {
        if (t.joinable()) t.join();
    }
};

// The same limits judged on the clock the fetch was given: moved by hand,
// half a minute of its time passes in a fraction of a second of ours, and
// the real trickle has sent next to nothing by then.
TEST(HttpFetchTest, LimitsAreMeasuredOnTheGivenClock) {
    struct row {
        const char* name;
        int64_t min_rate;
        std::chrono::milliseconds total;
        int max_attempts;
    };
    const row rows[] = {
        {"too slow over a window", 100, 600000ms, 1},
        {"whole fetch over its limit", 0, 60000ms, 1000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stub::server s(trickle(1000));
        kavo::manual_clock clock;
        http_fetch::options o = quick(r.max_attempts);
        o.clock = &clock;
        o.attempt_limit = 600000ms;
        o.min_rate = r.min_rate;
        o.rate_window = 30000ms;
        o.total_limit = r.total;
        http_fetch f(o);
        background_get get(f, address(s));
        // A second of the fetch's time per step; the bound only keeps a
        // fetch that ignores its clock from stalling the suite.
        auto move_clock = [&] {
            for (int i = 0; i < 2000 && !get.done; ++i) {
                clock.Advance(1s);
                std::this_thread::sleep_for(5ms);
            }
        };
        move_clock();
        const bool ended = get.done.load();
        get.running = false;  // after a failure: end the fetch either way
        s.Stop();
        move_clock();
        get.t.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(get.rc, -1);
        EXPECT_EQ(f.result(), http_fetch::MINI_HTTP_TIME_OUT);
    }
}

TEST(HttpFetchTest, ClearedRunningFlagEndsATrickleWithExit) {
    stub::server s(trickle(100));
    http_fetch f(quick());
    background_get get(f, address(s));
    ASSERT_TRUE(kavo_test::wait_until("the trickle to start", [&] { return s.connections() > 0; }));
    std::this_thread::sleep_for(300ms);
    get.running = false;
    // Bounded: the flag is looked at every 100 ms; the deadline only keeps a hang from stalling the suite.
    EXPECT_TRUE(kavo_test::wait_until(
        "Get to return", [&] { return get.done.load(); }, 5000ms));
    get.t.join();
    EXPECT_EQ(get.rc, -1);
    EXPECT_EQ(f.result(), http_fetch::MINI_HTTP_EXIT);
}

}  // namespace
