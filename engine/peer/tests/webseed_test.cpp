// Web seeds against the project's web-seed server (tools/kavo_webseed) and
// a scripted server on loopback: the framed ranged request, whole
// downloads, blocks across files, refusals, stalls, resets, slow servers,
// the rate limiter, in simulated time where the rules are timed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/peer/http_connect.h"
#include "foundation/base64.h"
#include "support/child_process.h"
#include "support/loopback_client.h"
#include "support/peer_task.h"
#include "support/scripted_http_server.h"
#include "tests/support/ports.h"

using namespace peer_test;

namespace {

constexpr int32_t kPiece = 32768;

struct single_file {
    std::string bytes;
    std::vector<storage_fixture::data_file> files;
    std::string torrent;
    explicit single_file(size_t size, unsigned seed = 3) {
        bytes = torrent_tools::random_bytes(size, seed);
        files = {{"movie.mp4", bytes}};
        torrent = storage_fixture::make_torrent(files, kPiece, true);
    }
};

// The request text inside a "video" frame.
std::string unframe(const std::string& raw) {
    if (raw.size() < 9 || raw.compare(0, 5, "video") != 0) return {};
    const auto decoded = base64_decode(std::string_view(raw).substr(9));
    return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

std::pair<int64_t, int64_t> range_of(const std::string& request) {
    const size_t at = request.find("Range: bytes=");
    if (at == std::string::npos) return {-1, -1};
    const int64_t a = std::stoll(request.substr(at + 13));
    const int64_t b = std::stoll(request.substr(request.find('-', at + 13) + 1));
    return {a, b};
}

struct seed_fixture {
    fake_network net;
    peer_task t;
    std::unique_ptr<CHttpConnectMgr> mgr;

    seed_fixture(const std::string& torrent, const std::string& bytes,
                 const std::vector<storage_fixture::data_file>& files, int32_t count = 5)
        : t(net, torrent, bytes, files, 'L', {.ip = "10.0.0.1"}) {
        t.loop->SetWaitTimeout(5);
        mgr = std::make_unique<CHttpConnectMgr>(&t, &t.data.root, count, 10);
    }
    ~seed_fixture() { mgr.reset(); }

    // Select steps for `ms` of real time, or until done.
    void Run(int ms, const std::function<bool()>& done = {}) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && !(done && done())) t.loop->SelectStep();
    }
    void Second() {
        t.data.root.clock.Advance(std::chrono::seconds(1));
        mgr->CheckConnections();
        mgr->LimitRate();
        Run(5);
    }
    std::string Url(uint16_t port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

TEST(WebSeed, RequestIsARangedGetInAVideoFrame) {
    single_file f(3 * kPiece);
    std::string body = f.bytes.substr(0, 16380);
    scripted_http_server server([&](const std::string&) {
        return scripted_http_server::reply{http_reply(body, "", 206), 0, 0, 0, false, true};
    });
    seed_fixture s(f.torrent, f.bytes, f.files, 1);
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
    s.Run(10000, [&] { return !server.requests().empty(); });
    ASSERT_FALSE(server.requests().empty());
    const std::string req = unframe(server.requests()[0]);
    // The path gains a "/", only Range and User-Agent go out, in that order.
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /movie.mp4/ HTTP/1.1");
    EXPECT_NE(req.find("\r\nRange: bytes="), std::string::npos);
    EXPECT_LT(req.find("Range:"), req.find("User-Agent: Plenwick/1.0\r\n"));
    EXPECT_EQ(req.find("Host:"), std::string::npos);
    EXPECT_EQ(req.find("Accept"), std::string::npos);
    EXPECT_EQ(req.find("Connection"), std::string::npos);
    const auto [a, b] = range_of(req);
    EXPECT_EQ(b - a + 1, 16380);
}

TEST(WebSeed, PathsAndSeedUrls) {
    EXPECT_EQ(web_seed_request_path(L"/abc|123/"), "/abc%7cv");
    EXPECT_EQ(web_seed_request_path(L"/movie.mp4/"), "/movie.mp4/");
    EXPECT_EQ(web_seed_request_path(L"/part|0123456789abcdef0123456789abcdef01234567|name/"),
              "/part%7c0123456789abcdef0123456789abcdef01234567%7cv");
    // A direct resource address made into a seed URL by plain concatenation.
    EXPECT_EQ(normalize_seed_url(L"qvtp://qvtp://10.0.0.5:8080/part|h|n"), L"qvtp://10.0.0.5:8080/part|h|n");
    EXPECT_EQ(normalize_seed_url(L"QVTP://qvtp://10.0.0.5:8080/x"), L"QVTP://10.0.0.5:8080/x");
    EXPECT_EQ(normalize_seed_url(L"http://10.0.0.5/x"), L"http://10.0.0.5/x");
}

TEST(WebSeed, WholeTorrentFromTheWebSeedServer) {
    single_file f(40 * kPiece + 777);
    kavo_test::sandbox root{"webseed"};
    kavo_test::write_file(root / "movie.mp4", f.bytes);
    child_process server({KAVO_WEBSEED_SERVER, "--root", root.path().string(), "--max-seconds", "120"});
    const std::string line = server.FirstLine();
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(13)));
    seed_fixture s(f.torrent, f.bytes, f.files);
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(port, "/movie.mp4"))));
    EXPECT_EQ(s.mgr->ConnectionCount(), 5u);
    s.Run(60000, [&] { return s.t.Complete(); });
    ASSERT_TRUE(s.t.Complete()) << "web seed download did not finish";
    EXPECT_EQ(kavo_test::read_file(s.t.data.path_of("movie.mp4")), f.bytes);
    EXPECT_EQ(s.t.config->m_lHttpDownSize.load() >= static_cast<int64_t>(f.bytes.size()), true);
    // A second seed URL on the same host adds nothing.
    EXPECT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(port, "/other.mp4"))));
    EXPECT_EQ(s.mgr->ConnectionCount(), 5u);
}

