/*
 * A peer_task's members are built in declaration order, and that order carries meaning: the
 * content files are written through the written initializer before the data layer exists, and the
 * constructor body then fills in the settings and builds the managers that need the piece count.
 * An incoming link goes from the transport's on_accept to Accept, which keeps a handshake reader
 * in shakes; OfferToTask queues a matching reader in accepted, and only RunMessages hands it to
 * the encrypter manager. Nothing moves by itself: settle pumps the network and runs the message
 * queues, and seconds drives each clock and the duties.
 */
#pragma once
// A whole task's peer side on the fake transport, for tests: the data layer
// of storage_fixture on a temporary folder, a hand-driven clock, a seeded
// random source, every peer manager wired as the task root wires them, the
// incoming-connection path (handshake reader and take-over), and the
// per-second duties. Several of them on one fake_network form a swarm.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/measure.h"
#include "engine/data/piece_picker.h"
#include "engine/data/rate_measure.h"
#include "engine/peer/choker.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/connection.h"
#include "engine/peer/download.h"
#include "engine/peer/en_connection.h"
#include "engine/peer/encrypter_mgr.h"
#include "engine/peer/handshake_socket.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/upload.h"
#include "foundation/mini_async_select.h"
#include "foundation/mini_mutex.h"
#include "support/fake_transport.h"
#include "support/storage_fixture.h"

namespace peer_test {

// The 18-character prefix plus the tag twice fills exactly 20 bytes; tag 'a' ends in "peer-aa".
inline std::array<uint8_t, 20> make_id(char tag) {
    std::array<uint8_t, 20> id{};
    const std::string text = std::string("-KV0001-test-peer-") + tag + tag;
    std::copy_n(text.begin(), 20, id.begin());
    return id;
}

// A machine with a fixed adapter, clock and no randomness.
class quiet_identity : public host_identity {
public:
    std::vector<uint8_t> AdapterAddress() override { return {2, 0, 0, 0, 0, 1}; }
    void LocalTime(int& h, int& m, int& s) override { h = m = s = 0; }
    std::array<uint8_t, 16> NewGuid() override { return {}; }
};

// A handshake reader for the link `h` that `transport` accepted, knowing
// the remote address.
inline socket_ptr<CHandShakeSocket> accept_reader(handshake_host* host, mini_log* log, fake_transport& transport,
                                                  nat_handle h) {
    // The reader is attached and given the handle before SetData, so the transport's later reports
    // for h carry this reader's key; the network-order remote name is turned into dotted text and
    // a host-order port.
    socket_ptr<CHandShakeSocket> s(new CHandShakeSocket(host, log, &transport));
    s->SetAttached(true);
    s->SetHandle(h);
    transport.SetData(h, s->UserKey());
    uint32_t ip = 0;
    uint16_t port = 0;
    transport.GetRemoteName(h, &ip, &port);
    in_addr a{};
    a.s_addr = ip;
    s->SetPeerAddress(inet_ntoa(a), ntohs(port));
    return s;
}

struct task_options {
    std::string ip = "127.0.0.1";
    uint16_t port = 7000;
    bool seed = false;                   // data files written before the check
    std::vector<int32_t> have_pieces{};  // or only these pieces
    int32_t max_peers = 100;
    int32_t max_uploads = 4;
    int32_t backlog = 5;
    int32_t max_msg_length = 8388608;
    uint32_t seed_random = 1;
};

class peer_task : public IPeerTask, public handshake_host, public handshake_target {
public:
    // The written initializer runs write_content before data is built; it relies on dir being
    // declared earlier, so reordering the fields would break it.
    peer_task(fake_network& net, const std::string& torrent, const std::string& content,
              const std::vector<storage_fixture::data_file>& files, char id_tag, task_options o = {})
        : written(write_content(torrent, content, files, o)),
          config(std::make_unique<CConfigIni>(utf8_to_wide(dir / "task.ini"), identity)),
          data(dir, torrent, {.settings = config.get()}, io),
          transport(net, o.ip, o.port),
          random(o.seed_random),
          id(make_id(id_tag)),
          up(3, 1, data.root.clock),
          down(3, 1, data.root.clock),
          em(data.log.get(), o.max_peers),
          cm(data.log.get()) {
        // The settings are written onto the config before the managers below are built from it.
        CConfigIni* c = config.get();
        c->m_PeerId = id;
        c->m_nMaxUploads = o.max_uploads;
        c->m_nRequestBacklogCount = o.backlog;
        c->m_nMaxMsgLength = o.max_msg_length;
        data.check();
        const int32_t pieces = data.torrent.GetPieceCount();
        picker = std::make_unique<CPiecePicker>(config.get(), data.log.get(), pieces, random);
        data.root.picker = picker.get();
        data.root.up = &up;
        data.root.down = &down;
        // The amount left is read after data.check, so it reflects what the check found on disk.
        time_left = std::make_unique<CRateMeasure>(&data.root, data.log.get(), data.wrapper->m_lAmountLeft.load());
        data.root.time_left = time_left.get();
        // The loop reads the task's hand-driven clock, so its time advances only through the
        // clock's Advance calls, as in seconds().
        loop = std::make_unique<mini_select_loop>([this] { return data.root.clock.NowSec(); });

        dm.Setup(this, &data.root);
        choker = std::make_unique<CChoker>(this, data.root.clock, data.log.get(), o.max_uploads);
        um = std::make_unique<CUploadMgr>(this, &data.root);
        cm.Init(this, &data.root, pieces);
        em.Setup(this, 1, static_cast<uint32_t>(o.max_msg_length), c->m_nKeepaliveInterval, data.root.clock);
        em.SetLocalAddresses({transport.Ip()});
        // The lambda runs during Pump whenever another endpoint's Connect reaches this one.
        transport.on_accept = [this](nat_handle h) { Accept(h); };
    }
    // The readers are released in the body, while every other member still exists.
    ~peer_task() override { shakes.clear(); }

