// The nat_* client exports: thin calls on the process's engine object.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "transport/fenwrit.h"
#include "transport/socket_error.h"
#include "transport/udpx.h"

namespace {

// The mutex serialises only nat_init and nat_uninit. Every other export reads g_engine atomically
// without taking it.
std::mutex g_engine_mutex;  // init and uninit take turns
std::atomic<udpx*> g_engine{nullptr};

udpx_conn* conn_of(nat_conn_t h) { return udpx_conn::FromHandle(h); }

}  // namespace

extern "C" {

// local_id, when given, is read as exactly NAT_INFO_PEER_ID_LEN bytes; when null, the id stays all
// zero. A constructor that throws gives -1 and leaves the current engine in place.
FENWRIT_API int32_t nat_init(const char* server_host, uint16_t server_port, const char* bind_addr, uint16_t bind_port,
                             const char* local_id) {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    uint8_t id[NAT_INFO_PEER_ID_LEN] = {};
    if (local_id) std::memcpy(id, local_id, sizeof id);
    udpx* engine = nullptr;
    try {
        engine = new udpx(server_host, server_port, bind_addr, bind_port, id);
    } catch (...) {
        return -1;
    }
    // The interface works on the object of the last call; an earlier one
    // is stopped and released rather than leaked.
    udpx* old = g_engine.exchange(engine);
    delete old;
    return 0;
}

// -1 when there is no engine or when Start fails.
FENWRIT_API int32_t nat_run(void) {
    udpx* e = g_engine.load();
    if (!e) return -1;
    return e->Start() ? 0 : -1;
}

FENWRIT_API int32_t nat_uninit(void) {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    udpx* e = g_engine.exchange(nullptr);
    if (e) {
        // The engine is stopped before it is deleted; with no engine this still returns 0.
        e->Stop();
        delete e;
    }
    return 0;
}

FENWRIT_API int32_t nat_set_cb(nat_connect_cb on_connect, nat_accept_cb on_accept, nat_data_cb on_data,
                               nat_sent_cb on_sent, nat_event_cb on_event) {
    udpx* e = g_engine.load();
    if (!e) return -1;
    e->SetCallbacks(conn_callbacks{on_connect, on_accept, on_data, on_sent, on_event});
    return 0;
}

FENWRIT_API int32_t nat_set_peer_cb(nat_peer_list_cb on_peer_list) {
    udpx* e = g_engine.load();
    if (!e) return -1;
    e->SetPeerListCallback(on_peer_list);
    return 0;
}

FENWRIT_API void nat_set_conn_timeout(int32_t seconds) {
    udpx* e = g_engine.load();
    // Values below 1 second are ignored without an error.
    if (e && seconds >= 1) e->SetSilenceLimit(seconds);
}

FENWRIT_API int32_t nat_get_nat_info(char* info) {
    udpx* e = g_engine.load();
    if (!e || !info) return -1;
    uint8_t out[NAT_INFO_SIZE];
    e->GetNatInfo(out);
    // The caller's buffer must hold NAT_INFO_SIZE bytes. It is zeroed first, so everything past
    // the 33 copied bytes reads as zero.
    std::memset(info, 0, NAT_INFO_SIZE);
    std::memcpy(info, out, 33);
    return 0;
}

FENWRIT_API int32_t nat_get_nat_style(int32_t any) {
    udpx* e = g_engine.load();
    // A zero any gives -1 whether or not an engine exists.
    if (any == 0 || !e) return -1;
    return e->NatStyle();
}

FENWRIT_API uint16_t nat_get_udp_upnp_port(void) {
    udpx* e = g_engine.load();
    return e ? e->UpnpPort() : 0;
}

FENWRIT_API int32_t nat_get_bind_state(void) {
    udpx* e = g_engine.load();
    return e ? e->BindState() : NAT_BIND_NONE;
}

FENWRIT_API int32_t nat_get_peer_list(void) {
    udpx* e = g_engine.load();
    if (!e) return -1;
    return e->RequestPeerList();
}

FENWRIT_API int32_t nat_get_local_id(int32_t any, char* buf, int32_t size) {
    udpx* e = g_engine.load();
    // A size of 0 succeeds and writes nothing. When size exceeds NAT_INFO_PEER_ID_LEN, the bytes
    // past the id stay zero.
    if (any == 0 || !e || !buf || size < 0) return -1;
    uint8_t id[NAT_INFO_PEER_ID_LEN];
    e->LocalPeerId(id);
    std::memset(buf, 0, size_t(size));
    std::memcpy(buf, id, std::min<size_t>(size_t(size), sizeof id));
    return 0;
}

FENWRIT_API int32_t nat_create_task_thread(int32_t task_id) {
    udpx* e = g_engine.load();
    // The task-thread calls report 1 on success and 0 on failure, unlike the 0/-1 of most exports
    // here.
    if (!e) return 0;
    return e->CreateTaskMgr(task_id) ? 1 : 0;
}

FENWRIT_API int32_t nat_del_task_thread(int32_t task_id) {
    udpx* e = g_engine.load();
    if (!e) return 0;
    return e->DeleteTaskMgr(task_id) ? 1 : 0;
}

FENWRIT_API bool nat_connect(const char* remote_id, const char* ip, uint16_t port, void* user, int32_t task_id) {
    udpx* e = g_engine.load();
    if (!e) return false;
    // Exceptions are turned into false, so none crosses the C boundary.
    try {
        return e->QueueConnect(task_id, remote_id, ip, port, user);
    } catch (...) {
        return false;
    }
}

// The flags are ignored. The connection calls convert the handle without consulting the engine.
FENWRIT_API int32_t nat_send(nat_conn_t conn, const char* data, int32_t len, int32_t /*flags*/) {
    if (!conn) return -1;
    return conn_of(conn)->Send(data, len);
}

FENWRIT_API int32_t nat_close(nat_conn_t conn) {
    if (!conn) return -1;
    conn_of(conn)->Close();
    return 0;
}

// Does nothing and always returns 1.
FENWRIT_API int32_t nat_abort(nat_conn_t /*conn*/) { return 1; }

FENWRIT_API int32_t nat_delete(nat_conn_t conn) {
    udpx* e = g_engine.load();
    if (!conn || !e) return -1;
    udpx_conn* c = conn_of(conn);
    try {
        // The deletion is queued on the connection's task, keyed by its local id. Returns 0 when
        // queued, 1 when refused, and -1 on an exception.
        return e->QueueDelete(c->TaskId(), c->LocalId()) ? 0 : 1;
    } catch (...) {
        return -1;
    }
}

FENWRIT_API int32_t nat_get_remote_id(nat_conn_t conn, char* buf, int32_t size) {
    if (!conn || !buf || size < 0) return -1;
    const std::string id = conn_of(conn)->RemotePeerId();
    std::memset(buf, 0, size_t(size));
    // Copies the fewest of size, the id's length and NAT_INFO_PEER_ID_LEN bytes; the rest of the
    // buffer stays zero.
    std::copy_n(id.data(), std::min({size_t(size), id.size(), size_t(NAT_INFO_PEER_ID_LEN)}), buf);
    return 0;
}

FENWRIT_API int32_t nat_get_remote_name(nat_conn_t conn, uint32_t* ip, uint16_t* port) {
    if (!conn) return -1;
    const sockaddr_in a = conn_of(conn)->PeerAddress();
    // Address and port are handed out in network order, as sockaddr_in holds them, and either
    // pointer may be null.
    if (ip) *ip = a.sin_addr.s_addr;
    if (port) *port = a.sin_port;
    return 0;
}

FENWRIT_API int32_t nat_get_conn_id(nat_conn_t conn) {
    if (!conn) return -1;
    return conn_of(conn)->LocalId();
}

FENWRIT_API int32_t nat_get_down_rate(nat_conn_t conn) {
    if (!conn) return -1;
    return conn_of(conn)->DownRate();
}

FENWRIT_API int32_t nat_get_up_rate(nat_conn_t conn) {
    if (!conn) return -1;
    return conn_of(conn)->UpRate();
}

FENWRIT_API int32_t nat_get_all_down_rate(void) {
    udpx* e = g_engine.load();
    return e ? e->AllDownRate() : 0;
}

FENWRIT_API int32_t nat_get_all_up_rate(void) {
    udpx* e = g_engine.load();
    return e ? e->AllUpRate() : 0;
}

FENWRIT_API int32_t nat_set_data(nat_conn_t conn, void* user) {
    if (!conn) return -1;
    conn_of(conn)->SetUserData(user);
    return 0;
}

FENWRIT_API void* nat_get_data(nat_conn_t conn) {
    if (!conn) return nullptr;
    return conn_of(conn)->UserData();
}

FENWRIT_API int32_t nat_get_state(nat_conn_t conn) {
    if (!conn) return -1;
    return conn_of(conn)->State();
}

FENWRIT_API int32_t nat_get_last_error(void) { return last_socket_error(); }

FENWRIT_API const char* nat_style_name(int32_t style) {
    static const char* const kNames[] = {"UNKOWN_NAT",          "EXT_NAT",      "FULL_CONE_NAT", "SYMMETIC_NAT",
                                         "RESTRICTED_CONE_NAT", "PORT_CONE_NAT"};
    // Any style outside 0..5 gets the first name.
    if (style < 0 || style > 5) return kNames[0];
    return kNames[style];
}

}  // extern "C"
