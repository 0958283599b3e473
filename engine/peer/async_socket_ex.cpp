#include "engine/peer/async_socket_ex.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// A socket's place in the registry. Slots are never freed, so a report
// holding a stale key still reads a valid slot; the key names the slot and
// its generation, and a slot taken again gets the next generation, so no
// key is ever reused.
struct socket_slot {
    // live (bit 0), withdrawn (bit 1: given to Destroy, no new report gets
    // in), reports running on the socket (bits 2-31), generation (32-63).
    // A report pins and unpins with one atomic step each, without a lock.
    std::atomic<uint64_t> state{0};
    std::atomic<CAsyncSocketEx*> socket{nullptr};
    std::atomic<const void*> owner{nullptr};
};

constexpr uint64_t kLive = 1;
constexpr uint64_t kWithdrawn = 2;
constexpr uint64_t kPin = 4;
constexpr uint64_t kPinMask = 0xFFFFFFFCull;

uint64_t pins_of(uint64_t state) { return (state & kPinMask) / kPin; }
uint32_t generation_of(uint64_t state) { return uint32_t(state >> 32); }

// Every socket of the process. The mutex is a leaf, taken to register and
// free slots and by WaitDestroyed, never by a report.
struct socket_registry {
    static constexpr size_t kChunk = 1024;
    static constexpr size_t kChunks = 4096;

    std::mutex mutex;
    std::condition_variable gone;
    std::atomic<socket_slot*> chunks[kChunks] = {};
    size_t used = 0;  // slots ever handed out
    std::vector<uint32_t> free_slots;

    socket_slot* Slot(uint32_t index) {
        socket_slot* chunk = chunks[index / kChunk].load(std::memory_order_acquire);
        return chunk ? chunk + index % kChunk : nullptr;
    }
};

socket_registry& registry() {
    static auto* r = new socket_registry;  // outlives every static socket
    return *r;
}

// Key: generation in the high half, slot index + 1 in the low half (so no
// key is 0, which names no socket).
uint64_t make_key(uint32_t index, uint32_t generation) { return (uint64_t(generation) << 32) | (uint64_t(index) + 1); }

// The slot a key names and the generation it expects; null for no key.
socket_slot* slot_of(uint64_t key, uint32_t* generation) {
    const uint32_t low = uint32_t(key);
    if (low == 0 || low - 1 >= socket_registry::kChunk * socket_registry::kChunks) return nullptr;
    *generation = uint32_t(key >> 32);
    return registry().Slot(low - 1);
}

uint64_t register_socket(CAsyncSocketEx* s, const void* owner) {
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    uint32_t index;
    if (!r.free_slots.empty()) {
        index = r.free_slots.back();
        r.free_slots.pop_back();
    } else {
        index = uint32_t(r.used++);
        auto& chunk = r.chunks[index / socket_registry::kChunk];
        if (!chunk.load(std::memory_order_relaxed)) chunk.store(new socket_slot[socket_registry::kChunk]);
    }
    socket_slot* slot = r.Slot(index);
    slot->socket.store(s, std::memory_order_relaxed);
    slot->owner.store(owner, std::memory_order_relaxed);
    const uint32_t generation = generation_of(slot->state.load(std::memory_order_relaxed));
    slot->state.store((uint64_t(generation) << 32) | kLive, std::memory_order_release);
    return make_key(index, generation);
}

// Holds the socket of a key for the length of one report.
class pinned {
public:
    explicit pinned(void* user) {
        uint32_t generation = 0;
        socket_slot* slot = slot_of(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)), &generation);
        if (!slot) return;
        uint64_t st = slot->state.load(std::memory_order_acquire);
        do {
            if (generation_of(st) != generation || !(st & kLive) || (st & kWithdrawn)) return;
        } while (!slot->state.compare_exchange_weak(st, st + kPin, std::memory_order_acq_rel));
        slot_ = slot;
        socket_ = slot->socket.load(std::memory_order_acquire);
    }
    ~pinned() {
        if (!slot_) return;
        const uint64_t was = slot_->state.fetch_sub(kPin, std::memory_order_acq_rel);
        // Its owner let it go while this report ran, and no other report is
        // left on it.
        if (pins_of(was) == 1 && (was & kWithdrawn)) delete socket_;
    }
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;
    CAsyncSocketEx* operator->() const { return socket_; }
    explicit operator bool() const { return socket_ != nullptr; }

private:
    socket_slot* slot_ = nullptr;
    CAsyncSocketEx* socket_ = nullptr;
};

}  // namespace

CAsyncSocketEx::CAsyncSocketEx(peer_transport* transport, const void* owner)
    : m_pTransport(transport), m_nKey(register_socket(this, owner)) {}

CAsyncSocketEx::~CAsyncSocketEx() {
    if (m_bAttached && m_hConn && m_pTransport) m_pTransport->Close(m_hConn);
    uint32_t generation = 0;
    socket_slot* slot = slot_of(m_nKey, &generation);
    socket_registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Deleted while a report ran on it on another thread: it should have
    // gone through Destroy.
    [[maybe_unused]] const uint64_t st = slot->state.load(std::memory_order_acquire);
    assert(pins_of(st) == 0);
    // The next socket in the slot gets the next generation: this key
    // reaches nothing from now on.
    slot->state.store(uint64_t(generation + 1) << 32, std::memory_order_release);
    slot->socket.store(nullptr, std::memory_order_relaxed);
    slot->owner.store(nullptr, std::memory_order_relaxed);
    r.free_slots.push_back(uint32_t(m_nKey) - 1);
    r.gone.notify_all();
}

void CAsyncSocketEx::Destroy(CAsyncSocketEx* socket) {
    if (!socket) return;
    uint32_t generation = 0;
    socket_slot* slot = slot_of(socket->m_nKey, &generation);
    const uint64_t was = slot->state.fetch_or(kWithdrawn, std::memory_order_acq_rel);
    if (pins_of(was) > 0) return;  // the last report deletes it
    delete socket;
}

void CAsyncSocketEx::WaitDestroyed(const void* owner) {
    socket_registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.gone.wait(lock, [&] {
        for (uint32_t i = 0; i < r.used; ++i) {
            const socket_slot* slot = r.Slot(i);
            const uint64_t st = slot->state.load(std::memory_order_acquire);
            if ((st & kLive) && (st & kWithdrawn) && slot->owner.load(std::memory_order_relaxed) == owner) return false;
        }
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