    // IPeerTask
    CConfigIni* Config() override { return config.get(); }
    CConnectMgr* ConnectMgr() override { return &cm; }
    CEncrypterMgr* EncrypterMgr() override { return &em; }
    CDownloadMgr* DownloadMgr() override { return &dm; }
    CUploadMgr* UploadMgr() override { return um.get(); }
    CChoker* Choker() override { return choker.get(); }
    CTrackerMgr* TrackerMgr() override { return nullptr; }
    CHttpConnectMgr* HttpConnectMgr() override { return nullptr; }
    wire_listener* Messages() override { return &cm; }
    link_listener* Links() override { return &em; }
    peer_transport& Transport() override { return transport; }
    random_source& Random() override { return random; }
    mini_mutex& TaskDataLock() override { return lock; }
    mini_select_loop* SelectLoop() override { return loop.get(); }
    std::array<uint8_t, 20> InfoHash() override {
        std::array<uint8_t, 20> h{};
        std::copy_n(data.torrent.GetInfoHash(), 20, h.begin());
        return h;
    }
    std::vector<std::wstring> AnnounceList() override { return announce_list; }
    int32_t PieceCount() override { return data.torrent.GetPieceCount(); }
    int32_t PieceLength() override { return data.torrent.GetPieceSize(); }
    void PostTrackerPeers() override { ++tracker_posts; }

    // handshake_host / handshake_target
    bool ServesTask(const std::string& hex) override { return hex == to_ansi(data.torrent.GetHexInfoHash()); }
    // A non-matching hash returns false and leaves the reader where it was; a match only queues
    // it.
    bool OfferToTask(const std::string& hex, CHandShakeSocket* s) override {
        if (!ServesTask(hex)) return false;
        PostAccepted(s);
        return true;
    }
    void UnknownTask(const uint8_t*, int) override { ++unknown_tasks; }
    void PostAccepted(CHandShakeSocket* s) override { accepted.push_back(s); }

    // The task thread's message {1888, 4}.
    void RunMessages() {
        // Readers are handed over in arrival order; accepted holds raw pointers whose readers are
        // owned by shakes.
        while (!accepted.empty()) {
            CHandShakeSocket* s = accepted.front();
            accepted.pop_front();
            s->TakeOver(em);
        }
        // A reader is dropped only once it is finished and holds no handle; any other reader stays
        // in shakes.
        std::erase_if(shakes, [](const auto& s) { return s->Finished() && !s->Handle(); });
    }

    // The per-second duties of the task thread that belong to the peer side.
    void Second() {
        // The duties run in this fixed order each second.
        em.KeepAliveStep();
        em.SweepStep();
        choker->Step();
        cm.PacingStep();
        cm.DownloadPaceStep();
        cm.IdleStep();
    }