// One plain request to the server on 127.0.0.1; the status line and body
// of its answer (the server keeps the connection, so read by length).
std::pair<std::string, std::string> ask_once(uint16_t port, const std::string& path) {
    const int fd = connect_loopback(port, 10);
    std::string got;
    if (fd >= 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (;;) {
            const size_t end = got.find("\r\n\r\n");
            const size_t cl = got.find("Content-Length: ");
            if (end != std::string::npos && cl != std::string::npos &&
                got.size() >= end + 4 + std::stoul(got.substr(cl + 16)))
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;  // closed, or the 10 s deadline
            got.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) ::close(fd);
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return {got, ""};
    return {got.substr(0, got.find("\r\n")), got.substr(end + 4)};
}

// A torrent request names its file by the hash field; nothing else of the
// request may choose what is read.
TEST(WebSeed, TorrentRequestsServeOnlyHashNamedFilesOfTheSeedsFolder) {
    kavo_test::sandbox root{"webseed"};
    std::filesystem::create_directories(root.path() / "data");
    std::filesystem::create_directories(root.path() / "seeds");
    kavo_test::write_file(root / "data/movie.mp4", "video bytes");
    const std::string hash(40, 'a');
    kavo_test::write_file(root / ("seeds/" + hash + ".torrent"), "d4:infode");
    kavo_test::write_file(root / "secret.torrent", "not to be served");
    child_process server(
        {KAVO_WEBSEED_SERVER, "--root", root / "data", "--seeds", root / "seeds", "--max-seconds", "60"});
    const std::string line = server.FirstLine();
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(13)));
    // A way out of the seeds folder to secret.torrent, 40 characters long
    // like a hash but not made of its digits.
    std::string escape;
    for (int i = 0; i < 15; ++i) escape += "./";
    escape += "/../secret";
    ASSERT_EQ(escape.size(), 40u);
    struct row {
        std::string path, status, body;
    } rows[] = {
        {"/part|" + hash + "|movie?seed=1", "HTTP/1.1 200 OK", "d4:infode"},
        {"/part|" + std::string(40, 'b') + "|movie?seed=1", "HTTP/1.1 404 Not Found", ""},
        {"/part|" + escape + "|movie?seed=1", "HTTP/1.1 404 Not Found", ""},
        {"/part|" + hash + "?seed=1", "HTTP/1.1 404 Not Found", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const auto [status, body] = ask_once(port, r.path);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(body, r.body);
    }
}

