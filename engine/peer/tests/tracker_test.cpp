// HTTP tracker announces against a scripted tracker on loopback: the
// request, compact and dictionary peers, refusals, compressed, slow, split
// and truncated replies, redirects, time-outs and the retry timers, in
// simulated time.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "engine/peer/http_tracker.h"
#include "support/peer_task.h"
#include "support/scripted_http_server.h"
#include "support/swarm_content.h"
#include "tests/support/ports.h"

using namespace peer_test;

namespace {

// Wires a peer_task on a fake network to a scripted HTTP server on loopback: the server is started
// first so its port can go into the task's single announce URL, and the tracker manager is built
// last from the finished task.
struct tracker_fixture {
    content c;
    fake_network net;
    peer_task t{net, c.torrent, c.bytes, c.files, 'L', {.ip = "10.0.0.1"}};
    std::unique_ptr<scripted_http_server> server;
    std::unique_ptr<CTrackerMgr> mgr;

    // compact sets whether the task asks for compact peer lists; the dictionary-peer test passes
    // false.
    explicit tracker_fixture(scripted_http_server::handler h, bool compact = true, std::string path = "/announce") {
        server = std::make_unique<scripted_http_server>(std::move(h));
        t.config->m_bTrackerCompact = compact;
        t.loop->SetWaitTimeout(20);
        t.announce_list = {L"http://127.0.0.1:" + std::to_wstring(server->port()) + to_wide(path)};
        // Built only after the announce list and config are set; a test that changes the config
        // afterwards rebuilds it before InitTrackers.
        mgr = std::make_unique<CTrackerMgr>(&t, &t.data.root);
    }
    // Drops the manager before the server and the task it was given pointers into.
    ~tracker_fixture() { mgr.reset(); }

