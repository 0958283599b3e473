/*
 * Keeps a task's peer connections on three lists (connecting, connected and closed) and moves each
 * one between them as the transport reports. start_connection dials a peer, or queues the dial
 * when too many are already in flight, and Connection_Made adopts an incoming connection.
 * ConnectReport and AddClosed move connections on, and SweepStep on the task thread times out slow
 * handshakes, destroys closed connections and releases queued dials. The manager also holds the
 * task-wide receive budget that connections charge against, and a bounded record of why
 * connections closed. Setup must come first; the list-changing methods return at once while no
 * task is set.
 */
#include "engine/peer/encrypter_mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/download.h"
#include "engine/peer/en_connection.h"
#include "engine/peer/peer_task_iface.h"
#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "foundation/text.h"
#include "platform/net/interfaces.h"
#include "platform/time/clock.h"

namespace {
// An all-zero id marks a peer known only by address, as from compact tracker replies.
bool all_zero(const std::array<uint8_t, 20>& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}
}  // namespace

CEncrypterMgr::CEncrypterMgr(mini_log* log, int32_t max_connections)
    : m_pLog(log), m_nMaxConnections(max_connections) {}

CEncrypterMgr::~CEncrypterMgr() {
    std::vector<CEnConnection*> all;
    if (m_pTask) {
        mini_lock lock(m_pTask->TaskDataLock());
        // A connection may sit on the closed list and another list at once, so closed ones are
        // added only when not already collected.
        all = m_vConnections;
        all.insert(all.end(), m_vConnecting.begin(), m_vConnecting.end());
        for (CEnConnection* c : m_vClosed)
            if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
        m_vConnections.clear();
        m_vConnecting.clear();
        m_vClosed.clear();
    }
    // The closes report back into AddClosed, which finds nothing to add to
    // once the task is being torn down: the pointer is cleared first.
    const IPeerTask* owner = m_pTask;
    // With the pointer cleared, AddClosed and ConnectReport return early, so destroying the
    // connections cannot change the lists.
    m_pTask = nullptr;
    for (CEnConnection* c : all) CAsyncSocketEx::Destroy(c);
    // A connection in a transport report when it was let go reaches back
    // into the task: the task must not go before that report is over.
    if (owner) CAsyncSocketEx::WaitDestroyed(owner);
}

void CEncrypterMgr::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

void CEncrypterMgr::Setup(IPeerTask* task, int32_t transport_task_id, uint32_t max_length, int32_t keepalive_interval,
                          kavo::clock& clock) {
    m_pTask = task;
    m_pClock = &clock;
    m_nTaskId = transport_task_id;
    m_lMaxLength = max_length;
    m_nKeepaliveInterval = keepalive_interval;
    // The keep-alive timer starts now, so the first keep-alives go out one full interval after
    // Setup.
    m_tLastKeepalive = clock.NowSec();
}

void CEncrypterMgr::Start() {
    // From the interfaces, never from resolving the host's own name (which
    // may give only a loopback alias or fail).
    m_vLocalAddrs.clear();
    // Addresses are converted to network order so they compare directly with inet_pton results in
    // IsSelf.
    for (const auto& i : kavo::platform::ipv4_interfaces()) m_vLocalAddrs.push_back(htonl(i.address));
}

// A non-local address is never self. For a local one, failing NAT info or an own port of 0 count
// as self; with own port 6881, a candidate on 6882 is another engine and is not self.
bool CEncrypterMgr::IsSelf(uint32_t ip, uint16_t port) {
    if (std::find(m_vLocalAddrs.begin(), m_vLocalAddrs.end(), ip) == m_vLocalAddrs.end()) return false;
    // Another engine on this machine has our address but its own port.
    nat_info_record info;
    if (m_pTask->Transport().GetNatInfo(info) != 0) return true;
    const uint16_t own = ntohs(info.LocalPortNet());
    return own == 0 || own == port;
}