// The server reads nothing outside its root, whatever the path says, and
// idle half-requests from one address neither hold it for long nor lock
// out anyone else.
TEST(WebSeed, ServerStaysBeneathItsRootAndHalfRequestsTimeOut) {
    kavo_test::sandbox root{"webseed"};
    std::filesystem::create_directories(root.path() / "data");
    kavo_test::write_file(root / "data/movie.mp4", "video bytes");
    kavo_test::write_file(root / "data/other.mp4", "more bytes");
    kavo_test::write_file(root / "secret", "not to be served");
    std::filesystem::create_symlink(root.path() / "secret", root.path() / "data/out");
    child_process server({KAVO_WEBSEED_SERVER, "--root", root / "data", "--max-seconds", "60", "--idle-seconds", "2",
                          "--head-seconds", "1"});
    const std::string line = server.FirstLine();
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(13)));
    const std::string secret = (root.path() / "secret").string();
    struct row {
        std::string path, status;
    } rows[] = {
        {"/movie.mp4", "HTTP/1.1 206 Partial Content"},
        {"/x|" + secret + "|v", "HTTP/1.1 404 Not Found"},
        {"/x%7c" + secret + "%7cv", "HTTP/1.1 404 Not Found"},
        {"/x|../secret|v", "HTTP/1.1 404 Not Found"},
        {"/../secret", "HTTP/1.1 404 Not Found"},
        {secret, "HTTP/1.1 404 Not Found"},
        {"/out", "HTTP/1.1 404 Not Found"},
        {"/x|out|v", "HTTP/1.1 404 Not Found"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const auto [status, body] = ask_once(port, r.path);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(body.find("not to be served"), std::string::npos);
    }
    // 300 half-requests from one address.
    std::vector<int> half;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_loopback(port, 5);
        if (fd < 0) continue;
        (void)::send(fd, "GET /movie.mp4 HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
        half.push_back(fd);
    }
    // Another address is served at once.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{5, 0};
    ::setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /movie.mp4 HTTP/1.1\r\n\r\n";
    (void)::send(other, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    const ssize_t n = ::recv(other, buf, sizeof buf, 0);
    ::close(other);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 206", 0), 0u);
    // The half-requests are cut off after the head time; the first address
    // is served again.
    for (int fd : half) {
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        // Closed (reset, for those refused with their bytes unread), not
        // left waiting for the receive time-out.
        EXPECT_TRUE(k == 0 || (k < 0 && errno == ECONNRESET)) << k << " " << errno;
        ::close(fd);
    }
    EXPECT_EQ(ask_once(port, "/movie.mp4").first, "HTTP/1.1 206 Partial Content");
}

TEST(WebSeed, ResetsAndSlowServersStillComplete) {
    single_file f(12 * kPiece + 5);
    kavo_test::sandbox root{"webseed"};
    kavo_test::write_file(root / "movie.mp4", f.bytes);
    struct row {
        const char* name;
        std::vector<std::string> extra;
    };
    for (const auto& r : std::vector<row>{{"reset", {"--reset-after", "40000"}}, {"slow", {"--rate", "400000"}}}) {
        std::vector<std::string> argv = {KAVO_WEBSEED_SERVER, "--root", root.path().string(), "--max-seconds", "120"};
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        child_process server(argv);
        const std::string line = server.FirstLine();
        ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
        seed_fixture s(f.torrent, f.bytes, f.files, 2);
        ASSERT_TRUE(
            s.mgr->AddServerUrl(to_wide(s.Url(static_cast<uint16_t>(std::stoi(line.substr(13))), "/movie.mp4"))));
        // Closed connections come back 121 s after they closed.
        for (int i = 0; i < 3000 && !s.t.Complete(); ++i) {
            s.Run(20, [&] { return s.t.Complete(); });
            s.Second();
        }
        ASSERT_TRUE(s.t.Complete()) << r.name;
        EXPECT_EQ(kavo_test::read_file(s.t.data.path_of("movie.mp4")), f.bytes) << r.name;
    }
}

TEST(WebSeed, BlockAcrossFilesTakesTwoRangedRequestsOnOneConnection) {
    // File a ends 100 bytes into piece 0's first block.
    const std::string all = torrent_tools::random_bytes(2 * kPiece, 4);
    const std::vector<storage_fixture::data_file> files = {{"a", all.substr(0, 100)}, {"b", all.substr(100)}};
    const std::string torrent = storage_fixture::make_torrent(files, kPiece);
    scripted_http_server server([&](const std::string& raw) {
        const auto [a, b] = range_of(unframe(raw));
        // Offsets are inside each file: only file a has the range 0-99.
        const std::string& file = a == 0 && b == 99 ? files[0].bytes : files[1].bytes;
        const std::string body = file.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        return scripted_http_server::reply{http_reply(body, "", 206), 0, 0, 0, false};
    });
    seed_fixture s(torrent, all, files, 1);
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/set"))));
    s.Run(30000, [&] { return s.t.Complete(); });
    const auto reqs = server.requests();
    std::string seen;
    for (const auto& r : reqs) seen += unframe(r).substr(0, 60) + " | ";
    ASSERT_TRUE(s.t.Complete()) << seen << "\n" << s.t.Log().substr(0, 4000);
    bool crossing = false;
    for (size_t i = 0; i + 1 < reqs.size(); ++i) {
        const auto r1 = range_of(unframe(reqs[i])), r2 = range_of(unframe(reqs[i + 1]));
        if (r1 == std::make_pair<int64_t, int64_t>(0, 99) && r2 == std::make_pair<int64_t, int64_t>(0, 16279))
            crossing = true;
    }
    EXPECT_TRUE(crossing);
    EXPECT_EQ(kavo_test::read_file(s.t.data.path_of("b")), files[1].bytes);
}

TEST(WebSeed, FailedReplyRetiresTheConnection) {
    single_file f(3 * kPiece);
    scripted_http_server server([](const std::string&) {
        return scripted_http_server::reply{http_reply("", "", 404), 0, 0, 0, false};
    });
    seed_fixture s(f.torrent, f.bytes, f.files, 2);
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
    s.Run(10000, [&] { return s.mgr->ConnectionCount() == 0; });
    EXPECT_EQ(s.mgr->ConnectionCount(), 0u);
    EXPECT_EQ(s.mgr->RetiredCount(), 2u);
    // The blocks they had went back.
    EXPECT_EQ(s.t.data.wrapper->BytesNotRequested(), static_cast<int64_t>(f.bytes.size()));
    EXPECT_EQ(s.mgr->NoteCount(webseed_errc::status_refused), 2);
}

TEST(WebSeed, AFailedWriteHandsTheBlockBackOnce) {
    single_file f(2 * kPiece);
    scripted_http_server server([&](const std::string& raw) {
        const auto [a, b] = range_of(unframe(raw));
        return scripted_http_server::reply{
            http_reply(f.bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)), "", 206), 0, 0, 0,
            false};
    });
    // Two connections take two blocks of the same piece: a second hand-back
    // of one block would show in the counts.
    seed_fixture s(f.torrent, f.bytes, f.files, 2);
    const int32_t blocks = s.t.data.wrapper->BlocksNotRequested();
    s.t.io.write_budget = 0;  // the disk is full
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
    const auto failures = [&] { return s.mgr->NoteCount(webseed_errc::write_failed); };
    s.Run(10000, [&] { return failures() == 2; });
    s.Run(200);
    ASSERT_EQ(failures(), 2);
    EXPECT_EQ(s.t.data.wrapper->BlocksNotRequested(), blocks);
    EXPECT_EQ(s.t.data.wrapper->BytesNotRequested(), static_cast<int64_t>(f.bytes.size()));
    for (int32_t p = 0; p < 2; ++p) EXPECT_EQ(s.t.data.wrapper->ActiveRequests(p), 0);
}