    // Runs the task's select loop until `done` or a real-time deadline.
    bool RunUntil(const std::function<bool()>& done, int seconds_real = 20) {
        // The deadline is wall-clock time, unrelated to the task's simulated clock that Second()
        // advances.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_real);
        while (!done() && std::chrono::steady_clock::now() < end) t.loop->SelectStep();
        // Re-checks after the loop so the deadline alone never decides; with seconds_real of 0 no
        // step runs and this is just one check of done.
        return done();
    }
    // One simulated second of the task thread's tracker duty.
    void Second() {
        // The clock moves first so any tracker timer due at the new time is seen by StartTrackers,
        // and the select step then carries out the I/O it started.
        t.data.root.clock.Advance(std::chrono::seconds(1));
        mgr->StartTrackers();
        t.loop->SelectStep();
    }
    // Moves out the peers gathered so far; a later call returns only what arrived since.
    std::vector<std::unique_ptr<CPeerInfo>> Peers() {
        std::vector<std::unique_ptr<CPeerInfo>> p;
        mgr->TakePeers(p);
        return p;
    }
    // at(0) throws if InitTrackers kept no tracker, rather than reading past the end.
    CHttpTracker& Tracker() { return *mgr->Trackers().at(0); }
};

// Bencodes a string as "<length>:<text>", so "abc" becomes "3:abc".
std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Each compact record is six bytes: IPv4 10.0.0.(i+1) and port 0x1B58, i.e. 7000 big-endian, which
// the tests check.
std::string compact_peers(int n) {
    std::string p;
    for (int i = 0; i < n; ++i) p += std::string{10, 0, 0, static_cast<char>(i + 1), 0x1B, 0x58};
    return p;
}

std::string zlib_compress(const std::string& in, bool gzip) {
    z_stream z{};
    // windowBits 31 (15 plus 16) writes a gzip wrapper, 15 a zlib wrapper, matching the "gzip" and
    // "deflate" encodings the test sends.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
    // The 128 spare bytes leave one Z_FINISH call room for the whole small input; total_out then
    // trims the buffer.
    std::string out(in.size() + 128, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Tracker, FirstAnnounceIsAStartedGetWithTheTransportAddresses) {
    tracker_fixture f([](const std::string&) { return scripted_http_server::reply{http_reply("d5:peers0:e")}; });
    // 40000 must come back as both nat_port and extport, apart from the listen port 7000.
    f.t.transport.public_port = 40000;
    f.mgr->InitTrackers();
    ASSERT_EQ(f.mgr->Trackers().size(), 1u);
    ASSERT_TRUE(f.RunUntil([&] { return f.t.tracker_posts == 1; }));
    const std::string req = f.server->requests().at(0);
    const std::string line = req.substr(0, req.find("\r\n"));
    // rfind at position 0 equal to 0 means the request line starts with this prefix.
    EXPECT_EQ(line.rfind("GET /announce?info_hash=" + url_encode(f.t.InfoHash().data(), 20) + "&peer_id=", 0), 0u)
        << line;
    for (const char* part : {"&ip=10.0.0.1&port=7000&upnp=0&compact=1&nat_port=40000&extport=40000&nat_style=1",
                             "&uploaded=0&downloaded=0&left=", "&last=0&numwant=200&event=started HTTP/1.1"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_NE(req.find("Host: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(req.find("User-Agent: BitTorrent/3.4.2\r\n"), std::string::npos);
    // The periodic announce after the re-request interval has no event.
    for (int i = 0; i < 300; ++i) f.Second();
    ASSERT_TRUE(f.RunUntil([&] { return f.server->requests().size() == 2; }));
    const std::string again = f.server->requests()[1];
    // Only the first announce carries event=started.
    EXPECT_EQ(again.find("&event="), std::string::npos);
    EXPECT_NE(again.find("numwant=200 HTTP/1.1"), std::string::npos);
}

// Of five URLs only the two copies of the loopback http one survive: the upper-case scheme, the
// udp one and the non-URL are all dropped.
TEST(Tracker, UsableUrlsOnly) {
    tracker_fixture f([](const std::string&) { return scripted_http_server::reply{http_reply("d5:peers0:e")}; });
    const std::wstring good = f.t.announce_list[0];
    f.t.announce_list = {good, L"HTTP://127.0.0.1:1/announce", L"udp://127.0.0.1:1/announce", L"not a url", good};
    f.mgr->InitTrackers();
    EXPECT_EQ(f.mgr->Trackers().size(), 2u);  // the duplicate is kept as a second tracker
}

// The peers string is two 6-byte records plus one stray byte, 13 bytes; only the two whole records
// become peers.
TEST(Tracker, CompactPeersEveryWholeRecord) {
    tracker_fixture f([](const std::string&) {
        return scripted_http_server::reply{http_reply("d8:intervali1800e5:peers" + bstr(compact_peers(2) + "x") + "e")};
    });
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return f.t.tracker_posts == 1; }));
    auto peers = f.Peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0]->ip, L"10.0.0.1");
    EXPECT_EQ(peers[1]->ip, L"10.0.0.2");
    EXPECT_EQ(peers[1]->port, 7000);
    // Compact records carry no peer id, so it stays all zero.
    EXPECT_EQ(peers[0]->peer_id, (std::array<uint8_t, 20>{}));
    EXPECT_EQ(f.Tracker().m_bStartedPending, 0);
}

// Three dictionary peers: the first has nat as an integer, the second no nat key, the third nat as
// an empty string; only the first and third are taken.
TEST(Tracker, DictionaryPeersOnlyWithNat) {
    const std::string id1(20, 'a'), id2(20, 'b'), id3(20, 'c');
    const std::string peers =
        "l"
        "d2:ip8:10.1.1.13:nati1e7:peer id" +
        bstr(id1) +
        "4:porti6881ee"
        "d2:ip8:10.1.1.27:peer id" +
        bstr(id2) +
        "4:porti6882ee"
        "d2:ip8:10.1.1.33:nat0:7:peer id" +
        bstr(id3) +
        "4:porti6883ee"
        "e";
    tracker_fixture f(
        [&](const std::string&) { return scripted_http_server::reply{http_reply("d5:peers" + peers + "e")}; }, false);
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return f.t.tracker_posts == 1; }));
    auto got = f.Peers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->ip, L"10.1.1.1");
    EXPECT_EQ(got[0]->port, 6881);
    EXPECT_EQ(std::string(got[0]->peer_id.begin(), got[0]->peer_id.end()), id1);
    EXPECT_EQ(got[1]->ip, L"10.1.1.3");
}

TEST(Tracker, RefusalAndA84ByteReplyAreRead) {
    {
        tracker_fixture f([](const std::string&) {
            return scripted_http_server::reply{http_reply("d14:failure reason12:unregisterede")};
        });
        f.mgr->InitTrackers();
        // A refusal still clears the pending started flag, yet posts no peers.
        ASSERT_TRUE(f.RunUntil([&] { return f.Tracker().m_bStartedPending == 0; }));
        EXPECT_EQ(f.t.tracker_posts, 0);
        EXPECT_NE(f.t.Log().find("被服务器拒绝 :unregistered"), std::string::npos);
    }
    // Exactly 84 bytes: a normal reply, decoded like any other.
    std::string body = "d8:intervali1800e5:peers" + bstr(compact_peers(1)) + "10:tracker id";
    // The prefix is 24 + 8 + 13 = 45 bytes, so pad = 84 - 45 - 1 - 3 = 35, and "35:" plus 35 bytes
    // plus the closing "e" brings it to exactly 84.
    const size_t pad = 84 - body.size() - 1 - 3;  // "<n>:" + text + "e"
    body += bstr(std::string(pad, 'z')) + "e";
    ASSERT_EQ(body.size(), 84u);
    tracker_fixture f([&](const std::string&) { return scripted_http_server::reply{http_reply(body)}; });
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return f.t.tracker_posts == 1; }));
    EXPECT_EQ(f.Peers().size(), 1u);
    // The tracker id is kept as a wide string of the same 35 characters.
    EXPECT_EQ(f.Tracker().m_strTrackerId, std::wstring(pad, L'z'));
}