// Checks run in this order: own id, connection cap, duplicate, address validity, ban, self, then
// the dial limit. Each refusal except a duplicate is noted with its reason.
void CEncrypterMgr::start_connection(const std::wstring& ip, uint16_t port, const std::array<uint8_t, 20>& peer_id,
                                     bool dial) {
    KAVO_CHECK_OWNER(m_owner);
    if (!m_pTask) return;
    mini_lock lock(m_pTask->TaskDataLock());
    std::array<uint8_t, 20> own{};
    if (CConfigIni* c = m_pTask->Config()) {
        mini_lock cl(c->Lock());
        own = c->m_PeerId;
    }
    const std::string ansi = to_ansi(ip);
    in_addr a{};
    const bool valid = inet_pton(AF_INET, ansi.c_str(), &a) == 1;
    if (peer_id == own) {
        NoteClose(a.s_addr, port, peer_close_errc::connected_to_self);
        return;
    }
    CConnectMgr* cm = m_pTask->ConnectMgr();
    if (cm && static_cast<int64_t>(cm->ConnectionCount()) >= m_nMaxConnections) {
        Log(L"Close a connected peers, because of too may connections");
        NoteClose(a.s_addr, port, peer_close_errc::too_many_connections);
        return;
    }
    // A peer known by id is a duplicate of a connection with that id; one
    // known only by address (compact tracker replies) of a connection to
    // that address and port. Zero ids never match each other, so every new
    // address of a compact reply is dialled.
    const bool by_address = all_zero(peer_id);
    for (const auto* list : {&m_vConnections, &m_vConnecting}) {
        for (CEnConnection* c : *list) {
            // An unparsable address never matches by address, so such a peer reaches the validity
            // check below and is noted invalid_address.
            if (by_address ? (valid && c->Ip() == a.s_addr && c->Port() == port) : c->PeerId() == peer_id) return;
        }
    }
    if (!valid) {
        Log(L"start_connection error : the peer ip is invalid");
        NoteClose(0, port, peer_close_errc::invalid_address);
        return;
    }
    if (CDownloadMgr* dm = m_pTask->DownloadMgr(); dm && dm->Banned({a.s_addr, port})) {
        Log(L"%ls:%d sent bad data, not dialled<", to_wide(ansi).c_str(), port);
        NoteClose(a.s_addr, port, peer_close_errc::banned);
        return;
    }
    if (IsSelf(a.s_addr, port)) {
        Log(L"%ls connect to self, the peer is left at the server by last run", to_wide(ansi).c_str());
        NoteClose(a.s_addr, port, peer_close_errc::self_address);
        return;
    }
    if (dial && m_vConnecting.size() >= kMaxDialsInFlight) {
        // A peer already queued on the same IP text and port is not queued twice; a full queue
        // drops its oldest entry to take the new one.
        for (const auto& q : m_vDialQueue)
            if (q.port == port && q.ip == ip) return;
        if (m_vDialQueue.size() >= kMaxDialQueue) m_vDialQueue.erase(m_vDialQueue.begin());
        m_vDialQueue.push_back({ip, port, peer_id});
        return;
    }
    // Without dial the connection is only listed as connecting: no connect is issued and it stays
    // unattached.
    auto* c = new CEnConnection(m_pTask, m_pLog, m_lMaxLength, nullptr, nullptr, 0, 0);
    c->m_cOrigin = 1;
    c->SetAddress(ip, port);
    if (dial) {
        c->m_cConnectKind = 2;
        c->SetAttached(true);
        std::string id_text(reinterpret_cast<const char*>(peer_id.data()), 20);
        // The id is passed as text cut at its first zero byte, so an all-zero id becomes an empty
        // string.
        id_text.resize(strnlen(id_text.c_str(), 20));
        // Listed before the connect: a fast transport may report at once.
        m_vConnecting.push_back(c);
        if (!c->Connect(id_text.c_str(), ansi.c_str(), port, m_nTaskId)) {
            // A failed connect is unwound in reverse: unlisted, detached, destroyed, then noted as
            // dial_failed.
            std::erase(m_vConnecting, c);
            c->SetAttached(false);
            CAsyncSocketEx::Destroy(c);
            Log(L"connection is failed, id: %ls, ip: %ls:%d<", to_wide(id_text).c_str(), to_wide(ansi).c_str(), port);
            NoteClose(a.s_addr, port, peer_close_errc::dial_failed);
        }
        return;
    }
    m_vConnecting.push_back(c);
}