// A reply that stops half-way holds its blocks until the front one's
// deadline (16 s for 16380 bytes); then all go back, and the seed is asked
// again only after 120 s.
TEST(WebSeed, StalledReplyHandsItsBlocksBackAtTheDeadline) {
    single_file f(2 * kPiece);
    int n = 0;
    scripted_http_server server([&](const std::string& raw) {
        const auto [a, b] = range_of(unframe(raw));
        const std::string body = f.bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        if (n++ == 0)  // half the block, then silence
            return scripted_http_server::reply{http_reply(body, "", 206).substr(0, 5000), 0, 0, 0, false, true};
        return scripted_http_server::reply{http_reply(body, "", 206), 0, 0, 0, false};
    });
    seed_fixture s(f.torrent, f.bytes, f.files, 1);
    const int32_t blocks = s.t.data.wrapper->BlocksNotRequested();
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
    s.Run(10000, [&] { return server.requests().size() == 1; });
    s.Run(300);
    for (int i = 0; i < 16; ++i) s.Second();
    EXPECT_EQ(s.t.data.wrapper->BlocksNotRequested(), blocks - 1);
    s.Second();
    EXPECT_EQ(s.mgr->LastNote(), webseed_errc::deadline_missed);
    EXPECT_EQ(s.t.data.wrapper->BlocksNotRequested(), blocks);
    // Nothing else happens until the pause is over: then the silence since
    // the last bytes makes it connect again.
    for (int i = 0; i < 119; ++i) s.Second();
    EXPECT_EQ(s.mgr->LastNote(), webseed_errc::deadline_missed);
    s.Second();
    EXPECT_EQ(s.mgr->LastNote(), webseed_errc::stalled);
    s.Run(30000, [&] { return s.t.Complete(); });
    ASSERT_TRUE(s.t.Complete());
    // The stalled block was asked for again.
    const auto reqs = server.requests();
    const auto first = range_of(unframe(reqs[0]));
    EXPECT_TRUE(
        std::any_of(reqs.begin() + 1, reqs.end(), [&](const std::string& r) { return range_of(unframe(r)) == first; }));
}

