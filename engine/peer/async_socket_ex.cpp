#include "engine/peer/async_socket_ex.h"

CAsyncSocketEx::~CAsyncSocketEx()
{
    if (m_bAttached && m_hConn && m_pTransport) m_pTransport->Close(m_hConn);
    if (m_bConnectPending && m_pTransport) m_pTransport->Forget(this);
}

void CAsyncSocketEx::Close()
{
    if (m_bAttached && m_hConn && m_pTransport) m_pTransport->Close(m_hConn);
}

bool CAsyncSocketEx::Connect(const char* peer_id, const char* ip, uint16_t port, int32_t task_id)
{
    if (!m_bAttached || !m_pTransport) return false;
    m_bConnectPending = m_pTransport->Connect(peer_id, ip, port, this, task_id);
    return m_bConnectPending;
}

int CAsyncSocketEx::Receive(void*, int, int) { return -1; }

int CAsyncSocketEx::Send(const void* data, int length)
{
    if (!m_bAttached || !m_hConn || !m_pTransport) return -1;
    return m_pTransport->Send(m_hConn, data, length);
}

namespace socket_bridge {

void on_connect(nat_handle h, int code, void* user)
{
    auto* s = static_cast<CAsyncSocketEx*>(user);
    if (!s) return;
    s->m_bConnectPending = false;
    s->SetHandle(h);
    s->OnConnect(code);
}

void on_data(nat_handle, const uint8_t* data, int length, void* user)
{
    if (auto* s = static_cast<CAsyncSocketEx*>(user)) s->OnReceiveData(data, length, 0);
}

void on_sent(nat_handle, void* user)
{
    if (auto* s = static_cast<CAsyncSocketEx*>(user)) s->OnSend(0);
}

void on_event(nat_handle, int event, void* user)
{
    if (auto* s = static_cast<CAsyncSocketEx*>(user)) s->OnClose(event);
}

}  // namespace socket_bridge
