#pragma once
// The socket base of every peer connection: a thin object around one
// transport connection. The transport's callbacks reach it through the
// bridge functions below, which the engine registers with the transport.
#include <atomic>
#include <cstdint>

#include "engine/peer/peer_transport.h"

class CAsyncSocketEx {
public:
    explicit CAsyncSocketEx(peer_transport* transport) : m_pTransport(transport) {}
    // Closes the transport connection when one is held.
    virtual ~CAsyncSocketEx();
    CAsyncSocketEx(const CAsyncSocketEx&) = delete;
    CAsyncSocketEx& operator=(const CAsyncSocketEx&) = delete;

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
    void SetHandle(nat_handle h) { m_hConn = h; }
    nat_handle Handle() const { return m_hConn; }
    peer_transport* Transport() const { return m_pTransport; }

    // A connect was queued and its answer has not come yet; the transport
    // is told when such a socket goes (set and cleared by Connect and the
    // connect bridge).
    // Set by the task thread that connects, cleared by the transport's
    // thread that reports the outcome.
    std::atomic<bool> m_bConnectPending{false};

protected:
    bool m_bAttached = false;
    nat_handle m_hConn = nullptr;
    peer_transport* m_pTransport;
};

// The bridge from the transport's callbacks to the socket named by the
// connection's user data (null user data is ignored).
namespace socket_bridge {
// Stores the handle into the socket and reports the result.
void on_connect(nat_handle h, int code, void* user);
void on_data(nat_handle h, const uint8_t* data, int length, void* user);
void on_sent(nat_handle h, void* user);
void on_event(nat_handle h, int event, void* user);
}  // namespace socket_bridge