// A seed that accepts and never answers, or trickles, keeps no block past
// its deadline: the blocks go to a peer that has them, and the seed waits
// longer after every miss.
TEST(WebSeed, ASilentOrTricklingSeedLosesItsBlocksToAPeer) {
    struct row {
        const char* name;
        scripted_http_server::reply answer;
    };
    const std::vector<row> rows = {
        {"never answers", {"", 0, 0, 0, false, true}},
        {"trickles", {http_reply(std::string(16380, 'x'), "", 206), 0, 1, 50, false, true}},
    };
    single_file f(8 * kPiece);
    for (const row& r : rows) {
        scripted_http_server server([&](const std::string&) { return r.answer; });
        seed_fixture s(f.torrent, f.bytes, f.files, 2);
        ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
        const int32_t blocks = s.t.data.wrapper->BlocksNotRequested();
        s.Run(10000, [&] { return s.t.data.wrapper->BlocksNotRequested() == blocks - 2; });
        ASSERT_EQ(s.t.data.wrapper->BlocksNotRequested(), blocks - 2) << r.name << ": a block per connection";
        peer_task seed(s.net, f.torrent, f.bytes, f.files, 'S', {.ip = "10.0.0.2", .seed = true});
        s.t.Dial(seed);
        settle(s.net, {&s.t, &seed});
        int elapsed = 0;
        for (; elapsed < 60 && !s.t.Complete(); ++elapsed) {
            s.Second();
            settle(s.net, {&s.t, &seed});
        }
        ASSERT_TRUE(s.t.Complete()) << r.name;
        EXPECT_LE(elapsed, 20) << r.name;
        EXPECT_EQ(kavo_test::read_file(s.t.data.path_of("movie.mp4")), f.bytes) << r.name;
        for (const auto& c : s.mgr->Connections()) {
            EXPECT_EQ(c->m_eLast, webseed_errc::deadline_missed) << r.name;
            EXPECT_GE(c->m_nMisses, 1) << r.name;
            EXPECT_TRUE(c->m_bClosed) << r.name;
            EXPECT_GE(c->m_tRetryAt - c->m_tClose, 120) << r.name;
        }
    }
}