// The same bencoded body is sent compressed each way; the Content-Encoding header alone picks how
// it is inflated.
TEST(Tracker, GzipAndDeflateBodies) {
    const std::string body = "d5:peers" + bstr(compact_peers(3)) + "e";
    for (const bool gzip : {true, false}) {
        const std::string z = zlib_compress(body, gzip);
        tracker_fixture f([&](const std::string&) {
            return scripted_http_server::reply{
                http_reply(z, std::string("Content-Encoding: ") + (gzip ? "gzip" : "deflate") + "\r\n")};
        });
        f.mgr->InitTrackers();
        ASSERT_TRUE(f.RunUntil([&] { return f.t.tracker_posts == 1; })) << gzip;
        EXPECT_EQ(f.Peers().size(), 3u);
    }
}

TEST(Tracker, SlowSplitAndLengthlessRepliesStillSucceed) {
    struct row {
        const char* name;
        scripted_http_server::reply reply;
    };
    const std::string body = "d5:peers" + bstr(compact_peers(2)) + "e";
    const std::vector<row> rows = {
        // Slower than several whole seconds of the task thread.
        {"slow", {http_reply(body), 1500}},
        // Head and body in pieces of 7 bytes.
        {"split", {http_reply(body), 0, 7, 20}},
        // No length: the body ends with the connection.
        {"no length", {http_reply(body, "", 200, false)}},
    };
    // Each row gets a fresh fixture and server, so one reply's leftovers cannot feed the next.
    for (const auto& r : rows) {
        tracker_fixture f([&](const std::string&) { return r.reply; });
        f.mgr->InitTrackers();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A simulated second every 200 ms: the slow reply spans several of
        // the task thread's tracker steps, yet stays within the exchange's
        // 30 s.
        while (f.t.tracker_posts == 0 && std::chrono::steady_clock::now() < end) {
            f.Second();
            // With zero seconds this only re-checks for a post, taking no select step.
            f.RunUntil([&] { return f.t.tracker_posts > 0; }, 0);
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (f.t.tracker_posts == 0 && std::chrono::steady_clock::now() < next) f.t.loop->SelectStep();
        }
        EXPECT_EQ(f.t.tracker_posts, 1) << r.name;
        EXPECT_EQ(f.Peers().size(), 2u) << r.name;
    }
}

// The reply loses its last ten bytes, so it never decodes.
TEST(Tracker, TruncatedReplyIsRetriedAsStartedAfterAMinute) {
    tracker_fixture f([](const std::string&) {
        std::string full = http_reply("d5:peers" + bstr(compact_peers(5)) + "e");
        return scripted_http_server::reply{full.substr(0, full.size() - 10)};
    });
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return !f.Tracker().InExchange(); }));
    EXPECT_EQ(f.t.tracker_posts, 0);
    // A failed first announce keeps the started event pending, which the retry must resend.
    EXPECT_EQ(f.Tracker().m_bStartedPending, 1);
    // Sixty simulated seconds are not yet enough for a retry; the next one is.
    for (int i = 0; i < 60; ++i) f.Second();
    EXPECT_EQ(f.server->requests().size(), 1u);
    f.Second();
    ASSERT_TRUE(f.RunUntil([&] { return f.server->requests().size() == 2; }));
    EXPECT_NE(f.server->requests()[1].find("&event=started"), std::string::npos);
    // attempts counts both the truncated announce and its retry.
    EXPECT_EQ(f.Tracker().m_Status.attempts, 2);
}

