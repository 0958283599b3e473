// Two tasks find each other through Debian's opentracker on loopback and
// one downloads from the other; the tracker lists the announcing task
// itself, which must not be dialled.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "engine/peer/http_tracker.h"
#include "support/child_process.h"
#include "support/loopback_client.h"
#include "support/peer_task.h"
#include "support/swarm_content.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

using namespace peer_test;

namespace {

bool accepts(uint16_t port) {
    const int fd = connect_loopback(port, 1);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// One announce of a probe peer to the tracker on 127.0.0.1:`port`; the
// reply, empty when none came.
std::string announce(uint16_t port, const std::string& hex_hash, const char* event) {
    std::string query = "GET /announce?info_hash=";
    for (size_t i = 0; i + 1 < hex_hash.size(); i += 2) query += "%" + hex_hash.substr(i, 2);
    query += "&peer_id=-KV0000-test-probe-0&port=1&uploaded=0&downloaded=0&left=0&compact=1";
    if (*event) query += std::string("&event=") + event;
    query += " HTTP/1.0\r\n\r\n";
    const int fd = connect_loopback(port, 2);
    if (fd < 0) return {};
    std::string reply;
    if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// opentracker listens before it has read its whitelist and refuses the
// hash until then, and a task refused at its first announce asks again
// only minutes later. True once a probe's announce is no longer refused;
// the probe then leaves again (a stopped announce is answered whether the
// hash is listed or not, so it alone tells nothing).
bool serves(uint16_t port, const std::string& hex_hash) {
    const std::string reply = announce(port, hex_hash, "");
    if (reply.empty() || reply.find("failure reason") != std::string::npos) return false;
    announce(port, hex_hash, "stopped");
    return true;
}

// The task thread's handling of tracker peers: dial each.
void dial_tracker_peers(peer_task& t, CTrackerMgr& mgr) {
    std::vector<std::unique_ptr<CPeerInfo>> peers;
    mgr.TakePeers(peers);
    for (auto& p : peers) t.em.start_connection(p->ip, p->port, p->peer_id, p->dial);
}

TEST(OpenTracker, TasksMeetThroughTheTrackerAndTransfer) {
    content c;
    fake_network net;
    peer_task seed(net, c.torrent, c.bytes, c.files, 'S', {.ip = "127.0.0.1", .port = 7001, .seed = true});
    peer_task leech(net, c.torrent, c.bytes, c.files, 'L', {.ip = "127.0.0.1", .port = 7002});

    // Debian's build serves only whitelisted info hashes; it drops to an
    // unprivileged user and chroots into its folder, so the folder and the
    // list must be readable to that user.
    kavo_test::sandbox dir{"opentracker"};
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    kavo_test::write_file(dir / "whitelist", to_ansi(seed.data.torrent.GetHexInfoHash()) + "\n");
    std::filesystem::permissions(dir / "whitelist", std::filesystem::perms(0644));
    const uint16_t port = kavo_test::free_port(SOCK_STREAM), udp = kavo_test::free_port(SOCK_DGRAM);
    child_process tracker({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", std::to_string(port), "-P",
                           std::to_string(udp), "-d", dir.path().string(), "-u", "nobody", "-w", "whitelist"});
    const auto up_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port) && std::chrono::steady_clock::now() < up_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(accepts(port)) << "opentracker did not start";
    ASSERT_TRUE(kavo_test::wait_until(
        "opentracker to serve the whitelisted hash",
        [&] { return serves(port, to_ansi(seed.data.torrent.GetHexInfoHash())); }, std::chrono::milliseconds(20000),
        std::chrono::milliseconds(50)));

    const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/announce";
    for (peer_task* t : {&seed, &leech}) {
        t->config->m_bTrackerCompact = true;  // opentracker answers compact=0 with 400
        t->announce_list = {url};
        t->loop->SetWaitTimeout(20);
    }
    CTrackerMgr seed_trackers(&seed, &seed.data.root), leech_trackers(&leech, &leech.data.root);
    seed_trackers.InitTrackers();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seed.tracker_posts == 0 && std::chrono::steady_clock::now() < end) seed.loop->SelectStep();
    ASSERT_EQ(seed.tracker_posts, 1) << seed.Log();
    leech_trackers.InitTrackers();
    while (leech.tracker_posts == 0 && std::chrono::steady_clock::now() < end) leech.loop->SelectStep();
    ASSERT_EQ(leech.tracker_posts, 1) << leech.Log();

    std::vector<std::unique_ptr<CPeerInfo>> peers;
    leech_trackers.TakePeers(peers);
    // Both tasks are listed, the announcing one too, without ids.
    ASSERT_EQ(peers.size(), 2u);
    for (auto& p : peers) {
        EXPECT_EQ(p->ip, L"127.0.0.1");
        EXPECT_EQ(p->peer_id, (std::array<uint8_t, 20>{}));
        leech.em.start_connection(p->ip, p->port, p->peer_id, p->dial);
    }
    // Ourselves refused, the seed dialled.
    EXPECT_EQ(leech.transport.connects, 1);
    EXPECT_EQ(leech.em.CloseCount(peer_close_errc::self_address), 1);
    for (int i = 0; i < 120 && !leech.Complete(); ++i) seconds(net, {&seed, &leech}, 1);
    ASSERT_TRUE(leech.Complete());
    std::string got;
    for (const auto& f : c.files) got += kavo_test::read_file(leech.data.path_of(f.path));
    EXPECT_EQ(got, c.bytes);
    dial_tracker_peers(seed, seed_trackers);
}

}  // namespace