// One connection keeps one block asked for at a time. A fault on the
// first reply (another range than asked, silence, or the connection gone)
// must hand the outstanding block back exactly once: requestable again,
// no longer counted as asked, and the download then completes
// byte-identical (a block handed back twice pushes another out of the
// lists, and the download never completes).
TEST(WebSeed, TheOutstandingBlockGoesBackOnceOnAFault) {
    struct row {
        const char* name;
        scripted_http_server::reply (*fault)(const std::string& body, int64_t a, int64_t b, const std::string& next);
        webseed_errc handled;  // how the fault was dealt with
    };
    const std::vector<row> rows = {
        {"answered out of turn",
         [](const std::string&, int64_t a, int64_t b, const std::string& next) {
             // The next block's bytes, labelled as such.
             const std::string range = "Content-Range: bytes " + std::to_string(b + 1) + "-" +
                                       std::to_string(b + static_cast<int64_t>(next.size())) + "/0\r\n";
             (void)a;
             return scripted_http_server::reply{http_reply(next, range, 206), 0, 0, 0, false};
         },
         webseed_errc::reply_out_of_turn},
        {"stall with several outstanding",
         [](const std::string& body, int64_t, int64_t, const std::string&) {
             return scripted_http_server::reply{http_reply(body, "", 206).substr(0, 5000), 0, 0, 0, false, true};
         },
         webseed_errc::deadline_missed},
        {"reset losing the outstanding",
         [](const std::string& body, int64_t, int64_t, const std::string&) {
             return scripted_http_server::reply{http_reply(body, "", 206).substr(0, 5000), 0, 0, 0, true};
         },
         webseed_errc::receive_error},
    };
    single_file f(3 * kPiece);
    for (const row& r : rows) {
        int n = 0;
        scripted_http_server server([&](const std::string& raw) {
            const auto [a, b] = range_of(unframe(raw));
            const std::string body = f.bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
            if (n++ == 0)
                return r.fault(body, a, b, f.bytes.substr(static_cast<size_t>(b + 1), static_cast<size_t>(b - a + 1)));
            return scripted_http_server::reply{http_reply(body, "", 206), 0, 0, 0, false};
        });
        seed_fixture s(f.torrent, f.bytes, f.files, 1);
        const int32_t blocks = s.t.data.wrapper->BlocksNotRequested();
        ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
        s.Run(10000, [&] { return s.t.data.wrapper->BlocksNotRequested() < blocks; });
        ASSERT_EQ(blocks - s.t.data.wrapper->BlocksNotRequested(), 1) << r.name << ": one block at a time";
        // Dealt with at once, or at the front block's deadline;
        // checked before the reconnected connection asks again.
        for (int i = 0; i < 75 && s.mgr->NoteCount(r.handled) == 0; ++i) {
            s.Run(20);
            s.t.data.root.clock.Advance(std::chrono::seconds(1));
            s.mgr->CheckConnections();
        }
        ASSERT_EQ(s.mgr->NoteCount(r.handled), 1) << r.name;
        EXPECT_EQ(s.t.data.wrapper->BlocksNotRequested(), blocks) << r.name;
        EXPECT_EQ(s.t.data.wrapper->BytesNotRequested(), static_cast<int64_t>(f.bytes.size())) << r.name;
        for (int32_t p = 0; p < 3; ++p) EXPECT_EQ(s.t.data.wrapper->ActiveRequests(p), 0) << r.name;
        // Back by the reconnect rules; everything arrives once.
        for (int i = 0; i < 200 && !s.t.Complete(); ++i) {
            s.Run(20, [&] { return s.t.Complete(); });
            s.Second();
        }
        ASSERT_TRUE(s.t.Complete()) << r.name;
        EXPECT_EQ(kavo_test::read_file(s.t.data.path_of("movie.mp4")), f.bytes) << r.name;
    }
}

