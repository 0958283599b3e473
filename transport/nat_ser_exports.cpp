/*
 * Keeps the process's one rendezvous server behind a single mutex, so the exports never race on
 * creating, running or deleting it. nat_ser_init builds it with its log beside the library,
 * nat_ser_run binds and starts it, and nat_ser_uninit deletes it (the destructor stops and joins
 * its threads), after which a new init may follow.
 */
#include <mutex>
#include <new>

#include "platform/fs/fs.h"
#include "transport/nat_ser.h"

namespace {

std::mutex g_server_mutex;
nat_server* g_server = nullptr;

}  // namespace

extern "C" {

int nat_ser_init(const char* ip1, uint16_t port1, const char* ip2, uint16_t port2, const char* ip3, uint16_t port3) {
    std::lock_guard lock(g_server_mutex);
    // A second init while a server exists is refused rather than replacing it.
    if (g_server != nullptr) return -1;
    if (ip1 == nullptr || ip2 == nullptr || ip3 == nullptr) return -1;
    try {
        const std::string dir = kavo::platform::install_dir();
        const std::wstring log = kavo::platform::from_fs_name(dir + "log/natserver.log");
        g_server = new nat_server({{{ip1, port1}, {ip2, port2}, {ip3, port3}}}, log);
    } catch (...) {
        // No server exists, so the caller must not be told one does.
        g_server = nullptr;
        return -1;
    }
    return 0;
}

int nat_ser_run() {
    std::lock_guard lock(g_server_mutex);
    if (g_server == nullptr) return -1;
    return g_server->Run();
}

int nat_ser_uninit() {
    std::lock_guard lock(g_server_mutex);
    delete g_server;
    g_server = nullptr;
    return 0;
}

int nat_ser_set_cb(nat_ser_info_cb info, nat_ser_login_cb login, nat_ser_keep_cb keep) {
    std::lock_guard lock(g_server_mutex);
    if (g_server == nullptr) return -1;
    g_server->SetCallbacks(info, login, keep);
    return 0;
}

int nat_ser_get_peer_cnt() {
    std::lock_guard lock(g_server_mutex);
    if (g_server == nullptr) return -1;
    return g_server->PeerCount();
}

}  // extern "C"