// Adopts an incoming connection whose handshake the handshake reader already parsed. The port from
// the transport is in network order and is converted before the ban check and the noted close.
CEnConnection* CEncrypterMgr::Connection_Made(nat_handle h, const std::array<uint8_t, 20>& peer_id,
                                              const uint8_t* bytes, int count, int read_state) {
    if (!m_pTask) return nullptr;
    mini_lock lock(m_pTask->TaskDataLock());
    peer_transport& t = m_pTask->Transport();
    std::array<uint8_t, 20> own{};
    if (CConfigIni* c = m_pTask->Config()) {
        mini_lock cl(c->Lock());
        own = c->m_PeerId;
    }
    CConnectMgr* cm = m_pTask->ConnectMgr();
    const bool full = cm && static_cast<int64_t>(cm->ConnectionCount()) >= m_nMaxConnections;
    uint32_t ip = 0;
    uint16_t port = 0;
    const bool named = t.GetRemoteName(h, &ip, &port) == 0;
    CDownloadMgr* dm = m_pTask->DownloadMgr();
    const bool banned = dm && named && dm->Banned({ip, ntohs(port)});
    if (full || banned || peer_id == own) {
        Log(full     ? L"Connection_Made Close a connected peers, because of too may connections"
            : banned ? L"Connection_Made Close, the peer sent bad data"
                     : L"Connection_Made Close, the peer is this task itself");
        NoteClose(ip, ntohs(port),
                  full     ? peer_close_errc::too_many_connections
                  : banned ? peer_close_errc::banned
                           : peer_close_errc::connected_to_self);
        // A refused handle has its user data cleared before it is closed and deleted, so no report
        // reaches a connection object; nullptr tells the caller nothing was adopted.
        t.SetData(h, nullptr);
        t.Close(h);
        t.Delete(h);
        return nullptr;
    }
    auto* c = new CEnConnection(m_pTask, m_pLog, m_lMaxLength, peer_id.data(), bytes, count, read_state);
    c->m_cConnectKind = 2;
    c->m_cOrigin = 2;
    c->SetAttached(true);
    c->SetHandle(h);
    t.SetData(h, c->UserKey());
    // Incoming connections go straight to the connected list with no connecting stage.
    m_vConnections.push_back(c);
    c->SetAddressFromTransport();
    c->SendHandshake();
    if (cm) cm->Connection_Made(c);
    // Bytes that came behind the remote handshake are read now.
    c->Data_Came_In(nullptr, 0);
    return c;
}

void CEncrypterMgr::ConnectReport(CEnConnection* c, bool connected) {
    if (!m_pTask) return;
    mini_lock lock(m_pTask->TaskDataLock());
    // Whatever the outcome, the connection leaves the connecting list.
    const bool was_connecting = std::erase(m_vConnecting, c) > 0;
    if (connected) {
        c->m_tConnected = m_pClock->NowSec();
        if (std::find(m_vConnections.begin(), m_vConnections.end(), c) == m_vConnections.end())
            m_vConnections.push_back(c);
    } else if (std::find(m_vClosed.begin(), m_vClosed.end(), c) == m_vClosed.end()) {
        // A failed connection joins the closed list once, and only if it was listed before; an
        // unknown pointer is ignored.
        if (was_connecting || std::find(m_vConnections.begin(), m_vConnections.end(), c) != m_vConnections.end())
            m_vClosed.push_back(c);
    }
}

bool CEncrypterMgr::AddClosed(CEnConnection* c) {
    if (!m_pTask) return false;
    mini_lock lock(m_pTask->TaskDataLock());
    if (std::find(m_vClosed.begin(), m_vClosed.end(), c) != m_vClosed.end()) return false;
    m_vClosed.push_back(c);
    return true;
}

// Sends a bare length prefix to every connected peer once per interval: with interval 120 and the
// last send at 1000, nothing goes at 1119, and at 1120 all are sent and the timer becomes 1120.
void CEncrypterMgr::KeepAliveStep() {
    KAVO_CHECK_OWNER(m_owner);
    if (!m_pTask) return;
    mini_lock lock(m_pTask->TaskDataLock());
    const int64_t now = m_pClock->NowSec();
    if (now - m_tLastKeepalive < m_nKeepaliveInterval) return;
    for (CEnConnection* c : std::vector<CEnConnection*>(m_vConnections)) c->Send_Message(nullptr, 0);
    m_tLastKeepalive = now;
}