// A reply whose head does not describe the range asked for is refused
// before any of its bytes are stored: the first block (answered properly)
// is all that is kept, every other block goes back.
TEST(WebSeed, ARangeReplyThatDoesNotFitStoresNothing) {
    struct row {
        const char* name;
        // The reply to the second request, for `body`, bytes a-b of the file.
        std::function<std::string(const std::string& body, int64_t a, int64_t b)> reply;
        webseed_errc refused;
    };
    single_file f(3 * kPiece);
    const std::vector<row> rows = {
        {"length 0, the next reply read as its body",
         [](const std::string&, int64_t, int64_t) {
             return std::string("HTTP/1.1 206 X\r\nContent-Length: 0\r\n\r\n");
         },
         webseed_errc::reply_too_short},
        {"length that is no number",
         [](const std::string& body, int64_t, int64_t) {
             return http_reply(body, "Content-Length: 16k\r\n", 206, false);
         },
         webseed_errc::reply_too_short},
        {"whole file from its start, no length, for a later range",
         [&](const std::string&, int64_t, int64_t) { return http_reply(f.bytes, "", 200, false); },
         webseed_errc::whole_file_reply},
        {"whole file from its start, the range's length",
         [&](const std::string& body, int64_t, int64_t) { return http_reply(f.bytes.substr(0, body.size()), "", 200); },
         webseed_errc::whole_file_reply},
        {"the next block's bytes, its range behind a NUL",
         [&](const std::string&, int64_t a, int64_t b) {
             const std::string next = f.bytes.substr(static_cast<size_t>(b + 1), static_cast<size_t>(b - a + 1));
             return http_reply(next,
                               std::string("Content-Range: \0bytes ", 22) + std::to_string(b + 1) + "-" +
                                   std::to_string(b + 1 + (b - a)) + "/0\r\n",
                               206);
         },
         webseed_errc::reply_out_of_turn},
        {"chunked",
         [](const std::string& body, int64_t, int64_t) {
             std::ostringstream chunk;
             chunk << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
             return http_reply(chunk.str(), "Transfer-Encoding: chunked\r\n", 206, false);
         },
         webseed_errc::transfer_coded},
    };
    for (const row& r : rows) {
        int n = 0;
        scripted_http_server server([&](const std::string& raw) {
            const auto [a, b] = range_of(unframe(raw));
            const std::string body = f.bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
            return scripted_http_server::reply{n++ == 1 ? r.reply(body, a, b) : http_reply(body, "", 206), 0, 0, 0,
                                               false};
        });
        seed_fixture s(f.torrent, f.bytes, f.files, 1);
        ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
        s.Run(10000, [&] { return s.mgr->NoteCount(r.refused) > 0; });
        ASSERT_EQ(s.mgr->LastNote(), r.refused) << r.name << "\n" << s.t.Log().substr(0, 4000);
        EXPECT_EQ(s.t.data.wrapper->BytesNotRequested(), static_cast<int64_t>(f.bytes.size()) - 16380) << r.name;
        for (int32_t p = 0; p < 3; ++p) EXPECT_EQ(s.t.data.wrapper->ActiveRequests(p), 0) << r.name;
    }
}