    void Dial(const peer_task& other, bool with_id = true) {
        in_addr a{};
        a.s_addr = other.transport.Ip();
        // The network-order address is turned into dotted wide text for start_connection.
        em.start_connection(to_wide(inet_ntoa(a)), other.transport.Port(),
                            with_id ? other.id : std::array<uint8_t, 20>{}, true);
    }

    bool Complete() { return data.wrapper->m_lAmountLeft.load() == 0; }
    // An index past the end gives nullptr rather than failing.
    CConnection* Record(size_t i) { return i < cm.Connections().size() ? cm.Connections()[i].get() : nullptr; }
    std::string Log() { return kavo_test::read_file(dir / "log/task.log"); }

    kavo_test::sandbox dir{"peer"};
    storage_fixture::faulty_io io;
    bool written;
    quiet_identity identity;
    std::unique_ptr<CConfigIni> config;
    storage_fixture::task data;
    fake_transport transport;
    seeded_random random;
    std::array<uint8_t, 20> id;
    CMeasure up, down;
    std::unique_ptr<CPiecePicker> picker;
    std::unique_ptr<CRateMeasure> time_left;
    std::unique_ptr<mini_select_loop> loop;
    mini_mutex lock;
    CDownloadMgr dm;
    std::unique_ptr<CUploadMgr> um;
    std::unique_ptr<CChoker> choker;
    CEncrypterMgr em;
    CConnectMgr cm;
    std::vector<socket_ptr<CHandShakeSocket>> shakes;
    std::deque<CHandShakeSocket*> accepted;
    int tracker_posts = 0;
    std::vector<std::wstring> announce_list;
    int unknown_tasks = 0;

private:
    void Accept(nat_handle h) { shakes.push_back(accept_reader(this, data.log.get(), transport, h)); }

    // Before the data layer starts: its check reads what is on disk.
    bool write_content(const std::string& torrent, const std::string& content,
                       const std::vector<storage_fixture::data_file>& files, const task_options& o) {
        // With neither option nothing is written, and written stays false.
        if (!o.seed && o.have_pieces.empty()) return false;
        std::string bytes = content;
        if (!o.seed) {
            // Only the listed pieces hold the right bytes.
            CDecodeFile parsed;
            if (!parsed.OpenBuffer(torrent)) {
                ADD_FAILURE() << "the fixture torrent does not parse";
                return false;
            }
            const int32_t plen = parsed.GetPieceSize();
            // The buffer starts as zeros of the content's length and takes the right bytes only
            // for the listed pieces: with a piece length of 16384, piece 2 copies bytes 32768 to
            // 49151, and the last piece may be shorter.
            std::string masked(bytes.size(), '\0');
            for (int32_t p : o.have_pieces) {
                const size_t at = static_cast<size_t>(p) * static_cast<size_t>(plen);
                const size_t n = std::min(bytes.size() - at, static_cast<size_t>(plen));
                masked.replace(at, n, bytes.substr(at, n));
            }
            bytes = masked;
        }
        size_t at = 0;
        // The content is split across the files in their order, each taking as many bytes as its
        // own size.
        for (const auto& f : files) {
            kavo_test::write_file(dir / ("data/" + f.path), bytes.substr(at, f.bytes.size()));
            at += f.bytes.size();
        }
        return true;
    }
};

// Pumps the network and the tasks' message queues until nothing moves.
inline void settle(fake_network& net, const std::vector<peer_task*>& tasks, int rounds = 1000) {
    // Each round pumps every queued event, then runs each task's messages; the size of accepted is
    // added before RunMessages, so handovers count as movement.
    for (int i = 0; i < rounds; ++i) {
        size_t n = net.Pump();
        for (peer_task* t : tasks) {
            n += t->accepted.size();
            t->RunMessages();
        }
        // The loop stops after a round that moved nothing with nothing queued, or after rounds
        // rounds in any case.
        if (n == 0 && net.Pending() == 0) return;
    }
}

// Advances every task's clock one second at a time, running the duties.
inline void seconds(fake_network& net, const std::vector<peer_task*>& tasks, int count) {
    for (int i = 0; i < count; ++i) {
        for (peer_task* t : tasks) {
            // Each task's clock advances before its duties run, and settle after every second
            // delivers what those duties caused before the next second starts.
            t->data.root.clock.Advance(std::chrono::seconds(1));
            t->Second();
        }
        settle(net, tasks);
    }
}

}  // namespace peer_test