void CEncrypterMgr::SweepStep() {
    KAVO_CHECK_OWNER(m_owner);
    if (!m_pTask) return;
    mini_lock lock(m_pTask->TaskDataLock());
    // A peer that connected but never sent its handshake is let go; it is
    // deleted with the closed ones of the next step.
    const int64_t now = m_pClock->NowSec();
    for (CEnConnection* c : std::vector<CEnConnection*>(m_vConnections)) {
        if (c->HandshakeComplete() || c->Closing()) continue;
        // Resetting m_tConnected to now when the clock goes back restarts that connection's
        // handshake timeout instead of leaving it waiting forever.
        if (now < c->m_tConnected) c->m_tConnected = now;  // the clock went back
        if (now - c->m_tConnected > kHandshakeTimeout) {
            Log(L"IP:%ls Port:%d, handshake not finished in time, close<", c->Address().c_str(), c->Port());
            c->Close(peer_close_errc::handshake_timeout);
        }
    }
    // Deleting a connection closes it, which reports back into AddClosed:
    // the list is taken first so that report finds it listed.
    std::vector<CEnConnection*> closed = m_vClosed;
    for (CEnConnection* c : closed) {
        // Only connections that completed the handshake are reported lost to the connect manager.
        if (c->HandshakeComplete())
            if (CConnectMgr* cm = m_pTask->ConnectMgr()) cm->Connection_Lost(c);
        std::erase(m_vConnections, c);
        std::erase(m_vConnecting, c);
        CAsyncSocketEx::Destroy(c);
    }
    m_vClosed.clear();
    // Waiting dials go out as attempts end.
    while (!m_vDialQueue.empty() && m_vConnecting.size() < kMaxDialsInFlight) {
        const queued_dial q = m_vDialQueue.front();
        m_vDialQueue.erase(m_vDialQueue.begin());
        start_connection(q.ip, q.port, q.peer_id, true);
    }
}

void CEncrypterMgr::CloseAll() {
    if (!m_pTask) return;
    mini_lock lock(m_pTask->TaskDataLock());
    // Both lists are copied first, and each connection is closed with task_closing unless it
    // already carries another reason.
    for (CEnConnection* c : std::vector<CEnConnection*>(m_vConnections)) c->Close(peer_close_errc::task_closing);
    for (CEnConnection* c : std::vector<CEnConnection*>(m_vConnecting)) c->Close(peer_close_errc::task_closing);
}

bool CEncrypterMgr::ChargeReceive(int64_t delta) {
    // Rises come under the task data lock; releases may come from a
    // connection's destructor: the count itself is atomic.
    if (delta > 0 && m_lReceiveCharged.load() + delta > m_lReceiveBudget) return false;
    m_lReceiveCharged += delta;
    return true;
}

void CEncrypterMgr::NoteClose(uint32_t ip, uint16_t port, peer_close_errc why) {
    std::lock_guard lock(m_closeLock);
    // Only the newest kCloseMemory closes are kept, while the per-reason counts keep growing.
    if (m_vCloses.size() >= kCloseMemory) m_vCloses.pop_front();
    m_vCloses.push_back({ip, port, why});
    ++m_closeCounts[why];
}

kavo::error CEncrypterMgr::LastClose(const std::wstring& ip, uint16_t port) const {
    in_addr a{};
    // An unparsable IP is searched as address 0, which matches closes noted without an address,
    // such as invalid_address.
    if (inet_pton(AF_INET, to_ansi(ip).c_str(), &a) != 1) a.s_addr = 0;
    std::lock_guard lock(m_closeLock);
    // Searched newest first, so the most recent close for that address and port wins; none gives a
    // default error.
    for (auto it = m_vCloses.rbegin(); it != m_vCloses.rend(); ++it)
        if (it->ip == a.s_addr && it->port == port) return it->why;
    return {};
}

int CEncrypterMgr::CloseCount(peer_close_errc why) const {
    std::lock_guard lock(m_closeLock);
    const auto it = m_closeCounts.find(why);
    return it == m_closeCounts.end() ? 0 : it->second;
}

size_t CEncrypterMgr::ConnectedCount() {
    // The counts and the copied list are read under the task data lock; unlike the list-changing
    // methods, these need a task set.
    mini_lock lock(m_pTask->TaskDataLock());
    return m_vConnections.size();
}
size_t CEncrypterMgr::ConnectingCount() {
    mini_lock lock(m_pTask->TaskDataLock());
    return m_vConnecting.size();
}
size_t CEncrypterMgr::ClosedCount() {
    mini_lock lock(m_pTask->TaskDataLock());
    return m_vClosed.size();
}
std::vector<CEnConnection*> CEncrypterMgr::Connections() {
    mini_lock lock(m_pTask->TaskDataLock());
    return m_vConnections;
}