TEST(Tracker, SilentTrackerTimesOutAndIsAskedAgain) {
    tracker_fixture f([](const std::string&) { return scripted_http_server::reply{"", 0, 0, 0, true, true}; });
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return f.server->requests().size() == 1; }));
    // After 30 simulated seconds the exchange is still open; the 31st second ends it.
    for (int i = 0; i < 30; ++i) f.Second();
    EXPECT_TRUE(f.Tracker().InExchange());
    f.Second();
    EXPECT_FALSE(f.Tracker().InExchange());
    EXPECT_NE(f.t.Log().find("exchange timed out"), std::string::npos);
    // The retry after the time-out comes within another 30 simulated seconds.
    for (int i = 0; i < 30; ++i) f.Second();
    ASSERT_TRUE(f.RunUntil([&] { return f.server->requests().size() == 2; }));
}

TEST(Tracker, UnansweredConnectTimesOutAfter15Seconds) {
    // A listener whose accept queue is full drops further connects on the
    // floor: they neither complete nor fail.
    kavo_test::loopback_listener listener(0);
    ASSERT_TRUE(listener);
    sockaddr_in a = kavo_test::loopback_address(listener.port());
    // release() hands the listening socket to the test, which closes it at the end so it stays
    // open, with its queue full, throughout.
    const int l = listener.release();
    std::vector<int> fillers;
    // Three non-blocking connects fill the listener's accept queue so the tracker's own connect
    // hangs.
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Gives the filler connects time to settle into the queue before the tracker dials.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tracker_fixture f([](const std::string&) { return scripted_http_server::reply{}; });
    // Replaces the scripted server's URL before InitTrackers, so the only tracker dials the full
    // listener.
    f.t.announce_list = {L"http://127.0.0.1:" + std::to_wstring(ntohs(a.sin_port)) + L"/announce"};
    f.mgr->InitTrackers();
    ASSERT_EQ(f.mgr->Trackers().size(), 1u);
    // No failure after 15 simulated seconds, one after 17: the connect time-out fires between
    // them.
    for (int i = 0; i < 15; ++i) f.Second();
    EXPECT_EQ(f.Tracker().m_Status.failures, 0);
    f.Second();
    f.Second();
    EXPECT_EQ(f.Tracker().m_Status.failures, 1);
    for (int fd : fillers) ::close(fd);
    ::close(l);
}

TEST(Tracker, RedirectIsFollowedAndOversizedRepliesAreRefused) {
    const std::string body = "d5:peers" + bstr(compact_peers(1)) + "e";
    scripted_http_server target([&](const std::string&) { return scripted_http_server::reply{http_reply(body)}; });
    // The redirect target keeps its own path and query, which the follow-up GET must use verbatim.
    const std::string loc = "http://127.0.0.1:" + std::to_string(target.port()) + "/elsewhere?x=1";
    tracker_fixture f([&](const std::string&) {
        return scripted_http_server::reply{http_reply("", "Location: " + loc + "\r\n", 302)};
    });
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return f.t.tracker_posts == 1; }));
    EXPECT_EQ(target.requests().at(0).rfind("GET /elsewhere?x=1 HTTP/1.1", 0), 0u);

    tracker_fixture big([](const std::string&) {
        // A declared length of 100 MiB is refused from the header alone, and the exchange ends
        // without reading the body.
        return scripted_http_server::reply{"HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\nd5:peers"};
    });
    big.mgr->InitTrackers();
    ASSERT_TRUE(big.RunUntil([&] { return big.t.Log().find("too large") != std::string::npos; }));
    EXPECT_FALSE(big.Tracker().InExchange());
}

TEST(Tracker, ARedirectLoopIsFollowedFiveTimesThenWaitsForTheInterval) {
    // Captured by reference and set after construction, since the server's port exists only once
    // it runs; the handler reads it on each request.
    uint16_t port = 0;
    tracker_fixture f([&](const std::string&) {
        return scripted_http_server::reply{
            http_reply("", "Location: http://127.0.0.1:" + std::to_string(port) + "/announce\r\n", 302)};
    });
    port = f.server->port();
    f.t.config->m_nRerequestTrackerInterval = 300;
    f.mgr = std::make_unique<CTrackerMgr>(&f.t, &f.t.data.root);
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return f.t.Log().find("too many redirects") != std::string::npos; }));
    // One real second with a predicate that never holds lets any extra redirect request arrive
    // before counting.
    f.RunUntil([] { return false; }, 1);
    // The first request plus kMaxRedirects followed redirects, then the tracker gives up.
    EXPECT_EQ(f.server->requests().size(), 1u + CHttpTracker::kMaxRedirects);
    // With the interval at 300, 290 simulated seconds bring no new request; 11 more, 301 in all,
    // do.
    for (int i = 0; i < 290; ++i) f.Second();
    EXPECT_EQ(f.server->requests().size(), 1u + CHttpTracker::kMaxRedirects);
    for (int i = 0; i < 11; ++i) f.Second();
    ASSERT_TRUE(f.RunUntil([&] { return f.server->requests().size() > 1u + CHttpTracker::kMaxRedirects; }));
}