TEST(WebSeed, HeadInPiecesAndAClosingReply) {
    single_file f(kPiece);
    int n = 0;
    scripted_http_server server([&](const std::string& raw) {
        const auto [a, b] = range_of(unframe(raw));
        const std::string body = f.bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        if (n++ == 0)  // "Connection: close": the data is dropped
            return scripted_http_server::reply{http_reply(body, "Connection: close\r\n", 206)};
        return scripted_http_server::reply{http_reply(body, "", 206), 0, 9, 2, false};
    });
    seed_fixture s(f.torrent, f.bytes, f.files, 1);
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
    s.Run(5000, [&] { return s.mgr->NoteCount(webseed_errc::close_asked) > 0; });
    EXPECT_EQ(s.mgr->NoteCount(webseed_errc::close_asked), 1);
    EXPECT_EQ(s.t.data.wrapper->m_lAmountLeft.load(), kPiece);
    // The closed connection comes back by the stall rule.
    for (int i = 0; i < 125 && !s.t.Complete(); ++i) s.Second();
    s.Run(30000, [&] { return s.t.Complete(); });
    EXPECT_TRUE(s.t.Complete());
}

// A task named thousands of seed hosts takes only a few, so their
// connections cannot use up the process's descriptors.
TEST(WebSeed, SeedHostsPerTaskAreBounded) {
    single_file f(3 * kPiece);
    seed_fixture s(f.torrent, f.bytes, f.files, 5);
    size_t added = 0;
    for (int i = 0; i < 300; ++i)
        added += s.mgr->AddServerUrl(L"http://127.0." + std::to_wstring(i / 200 + 1) + L"." +
                                     std::to_wstring(i % 200 + 1) + L":9/movie.mp4");
    EXPECT_EQ(added, CHttpConnectMgr::kMaxHosts);
    EXPECT_EQ(s.mgr->ConnectionCount(), CHttpConnectMgr::kMaxHosts * 5);
    EXPECT_EQ(s.mgr->NoteCount(webseed_errc::too_many_seeds), 300 - static_cast<int>(CHttpConnectMgr::kMaxHosts));
}

// A seed whose connects all fail is retired at its tenth error (each
// retried 120 s after the last).
TEST(WebSeed, TenConnectErrorsRetireAConnectionThatNeverSawData) {
    single_file f(3 * kPiece);
    const uint16_t port = kavo_test::free_port();  // nothing listens there now
    ASSERT_NE(port, 0);
    seed_fixture s(f.torrent, f.bytes, f.files, 1);
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(port, "/movie.mp4"))));
    for (int i = 0; i < 1300 && s.mgr->RetiredCount() == 0; ++i) s.Second();
    EXPECT_EQ(s.mgr->RetiredCount(), 1u);
    EXPECT_EQ(s.mgr->ConnectionCount(), 0u);
    EXPECT_EQ(s.mgr->NoteCount(webseed_errc::connect_error), 10);
    EXPECT_EQ(s.mgr->NoteCount(webseed_errc::connect_errors), 1);
    EXPECT_EQ(s.mgr->LastNote(), webseed_errc::connect_errors);
}

TEST(WebSeed, RateLimitStopsAndReleasesOneConnectionPerSecond) {
    single_file f(3 * kPiece);
    scripted_http_server server(
        [](const std::string&) { return scripted_http_server::reply{"", 0, 0, 0, true, true}; });
    seed_fixture s(f.torrent, f.bytes, f.files, 3);
    ASSERT_TRUE(s.mgr->AddServerUrl(to_wide(s.Url(server.port(), "/movie.mp4"))));
    s.t.config->m_nMaxDownloadRate = 1000;
    s.t.down.UpdateRate(1000000);
    const auto stopped = [&] {
        int k = 0;
        for (auto& c : s.mgr->Connections()) k += c->m_bStopped;
        return k;
    };
    s.mgr->LimitRate();
    EXPECT_EQ(stopped(), 1);
    s.mgr->LimitRate();
    EXPECT_EQ(stopped(), 2);
    // Far below the cap later: released one a second.
    for (int i = 0; i < 60; ++i) {
        s.t.data.root.clock.Advance(std::chrono::seconds(1));
        s.t.down.UpdateRate(0);
    }
    s.mgr->LimitRate();
    EXPECT_EQ(stopped(), 1);
    s.mgr->HttpStop();
    EXPECT_EQ(stopped(), 3);
    EXPECT_FALSE(s.mgr->On());
    s.mgr->HttpStart();
    EXPECT_EQ(stopped(), 0);
}

}  // namespace
