/*
 * Runs one thread that binds a UDP socket, starts a UPnP port mapping, resolves the server and
 * installs a server link, then loops reading datagrams until stopped. Each batch read is sorted in
 * OnReceive: server packets go to the link, and plausible peer datagrams are grouped by the task
 * id they carry and pushed to that task's task_mgr thread. Other threads share state with that
 * loop through locks: the NAT record nat_info_ under info_mutex_, the task map under task_mutex_
 * and the link under link_mutex_. Sends from any thread go through the atomic live_socket_, which
 * is set only once Bind succeeds.
 */
#include "transport/udpx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/mini_url.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "transport/log_line.h"
#include "transport/socket_error.h"
#include "transport/wire.h"

namespace {

// Shortest packet from the server that OnReceive parses; the 32-bit data length at offset 33 must
// fit in what follows this head.
constexpr int kServerHeadLen = 41;

// Puts the log in a "log" directory beside the module that holds this code, or under "." when the
// module path has no slash.
std::wstring default_log_path() {
    std::string lib = kavo::platform::module_path(reinterpret_cast<const void*>(&default_log_path));
    const size_t slash = lib.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : lib.substr(0, slash);
    return kavo::platform::from_fs_name(dir + "/log/fenwrit.log");
}

// Takes the address in network byte order, as it is stored in nat_info_ and in sockaddr_in.
std::string dotted_text(uint32_t addr) {
    char ip[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return ip;
}

}  // namespace

// These initializers read clock_, so it must stay declared before both rate counters in the class;
// each counter starts at the current second.
udpx::udpx(const char* server_host, uint16_t server_port, const char* bind_addr, uint16_t bind_port,
           const uint8_t local_id[20], udpx_options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &kavo::steady_clock()),
      pool_(options_.pool_limit),
      server_host_(server_host ? server_host : ""),
      server_port_(server_port),
      bind_port_(bind_port),
      all_down_(clock_->NowSec()),
      all_up_(clock_->NowSec()) {
    // Each factory left empty gets the real one, so a test can replace any single part, such as
    // the socket, alone.
    if (!options_.make_socket) options_.make_socket = make_udp_socket;
    if (!options_.make_server_link) options_.make_server_link = create_server_link;
    if (!options_.make_upnp) options_.make_upnp = create_upnp_worker;
    // A log path of "-" leaves log_ null; an empty path uses the module-relative default.
    if (options_.log_path != L"-") {
        log_ = std::make_unique<mini_log>(options_.log_path.empty() ? default_log_path() : options_.log_path, true);
        log_->Write(L"begin fenwrit.dll...");
    }
    std::memcpy(nat_info_ + NAT_INFO_PEER_ID, local_id, NAT_INFO_PEER_ID_LEN);
    in_addr a{};
    // A missing or unparsable bind address is stored as all ones, and Bind passes that value to
    // the socket unchanged.
    const uint32_t ip = (bind_addr && inet_pton(AF_INET, bind_addr, &a) == 1) ? a.s_addr : 0xFFFFFFFFu;
    std::memcpy(nat_info_ + NAT_INFO_LOCAL_IP, &ip, 4);
    // The port stays 0 until the bind: the configured one may be another
    // user's, and what this record names is announced to peers.
}

// Stop comes first so the receive loop is no longer pushing to tasks; records in spare_ go back to
// the pool, and live_socket_ is cleared before the socket it points to is freed.
udpx::~udpx() {
    Stop();
    // Task threads the caller left behind are stopped and released here
    // rather than leaked with their connections.
    std::map<int32_t, std::unique_ptr<task_mgr>> left;
    {
        mini_lock lock(task_mutex_);
        left.swap(tasks_);
    }
    left.clear();
    orphans_.clear();
    for (packet_record* rec : spare_) pool_.Put(rec);
    spare_.clear();
    if (upnp_) upnp_->Stop();
    upnp_.reset();
    link_.reset();
    live_socket_ = nullptr;
    socket_.reset();
}

// Shutting the socket down wakes a receive blocked in poll: the socket marks itself shut and its
// next receive returns -1.
bool udpx::Stop() {
    m_running = false;
    if (datagram_socket* s = live_socket_.load()) s->Shutdown();
    return mini_thread::Stop();
}

bool udpx::InitInstance() { return true; }

// Tries up to kBindAttempts consecutive ports from bind_port_. Port 0 asks the system for one and
// gets a single try. Example: from 65534 it tries 65534 and 65535, then the port wraps to 0, which
// is below bind_port_, so it stops with tried at 2.
int udpx::Bind() {
    auto sock = options_.make_socket();
    if (!sock) {
        bind_state_ = NAT_BIND_FAILED;
        return -1;
    }
    uint32_t ip;
    {
        mini_lock lock(info_mutex_);
        std::memcpy(&ip, nat_info_ + NAT_INFO_LOCAL_IP, 4);
    }
    // Taken only when every port tried was another's: an address that is
    // not this machine's fails on every port alike.
    bool all_taken = true;
    int tried = 0;
    for (int i = 0; i < kBindAttempts; ++i) {
        const uint16_t port = uint16_t(bind_port_ + i);
        if (bind_port_ != 0 && port < bind_port_) break;  // never wrap past 65535
        ++tried;
        if (sock->Bind(ip, port) != 0) {
            // Any failure other than address-in-use means the address itself is at fault, so the
            // state becomes NAT_BIND_FAILED rather than ports taken.
            if (last_socket_error() != kWsaEAddrInUse) all_taken = false;
            if (bind_port_ == 0) break;
            continue;
        }
        // Stored in network byte order; BoundPort converts it back.
        const uint16_t bound = htons(sock->LocalPort());
        {
            mini_lock lock(info_mutex_);
            std::memcpy(nat_info_ + NAT_INFO_LOCAL_PORT, &bound, 2);
        }
        log_line(log_.get(), L"bind %ls:%d", to_wide(dotted_text(ip)).c_str(), int(sock->LocalPort()));
        socket_ = std::move(sock);
        // Other threads see the socket only through live_socket_, which is set once socket_ owns
        // it.
        live_socket_ = socket_.get();
        bound_ = true;
        bind_state_ = NAT_BIND_OK;
        return 0;
    }
    // The exchange returns the old state, so a failure repeated each round is logged once.
    const int32_t state = all_taken ? NAT_BIND_PORTS_TAKEN : NAT_BIND_FAILED;
    // The reason once per change: the rounds go on every second.
    if (bind_state_.exchange(state) != state)
        log_line(log_.get(), L"bind %ls:%d-%d: %ls", to_wide(dotted_text(ip)).c_str(), int(bind_port_),
                 int(bind_port_) + tried - 1, all_taken ? L"every port is in use" : L"failed");
    return -1;
}

// A dotted address is returned as is. A URL is cut down to its host, and getaddrinfo is tried up
// to six times while the thread runs, keeping the first IPv4 result. If every try fails, the
// unresolved name is returned.
std::string udpx::ResolveServer() {
    in_addr a{};
    if (inet_pton(AF_INET, server_host_.c_str(), &a) == 1) return server_host_;
    std::string name = server_host_;
    mini_url url;
    if (url.Parse(to_wide(server_host_)) && !url.GetHost().empty()) name = to_ansi(url.GetHost());
    for (int i = 0; i < 6 && IsRunning(); ++i) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
            std::string out = dotted_text(sa->sin_addr.s_addr);
            freeaddrinfo(res);
            return out;
        }
    }
    return name;
}