TEST(Tracker, AHugePeerListIsBoundedFromReplyToDial) {
    // 87000 distinct 6-byte records, 522000 bytes, addressed 10.(100 + i/65536).(i/256 % 256).(i %
    // 256), all on port 7000.
    std::string many;
    for (int i = 0; i < 87000; ++i)
        many += std::string{
            10, static_cast<char>(100 + (i >> 16)), static_cast<char>(i >> 8), static_cast<char>(i), 0x1B, 0x58};
    tracker_fixture f(
        [&](const std::string&) { return scripted_http_server::reply{http_reply("d5:peers" + bstr(many) + "e")}; });
    f.mgr->InitTrackers();
    ASSERT_TRUE(f.RunUntil([&] { return f.t.tracker_posts == 1; }));
    EXPECT_NE(f.t.Log().find("87000 peers listed, 200 taken"), std::string::npos);
    auto peers = f.Peers();
    ASSERT_EQ(peers.size(), kMaxPeersPerReply);
    // What waits for the task thread is bounded too, the oldest dropped.
    for (int i = 0; i < 1500; ++i)
        f.mgr->AddPeer(L"10.9.0." + std::to_wstring(i % 250), static_cast<uint16_t>(i), nullptr, 1);
    auto kept = f.Peers();
    ASSERT_EQ(kept.size(), CTrackerMgr::kMaxKeptPeers);
    EXPECT_EQ(kept.front()->port, 500);
    // Dials go out a few at a time, the rest as attempts end.
    for (const auto& p : peers) f.t.em.start_connection(p->ip, p->port, p->peer_id, true);
    EXPECT_EQ(f.t.transport.connects, static_cast<int>(CEncrypterMgr::kMaxDialsInFlight));
    EXPECT_EQ(f.t.em.DialQueueLength(), kMaxPeersPerReply - CEncrypterMgr::kMaxDialsInFlight);
    // Each round lets dial attempts end and a simulated second pass, checking that in-flight dials
    // never exceed the cap, for at most 20 rounds.
    for (int s = 0; s < 20 && f.t.em.DialQueueLength() > 0; ++s) {
        settle(f.net, {&f.t});
        EXPECT_LE(f.t.em.ConnectingCount(), CEncrypterMgr::kMaxDialsInFlight);
        seconds(f.net, {&f.t}, 1);
    }
    settle(f.net, {&f.t});
    // In the end every one of the taken peers was dialled exactly once.
    EXPECT_EQ(f.t.transport.connects, static_cast<int>(kMaxPeersPerReply));
}

TEST(TrackerReply, ParseTable) {
    struct row {
        std::string body;
        bool compact;
        tracker_reply::result code;
        size_t peers;
    };
    const std::vector<row> rows = {
        {"d5:peers6:abcdefe", true, tracker_reply::kOk, 1},
        {"d5:peers6:abcdxy", true, tracker_reply::kIncomplete, 0},
        {"d5:peers6:abcdef", true, tracker_reply::kDecodeFailed, 0},
        {"d5:peersle", false, tracker_reply::kDecodeFailed, 0},
        {"d5:peersi3ee", true, tracker_reply::kCheckFailed, 0},
        {"d14:failure reason4:nopx", true, tracker_reply::kIncomplete, 0},
        {"d14:failure reason3:nopee", false, tracker_reply::kRefused, 0},
        {"d5:peersld2:ip3:1.23:nati1e7:peer id3:abc4:porti1eeee", false, tracker_reply::kCheckFailed, 0},
        {"d5:peersld2:ip3:1.23:nati1e7:peer id20:abcdefghijabcdefghij4:porti99999eeee", false, tracker_reply::kOk, 0},
        {"e", true, tracker_reply::kDecodeFailed, 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto r = parse_tracker_reply(rows[i].body, L"", rows[i].compact, nullptr);
        EXPECT_EQ(r.code, rows[i].code) << i;
        EXPECT_EQ(r.peers.size(), rows[i].peers) << i;
    }
    // A gzip label on plain text fails to inflate rather than being read as is.
    EXPECT_EQ(parse_tracker_reply("not gzip", L"gzip", true, nullptr).code, tracker_reply::kInflateFailed);
    // One byte over kMaxTrackerBody is refused before its content is looked at.
    EXPECT_EQ(parse_tracker_reply(std::string(kMaxTrackerBody + 1, 'e'), L"", true, nullptr).code,
              tracker_reply::kTooLarge);
}

}  // namespace
