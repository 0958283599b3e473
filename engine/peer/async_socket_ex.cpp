#include "engine/peer/async_socket_ex.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {

struct socket_entry {
    CAsyncSocketEx* socket;
    const void* owner;
    int pins = 0;            // reports running on the socket
    bool withdrawn = false;  // given to Destroy: no new report gets in
};

// Every socket of the process by key. Its lock is a leaf: nothing else is
// taken while it is held.
struct socket_registry {
    std::mutex mutex;
    std::condition_variable gone;
    std::unordered_map<uint64_t, socket_entry> sockets;
    uint64_t next_key = 1;
};

socket_registry& registry() {
    static auto* r = new socket_registry;  // outlives every static socket
    return *r;
}

uint64_t key_of(void* user) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)); }

uint64_t register_socket(CAsyncSocketEx* s, const void* owner) {
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    const uint64_t key = r.next_key++;
    r.sockets.emplace(key, socket_entry{s, owner});
    return key;
}

// Holds the socket of a key for the length of one report.
class pinned {
public:
    explicit pinned(void* user) : key_(key_of(user)) {
        if (!key_) return;
        socket_registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.sockets.find(key_);
        if (it == r.sockets.end() || it->second.withdrawn) return;
        ++it->second.pins;
        socket_ = it->second.socket;
    }
    ~pinned() {
        if (!socket_) return;
        CAsyncSocketEx* doomed = nullptr;
        {
            socket_registry& r = registry();
            std::lock_guard lock(r.mutex);
            socket_entry& e = r.sockets.at(key_);
            if (--e.pins == 0 && e.withdrawn) doomed = e.socket;
        }
        delete doomed;  // its owner let it go while this report ran
    }
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;
    CAsyncSocketEx* operator->() const { return socket_; }
    explicit operator bool() const { return socket_ != nullptr; }

private:
    uint64_t key_;
    CAsyncSocketEx* socket_ = nullptr;
};

}  // namespace

CAsyncSocketEx::CAsyncSocketEx(peer_transport* transport, const void* owner)
    : m_pTransport(transport), m_nKey(register_socket(this, owner)) {}

CAsyncSocketEx::~CAsyncSocketEx() {
    if (m_bAttached && m_hConn && m_pTransport) m_pTransport->Close(m_hConn);
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sockets.find(m_nKey);
    if (it != r.sockets.end()) {
        // Deleted while a report ran on it on another thread: it should
        // have gone through Destroy.
        assert(it->second.pins == 0);
        r.sockets.erase(it);
    }
    r.gone.notify_all();
}

void CAsyncSocketEx::Destroy(CAsyncSocketEx* socket) {
    if (!socket) return;
    {
        socket_registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.sockets.find(socket->m_nKey);
        if (it != r.sockets.end()) {
            it->second.withdrawn = true;
            if (it->second.pins > 0) return;  // the last report deletes it
        }
    }
    delete socket;
}

void CAsyncSocketEx::WaitDestroyed(const void* owner) {
    socket_registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.gone.wait(lock, [&] {
        for (const auto& [key, e] : r.sockets)
            if (e.owner == owner && e.withdrawn) return false;
        return true;
    });
}

void CAsyncSocketEx::Close() {
    if (m_bAttached && m_hConn && m_pTransport) m_pTransport->Close(m_hConn);
}

bool CAsyncSocketEx::Connect(const char* peer_id, const char* ip, uint16_t port, int32_t task_id) {
    if (!m_bAttached || !m_pTransport) return false;
    return m_pTransport->Connect(peer_id, ip, port, UserKey(), task_id);
}

int CAsyncSocketEx::Receive(void*, int, int) { return -1; }

int CAsyncSocketEx::Send(const void* data, int length) {
    nat_handle h = m_hConn;
    if (!m_bAttached || !h || !m_pTransport) return -1;
    return m_pTransport->Send(h, data, length);
}

namespace socket_bridge {

bool on_connect(nat_handle h, int code, void* user) {
    pinned s(user);
    if (!s) return false;
    s->SetHandle(h);
    s->OnConnect(code);
    return true;
}

void on_data(nat_handle, const uint8_t* data, int length, void* user) {
    if (pinned s(user); s) s->OnReceiveData(data, length, 0);
}

void on_sent(nat_handle, void* user) {
    if (pinned s(user); s) s->OnSend(0);
}

void on_event(nat_handle, int event, void* user) {
    if (pinned s(user); s) s->OnClose(event);
}

}  // namespace socket_bridge