// Bind is retried until it succeeds or the thread is stopped; only then are the default task, UPnP
// and the server link set up.
int udpx::OnThreadProc() {
    log_line(log_.get(), L"nat thread start...");
    while (IsRunning() && Bind() != 0) {
        log_line(log_.get(), L"bind error<<");
        // Sleeping in 10 ms steps lets a stop be noticed within about 10 ms of a long retry wait.
        for (int waited = 0; waited < options_.bind_retry_ms && IsRunning(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!IsRunning()) return 0;
    // The default task is created only once a socket exists, since every packet it receives comes
    // through socket_.
    CreateTaskMgr(kDefaultTask);

    log_line(log_.get(), L"init upnp.................");
    uint32_t ip;
    {
        mini_lock lock(info_mutex_);
        std::memcpy(&ip, nat_info_ + NAT_INFO_LOCAL_IP, 4);
    }
    // The same port is asked for externally as the one bound locally.
    const uint16_t port = socket_->LocalPort();
    upnp_ = options_.make_upnp(
        dotted_text(ip), port, log_.get(),
        [this](int code, uint16_t ext, const char* proto, int status) { OnUpnpResult(code, ext, proto, status); });
    if (upnp_ && upnp_->Start()) upnp_->AddMapping(port, port);

    server_host_ = ResolveServer();
    {
        // The link is built outside the lock; a factory returning null is replaced by
        // null_server_link so the loop can call link_ unchecked.
        auto link = options_.make_server_link(*this, server_host_, server_port_);
        mini_lock lock(link_mutex_);
        link_ = std::move(link);
        if (!link_) link_ = std::make_unique<null_server_link>();
    }
    log_line(log_.get(), L"nat thread start...");
    link_->SendCurrentRequest();
    // Starts the silence timer from the first request, not from construction.
    last_server_ms_ = clock_->NowMs();

    while (IsRunning()) {
        // A burst is read in one go before the link's checks run again.
        if (OnReceive(options_.receive_wait_ms)) {
            for (int i = 0; i < 64 && IsRunning() && OnReceive(0); ++i) {
            }
        }
        link_->CheckTimeOUt();
        // Without a well-formed server packet for kServerSilenceMs, the link is told once and the
        // timer restarts, so this fires at most once per period.
        if (clock_->NowMs() - last_server_ms_.load() > kServerSilenceMs) {
            debug_trace(L"server timeout...");
            link_->OnServerTimeout();
            last_server_ms_ = clock_->NowMs();
        }
        link_->KeepAlive();
    }
    log_line(log_.get(), L"end Thread....");
    return 0;
}

// Records in spare_ must go back to the pool before the default task is deleted and the link
// dropped.
int udpx::ExitInstance() {
    if (socket_) socket_->Shutdown();
    for (packet_record* rec : spare_) pool_.Put(rec);
    spare_.clear();
    DeleteTaskMgr(kDefaultTask);
    if (upnp_) upnp_->Stop();
    {
        mini_lock lock(link_mutex_);
        link_.reset();
    }
    log_line(log_.get(), L"end....<<");
    return 0;
}

// Keeps up to kReceiveBatch pool records in spare_ between calls; each slot reads straight into a
// record's buffer. Returns true when at least one datagram was read.
bool udpx::OnReceive(int wait_ms) {
    // Records for a whole batch, kept between calls.
    if (spare_.size() < size_t(kReceiveBatch)) {
        packet_record* more[kReceiveBatch];
        const size_t got = pool_.GetMany(more, size_t(kReceiveBatch) - spare_.size());
        spare_.insert(spare_.end(), more, more + got);
    }
    // With the pool empty, nothing is read for 1 ms, so datagrams wait in the socket's buffer
    // until tasks return records.
    if (spare_.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    datagram_in slots[kReceiveBatch];
    const int want = int(spare_.size());
    for (int i = 0; i < want; ++i) slots[i] = {spare_[size_t(i)]->data, spare_[size_t(i)]->cap, 0, {}};
    // 0 means the wait ran out, and a negative value an error; the 10 ms sleep after an error
    // keeps a failing socket from spinning.
    const int got = socket_->RecvBatch(slots, want, wait_ms);
    if (got == 0) return false;
    if (got < 0) {
        if (IsRunning()) {
            log_line(log_.get(), L"recvfrom error, code: %d", int(last_socket_error()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The records read leave the spare stack from its end; slot i used
    // spare_[i].
    std::vector<packet_record*> recs(spare_.begin(), spare_.begin() + got);
    // The first got records were filled; the rest stay in spare_ for the next call.
    spare_.erase(spare_.begin(), spare_.begin() + got);
    // Packets for the task threads, grouped by task and handed over after.
    std::vector<std::pair<int32_t, std::vector<packet_record*>>> by_task;
    for (int i = 0; i < got; ++i) {
        packet_record* rec = recs[size_t(i)];
        const int n = slots[i].len;
        rec->from = slots[i].from;
        // The reported length can exceed the bytes copied into the buffer, so a length above cap
        // marks a cut-off datagram.
        if (n > rec->cap) {
            // Longer than any packet of ours: cut off, so never parsed.
            pool_.Put(rec);
            continue;
        }
        rec->len = n;
        // Anything from the server's address is consumed here, whether or not it parses; its
        // record always goes back to the pool.
        if (link_->IsServerSource(rec->from)) {
            if (n >= kServerHeadLen) {
                const int32_t data_len = int32_t(wire::get32(rec->data + 33));
                // Only a packet whose declared data fits after the head counts as server contact
                // and resets the silence timer.
                if (data_len >= 0 && data_len <= n - kServerHeadLen) {
                    last_server_ms_ = clock_->NowMs();
                    link_->OnServerPacket(rec->data, n);
                }
            }
            pool_.Put(rec);
            continue;
        }
        // The log reads bytes 5 and 6 as the packet's declared length only when a full header is
        // there.
        if (!wire::plausible_peer_datagram(rec->data, n)) {
            if (n >= wire::kHeadLen)
                log_line(log_.get(), L"udx recv user data len: %d, pack_len=%d<<", n, int(wire::get16(rec->data + 5)));
            pool_.Put(rec);
            continue;
        }
        // The task id is bytes 1 to 4. Grouping keeps each task's packets in arrival order.
        const int32_t task_id = int32_t(wire::get32(rec->data + 1));
        auto group = std::find_if(by_task.begin(), by_task.end(), [&](auto& g) { return g.first == task_id; });
        if (group == by_task.end()) group = by_task.insert(by_task.end(), {task_id, {}});
        group->second.push_back(rec);
    }
    if (by_task.empty()) return true;
    int64_t down = 0;
    // The push happens under the task map's lock, so a task being deleted
    // meanwhile is never handed a packet after it is gone.
    mini_lock lock(task_mutex_);
    for (auto& [task_id, group] : by_task) {
        auto it = tasks_.find(task_id);
        // Packets for a task that does not exist are returned to the pool.
        if (it == tasks_.end()) {
            for (packet_record* rec : group) pool_.Put(rec);
            continue;
        }
        for (packet_record* rec : group)
            if (rec->data[0] == wire::CMD_UDP_DATA) down += wire::get16(rec->data + 5);
        it->second->PushPackets(group.data(), group.size());
    }
    if (down > 0) all_down_.Add(clock_->NowSec(), down);
    return true;
}

void udpx::OnServerPacket(const uint8_t* data, int len) { link_->OnServerPacket(data, len); }

// An existing id is reported as success without a second thread. If Start fails, the new object is
// destroyed and nothing is added.
bool udpx::CreateTaskMgr(int32_t task_id) {
    mini_lock lock(task_mutex_);
    if (tasks_.count(task_id)) {
        log_line(log_.get(), L"CreateTaskMgr nTaskId: %d 的线程已经存在了", int(task_id));
        return true;
    }
    auto t = std::make_unique<task_mgr>(*this, task_id);
    log_line(log_.get(), L"make new thread object, nTaskID: %d, object: %x", int(task_id),
             unsigned(reinterpret_cast<uintptr_t>(t.get())));
    if (!t->Start()) return false;
    tasks_.emplace(task_id, std::move(t));
    return true;
}

// Returns false for an unknown id. Connections the task still holds after stopping are moved to
// orphans_ and kept until destruction.
bool udpx::DeleteTaskMgr(int32_t task_id) {
    std::unique_ptr<task_mgr> t;
    {
        mini_lock lock(task_mutex_);
        auto it = tasks_.find(task_id);
        if (it == tasks_.end()) return false;
        log_line(log_.get(), L"DeleteTaskMgr, nTaskId: %d, Connect count: %d", int(task_id),
                 int(it->second->ConnCount()));
        t = std::move(it->second);
        tasks_.erase(it);
    }
    // Stopped outside the map's lock: the receive loop and the exports keep
    // working on the other tasks meanwhile.
    t->Stop();
    auto left = t->ReleaseConnections();
    if (!left.empty()) {
        mini_lock lock(orphan_mutex_);
        for (auto& c : left) orphans_.push_back(std::move(c));
    }
    t.reset();
    return true;
}

bool udpx::HasTask(int32_t task_id) {
    mini_lock lock(task_mutex_);
    return tasks_.count(task_id) != 0;
}

// Task id 0 and anything but a dotted IPv4 address are refused before a command is built. The
// command is queued under the map lock, so the task cannot be deleted in between.
bool udpx::QueueConnect(int32_t task_id, const char* remote_id, const char* ip, uint16_t port, void* user) {
    if (task_id == 0 || !ip) return false;
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) return false;
    auto cmd = std::make_unique<task_command>();
    cmd->kind = task_command::kConnect;
    cmd->task_id = task_id;
    cmd->remote_ip = ip;
    cmd->remote_port = port;
    cmd->remote_peer_id = remote_id ? std::string(remote_id) : std::string();
    cmd->user = user;
    mini_lock lock(task_mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return false;
    it->second->PushCommand(std::move(cmd));
    return true;
}

// The connection id is not checked here; the task thread decides what an unknown id means.
bool udpx::QueueDelete(int32_t task_id, uint16_t conn_id) {
    auto cmd = std::make_unique<task_command>();
    cmd->kind = task_command::kDelete;
    cmd->task_id = task_id;
    cmd->conn_id = conn_id;
    mini_lock lock(task_mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return false;
    it->second->PushCommand(std::move(cmd));
    return true;
}

// Each callback is a separate atomic, so a concurrent Callbacks may return some old and some new
// entries while this runs.
void udpx::SetCallbacks(const conn_callbacks& cb) {
    cb_connect_ = cb.connect;
    cb_accept_ = cb.accept;
    cb_data_ = cb.data;
    cb_sent_ = cb.sent;
    cb_event_ = cb.event;
}

conn_callbacks udpx::Callbacks() {
    conn_callbacks cb;
    cb.connect = cb_connect_.load();
    cb.accept = cb_accept_.load();
    cb.data = cb_data_.load();
    cb.sent = cb_sent_.load();
    cb.event = cb_event_.load();
    return cb;
}

void udpx::LocalPeerId(uint8_t out[20]) {
    mini_lock lock(info_mutex_);
    std::memcpy(out, nat_info_ + NAT_INFO_PEER_ID, NAT_INFO_PEER_ID_LEN);
}

// Upload bytes count only data packets sent successfully, minus the header.
int udpx::SendDatagram(const void* data, int len, const sockaddr_in& to) {
    datagram_socket* s = live_socket_.load();
    if (!s) {
        set_last_socket_error(kWsaENotSock);
        return -1;
    }
    const int n = s->SendTo(data, len, to);
    if (n > 0 && len > wire::kHeadLen && static_cast<const uint8_t*>(data)[0] == wire::CMD_UDP_DATA)
        all_up_.Add(clock_->NowSec(), len - wire::kHeadLen);
    return n;
}

// Returns 0 without a socket; only the first sent datagrams, the ones the socket accepted, are
// counted toward the upload rate.
int udpx::SendDatagrams(const datagram_out* d, int n) {
    datagram_socket* s = live_socket_.load();
    if (!s) {
        set_last_socket_error(kWsaENotSock);
        return 0;
    }
    const int sent = s->SendBatch(d, n);
    int64_t payload = 0;
    for (int i = 0; i < sent; ++i)
        if (d[i].len > wire::kHeadLen && static_cast<const uint8_t*>(d[i].data)[0] == wire::CMD_UDP_DATA)
            payload += d[i].len - wire::kHeadLen;
    if (payload > 0) all_up_.Add(clock_->NowSec(), payload);
    return sent;
}

int udpx::SocketHandle() {
    datagram_socket* s = live_socket_.load();
    return s ? s->Handle() : -1;
}

int udpx::RequestPeerList() {
    mini_lock lock(link_mutex_);
    if (!link_) return -1;
    link_->SendPeerListRequest();
    return 0;
}

int32_t udpx::AllDownRate() { return all_down_.Rate(clock_->NowSec()); }

int32_t udpx::AllUpRate() { return all_up_.Rate(clock_->NowSec()); }

uint16_t udpx::BoundPort() {
    mini_lock lock(info_mutex_);
    uint16_t p;
    std::memcpy(&p, nat_info_ + NAT_INFO_LOCAL_PORT, 2);
    return ntohs(p);
}

// Only code 1 with status 0 records the external port; other results are ignored silently.
void udpx::OnUpnpResult(int code, uint16_t external_port, const char*, int status) {
    if (code != 1 || status != 0) return;
    upnp_port_ = external_port;
    log_line(log_.get(), L"upnp port: %d<<", int(external_port));
}

// Copies NAT_INFO_SIZE bytes, so out must hold at least that many.
void udpx::GetNatInfo(uint8_t out[43]) {
    mini_lock lock(info_mutex_);
    std::memcpy(out, nat_info_, NAT_INFO_SIZE);
}

uint8_t udpx::NatStyle() {
    mini_lock lock(info_mutex_);
    return nat_info_[NAT_INFO_STYLE];
}

void udpx::SetNatStyle(uint8_t style) {
    mini_lock lock(info_mutex_);
    nat_info_[NAT_INFO_STYLE] = style;
}

// The address and port are stored exactly as given, with no byte-order conversion.
void udpx::SetPublicAddress(uint32_t ip, uint16_t port) {
    mini_lock lock(info_mutex_);
    std::memcpy(nat_info_ + NAT_INFO_PUBLIC_IP, &ip, 4);
    std::memcpy(nat_info_ + NAT_INFO_PUBLIC_PORT, &port, 2);
}

// The callback is loaded once, and an absent callback or empty payload is skipped; the payload
// goes out as a char pointer with no length.
void udpx::ReportPeerList(const uint8_t* payload, int len) {
    nat_peer_list_cb cb = peer_cb_.load();
    if (cb && payload && len >= 1) cb(reinterpret_cast<const char*>(payload));
}
