#pragma once
// The socket base of every peer connection: a thin object around one
// transport connection. The transport's callbacks reach it through the
// bridge functions below, which the engine registers with the transport.
//
// Lifetime. The transport reports on its own threads and reads a
// connection's user data without any lock of ours, so a socket may be in
// a report while its owner wants it gone. Every socket therefore has a key
// (never reused in the process) that the transport carries as user data;
// the bridge looks the key up and pins the socket for the length of the
// report (one atomic step each way, no lock: a report runs per datagram). An owner lets a socket go with
// CAsyncSocketEx::Destroy: from then on no report reaches it, and it is deleted at once when none is under way, or by
// the last such report when it returns. An owner whose sockets reach back into it waits with WaitDestroyed (holding no
// lock a report takes) before it goes itself.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/peer/peer_transport.h"

class CAsyncSocketEx {
public:
    // `owner` groups the socket for WaitDestroyed (may be null).
    explicit CAsyncSocketEx(peer_transport* transport, const void* owner = nullptr);
    // Closes the transport connection when one is held. Direct deletion is
    // for sockets no transport thread reports to (tests on one thread);
    // everything else goes through Destroy.
    virtual ~CAsyncSocketEx();
    CAsyncSocketEx(const CAsyncSocketEx&) = delete;
    CAsyncSocketEx& operator=(const CAsyncSocketEx&) = delete;

    // Withdraws `socket` from the transport's reports and deletes it as
    // soon as no report runs on it (possibly on the reporting thread, after
    // this returned). Null is ignored.
    static void Destroy(CAsyncSocketEx* socket);
    // Returns once every socket of `owner` given to Destroy is deleted.
    static void WaitDestroyed(const void* owner);

    // What the transport is given as user data for this socket.
    void* UserKey() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(m_nKey)); }
    uint64_t Key() const { return m_nKey; }

    // Closes the transport connection; the transport reports the close
    // (OnClose(8)) before this returns.
    virtual void Close();
    // False when not attached or when the transport did not queue it.
    virtual bool Connect(const char* peer_id, const char* ip, uint16_t port, int32_t task_id);
    // The transport pushes data: nothing to pull.
    virtual int Receive(void* buffer, int length, int flags);
    virtual int Send(const void* data, int length);

    virtual void OnClose(int /*event*/) {}
    virtual void OnConnect(int /*code*/) {}
    virtual void OnReceive(int /*flags*/) {}
    virtual void OnReceiveData(const uint8_t* /*data*/, int /*length*/, int /*error*/) {}
    virtual void OnSend(int /*error*/) {}

    void SetAttached(bool attached) { m_bAttached = attached; }
    bool IsAttached() const { return m_bAttached; }
    // Set by the owner, or by the connect report on the transport's thread.
    void SetHandle(nat_handle h) { m_hConn = h; }
    nat_handle Handle() const { return m_hConn; }
    peer_transport* Transport() const { return m_pTransport; }

protected:
    std::atomic<bool> m_bAttached{false};
    std::atomic<nat_handle> m_hConn{nullptr};
    peer_transport* m_pTransport;

private:
    const uint64_t m_nKey;
};

// Deletes through CAsyncSocketEx::Destroy, for owning smart pointers.
struct socket_deleter {
    void operator()(CAsyncSocketEx* s) const { CAsyncSocketEx::Destroy(s); }
};
template <class T>
using socket_ptr = std::unique_ptr<T, socket_deleter>;

// The bridge from the transport's callbacks to the socket whose key is the
// connection's user data. A key of no live socket (null, or a socket given
// to Destroy) reaches nothing.
namespace socket_bridge {
// Stores the handle into the socket and reports the result; false when no
// socket took it (the caller then closes and releases the connection).
bool on_connect(nat_handle h, int code, void* user);
void on_data(nat_handle h, const uint8_t* data, int length, void* user);
void on_sent(nat_handle h, void* user);
void on_event(nat_handle h, int event, void* user);
}  // namespace socket_bridge
