/*
 * Starts and stops the process-wide NAT transport and passes its callbacks on to the engine's
 * sockets. A single static adapter implements both nat_transport and peer_transport over the
 * library's nat_* functions. current_transport returns that adapter unless set_transport has
 * installed another. InitNat starts the transport and waits briefly for its first bind, Ready
 * tells whether it can still take peers, and the library's task threads are reference-counted per
 * task id. Incoming connections arrive through OnAccept, which wraps each one in a handshake
 * socket for the current incoming context.
 */
#include "engine/peer/nat_mgr.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "engine/peer/async_socket_ex.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/engine_globals.h"
#include "engine/peer/handshake_socket.h"
#include "engine/peer/nat_transport.h"
#include "foundation/mini_inifile.h"
#include "foundation/mini_log.h"
#include "foundation/netaddr.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"
#include "transport/fenwrit.h"

namespace {

// How long the start waits for the transport's first bind round; ample for a
// thread to start, and a slower one is only logged as not bound yet.
constexpr std::chrono::milliseconds kFirstBindWait{3000};

// The transport was started by InitNat and not stopped since.
std::atomic<bool> g_transport_running{false};

class fenwrit_transport;
fenwrit_transport& library();

// The transport library behind both interfaces.
class fenwrit_transport final : public nat_transport, public peer_transport {
public:
    // Initialises the library, registers the five static callbacks, then runs it. Any nonzero
    // status from init or run makes this false. The callbacks are registered before run starts the
    // library.
    bool Start(const std::string& server, uint16_t server_port, const std::string& bind_ip, uint16_t local_port,
               const uint8_t peer_id[20]) override {
        if (nat_init(server.c_str(), server_port, bind_ip.c_str(), local_port,
                     reinterpret_cast<const char*>(peer_id)) != 0)
            return false;
        nat_set_cb(on_connect, on_accept, on_data, on_sent, on_event);
        return nat_run() == 0;
    }
    void Stop() override { nat_uninit(); }
    // Polls the library's bind state every 2 ms until it settles or the limit passes. With a limit
    // of 0 it checks once and returns pending if the state has not settled.
    transport_bind AwaitBind(std::chrono::milliseconds limit) override {
        kavo::clock& clock = kavo::steady_clock();
        const int64_t end = clock.NowMs() + limit.count();
        for (;;) {
            switch (nat_get_bind_state()) {
                case NAT_BIND_OK:
                    return transport_bind::bound;
                case NAT_BIND_PORTS_TAKEN:
                    return transport_bind::ports_taken;
                case NAT_BIND_FAILED:
                    return transport_bind::failed;
                default:
                    break;
            }
            if (clock.NowMs() >= end) return transport_bind::pending;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool GetNatInfo(void* out43) override { return nat_get_nat_info(static_cast<char*>(out43)) == 0; }
    bool CreateTaskThread(uint32_t task_id) override {
        // Here the library reports success with 1, unlike the 0 checked in Start.
        return nat_create_task_thread(static_cast<int32_t>(task_id)) == 1;
    }
    void DeleteTaskThread(uint32_t task_id) override { nat_del_task_thread(static_cast<int32_t>(task_id)); }

    // peer_transport
    bool Connect(const char* peer_id, const char* ip, uint16_t port, void* user, int32_t task_id) override {
        return nat_connect(peer_id, ip, port, user, task_id);
    }
    int Send(nat_handle h, const void* data, int length) override {
        return nat_send(static_cast<nat_conn_t>(h), static_cast<const char*>(data), length, 0);
    }
    int Close(nat_handle h) override { return nat_close(static_cast<nat_conn_t>(h)); }
    int Delete(nat_handle h) override { return nat_delete(static_cast<nat_conn_t>(h)); }
    int SetData(nat_handle h, void* user) override { return nat_set_data(static_cast<nat_conn_t>(h), user); }
    int GetRemoteName(nat_handle h, uint32_t* ip, uint16_t* port) override {
        return nat_get_remote_name(static_cast<nat_conn_t>(h), ip, port);
    }
    int GetNatInfo(nat_info_record& out) override {
        return nat_get_nat_info(reinterpret_cast<char*>(out.bytes.data()));
    }
    uint16_t GetUdpUpnpPort() override { return nat_get_udp_upnp_port(); }

    // A connect whose socket was let go while it was under way answers to
    // nobody: its connection is closed and given back.
    static void on_connect(nat_conn_t c, const char*, int32_t code, void* user) {
        // socket_bridge::on_connect returning true means a socket took the result. A null
        // connection has nothing to free.
        if (socket_bridge::on_connect(c, code, user) || !c) return;
        nat_set_data(c, nullptr);
        nat_close(c);
        nat_delete(c);
    }
    static void on_data(nat_conn_t c, const char* data, int32_t len, int32_t, void* user) {
        // Data for a connection with no user pointer is logged, when a context log exists, and
        // then dropped.
        if (!user) {
            if (auto context = current_incoming())
                if (mini_log* log = context->Log()) log->Write(L"CNatMgr::OnNatReceive error, pData = 0<<");
            return;
        }
        socket_bridge::on_data(c, reinterpret_cast<const uint8_t*>(data), len, user);
    }
    static void on_sent(nat_conn_t c, int32_t, void* user) { socket_bridge::on_sent(c, user); }
    static void on_event(nat_conn_t c, int32_t event, void* user) { socket_bridge::on_event(c, event, user); }
    // Accept results go to CNatMgr, whose three-argument OnAccept uses this library adapter as the
    // transport.
    static void on_accept(nat_conn_t c, const char* remote_id, int32_t code, void*) {
        CNatMgr::OnAccept(c, remote_id, code);
    }
};

// A function-local static, built on first use and shared by every caller.
fenwrit_transport& library() {
    static fenwrit_transport t;
    return t;
}

// Null until set_transport installs a transport.
std::atomic<nat_transport*> g_transport{nullptr};

std::mutex g_threads_mutex;
std::map<uint32_t, int> g_thread_refs;  // task id -> holders

// Writes to the log of the current incoming context, and does nothing when there is no context or
// it has no log.
void context_log(const wchar_t* format, ...) {
    auto context = current_incoming();
    mini_log* log = context ? context->Log() : nullptr;
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->WriteV(format, args);
    va_end(args);
}

}  // namespace

// An installed transport replaces the library for NAT control only; peer traffic through
// library_peer_transport still goes to the library.
nat_transport& current_transport() {
    nat_transport* t = g_transport.load();
    return t ? *t : library();
}

peer_transport& library_peer_transport() { return library(); }

// Passing null sends current_transport back to the library.
void set_transport(nat_transport* transport) { g_transport = transport; }

void CNatMgr::OnAccept(void* connection, const char* remote_id, int32_t code) {
    OnAccept(connection, remote_id, code, library());
}

void CNatMgr::OnAccept(void* connection, const char* remote_id, int32_t code, peer_transport& t) {
    auto context = current_incoming();
    const std::wstring id = to_wide(remote_id ? remote_id : "");
    // Code 6 is logged as a timeout and then, like any nonzero code, logged again as a failure.
    if (code == 6) context_log(L"ID : %ls timeout, error code: %d<", id.c_str(), code);
    if (code != 0) {
        context_log(L"ID : %ls failure, error code: %d<", id.c_str(), code);
        // Nobody else will ever delete it: left, every request that never
        // completes would hold its link for good.
        if (connection) t.Delete(connection);
        return;
    }
    // With no incoming context to take the connection, it is closed and deleted at once.
    if (!context) {
        if (connection) {
            t.Close(connection);
            t.Delete(connection);
        }
        return;
    }
    // The socket is attached to the existing connection rather than opening one of its own.
    socket_ptr<CHandShakeSocket> s(new CHandShakeSocket(context.get(), context->Log(), &t));
    s->SetAttached(true);
    s->SetHandle(connection);
    // Storing the socket's user key on the connection is what lets later data and event callbacks
    // reach it.
    if (connection) t.SetData(connection, s->UserKey());
    uint32_t ip = 0;
    uint16_t port = 0;
    // The remote address arrives in network order; the port is converted with ntohs for the log
    // and the socket.
    if (connection && t.GetRemoteName(connection, &ip, &port) == 0) {
        in_addr a{};
        a.s_addr = ip;
        const std::string text = inet_ntoa(a);
        s->SetPeerAddress(text, ntohs(port));
        context_log(L"udp accept:%ls:%d<", to_wide(text).c_str(), ntohs(port));
        context->AddIncomingSocket(std::move(s));
        return;
    }
    context_log(L"OnNatAccept GetpeerName, error");
    // Clearing the user key before closing sends any later data for this connection down the
    // null-user path in on_data.
    if (connection) t.SetData(connection, nullptr);
    s->Close();
}

bool CNatMgr::InitNat(const std::string& server, int32_t server_port, int32_t local_port) {
    mini_inifile ini(program_dir() + L"config/Harnfold.ini");
    std::string bind_ip = to_ansi(ini.GetString(CConfigIni::kSection, L"BindIP", L""));
    // A BindIP entry shorter than 6 characters is replaced by the local IP. For example, "1.2.3"
    // has 5 characters and is replaced.
    if (bind_ip.size() < 6) bind_ip = to_ansi(get_local_ip());
    if (bind_ip.empty()) bind_ip = "127.0.0.1";  // no adapter with a gateway: stay on this machine
    // The buffer is 32 bytes and zeroed; Start passes the first 20 to the library.
    uint8_t peer_id[32] = {};
    {
        CConfigIni identity(L"");
        identity.LoadPeerId(peer_id);
    }
    const bool ok = current_transport().Start(server, static_cast<uint16_t>(server_port), bind_ip,
                                              static_cast<uint16_t>(local_port), peer_id);
    // Set before the bind wait, so Ready stays false when the transport did not start at all.
    g_transport_running = ok;
    engine_log_write(L"nat init, %ls:%d, %ls:%d<<", to_wide(server).c_str(), static_cast<uint16_t>(server_port),
                     to_wide(bind_ip).c_str(), static_cast<uint16_t>(local_port));
    if (!ok) {
        engine_log_write(L"nat init failed: the transport cannot run<<");
        return false;
    }
    // A transport that holds no port cannot take a peer: the host hears so
    // now, not never. It goes on trying, and peers come once a port frees.
    switch (current_transport().AwaitBind(kFirstBindWait)) {
        case transport_bind::ports_taken:
            engine_log_write(L"nat init failed: udp ports %d and the %d after it on %ls are all in use<<",
                             static_cast<uint16_t>(local_port), NAT_BIND_PORTS - 1, to_wide(bind_ip).c_str());
            return false;
        case transport_bind::failed:
            engine_log_write(L"nat init failed: cannot bind %ls:%d<<", to_wide(bind_ip).c_str(),
                             static_cast<uint16_t>(local_port));
            return false;
        // A transport still binding after 3 seconds is only logged and counted as started, and
        // Ready treats it as usable.
        case transport_bind::pending:
            engine_log_write(L"nat init: the transport has not bound yet<<");
            break;
        case transport_bind::bound:
            break;
    }
    return true;
}

void CNatMgr::UnInitNat() {
    // The flag is cleared first, so Ready turns false before the transport stops.
    g_transport_running = false;
    current_transport().Stop();
}

bool CNatMgr::Ready() {
    if (!g_transport_running) return false;
    // A zero wait makes this a single check of the bind state. Pending counts as ready because
    // binding may still finish.
    switch (current_transport().AwaitBind(std::chrono::milliseconds(0))) {
        case transport_bind::bound:
        case transport_bind::pending:
            return true;
        case transport_bind::ports_taken:
        case transport_bind::failed:
            break;
    }
    return false;
}

// The first acquirer for a task id creates the library's thread; later ones only raise the count.
// A failed create records nothing, so the next call tries again. The mutex keeps the count and the
// create together.
bool CNatMgr::AcquireTaskThread(uint32_t task_id) {
    std::lock_guard lock(g_threads_mutex);
    auto it = g_thread_refs.find(task_id);
    if (it != g_thread_refs.end()) {
        ++it->second;
        return true;
    }
    if (!current_transport().CreateTaskThread(task_id)) return false;
    g_thread_refs[task_id] = 1;
    return true;
}

// Unknown ids are ignored. The thread is deleted when the last holder releases it; after two
// acquires, the second release deletes it.
void CNatMgr::ReleaseTaskThread(uint32_t task_id) {
    std::lock_guard lock(g_threads_mutex);
    auto it = g_thread_refs.find(task_id);
    if (it == g_thread_refs.end()) return;
    if (--it->second > 0) return;
    g_thread_refs.erase(it);
    current_transport().DeleteTaskThread(task_id);
}

// Returns 0 for an id that no one holds.
int CNatMgr::TaskThreadRefs(uint32_t task_id) {
    std::lock_guard lock(g_threads_mutex);
    auto it = g_thread_refs.find(task_id);
    return it == g_thread_refs.end() ? 0 : it->second;
}

// Maps the transport's error codes 1 to 9 to text converted to the narrow encoding; any other code
// gives the unknown-error text.
std::string NatErrorText(int32_t code) {
    const wchar_t* text;
    switch (code) {
        case 1:
            text = L"建立SOCKET失败";
            break;
        case 2:
            text = L"绑定失败";
            break;
        case 3:
            text = L"设置SOCKET失败";
            break;
        case 4:
            text = L"ID在服务器上不存在";
            break;
        case 5:
            text = L"建立线程失败";
            break;
        case 6:
            text = L"连接超时间";
            break;
        case 7:
            text = L"远程主动断开连接";
            break;
        case 8:
            text = L"本地主动断开连接";
            break;
        case 9:
            text = L"保持连接超时，主动关闭";
            break;
        default:
            text = L"未知错误";
            break;
    }
    return to_ansi(text);
}
