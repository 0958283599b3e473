#pragma once
// One peer connection of a task over the transport: the handshake, the
// message framing, the receive state machine and buffered sending.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/peer/async_socket_ex.h"
#include "engine/peer/peer_errc.h"
#include "engine/peer/peer_wire.h"

class link_listener;
class IPeerTask;
class mini_log;

class CEnConnection : public CAsyncSocketEx {
public:
    // With a peer id: a connection whose remote handshake was read by the
    // handshake reader; `bytes` followed that handshake. Without: one this
    // side opens, reading the remote handshake from state 0.
    CEnConnection(IPeerTask* task, mini_log* log, uint32_t max_length, const uint8_t* peer_id, const uint8_t* bytes,
                  int count, int read_state);
    // Logs, closes and releases the transport connection.
    ~CEnConnection() override;

    void SendHandshake();
    // Frames `count` bytes (0: keep-alive) into the send buffer and sends.
    void Send_Message(const uint8_t* bytes, int count);
    // The same for a message of `count` bytes that `fill` writes straight
    // into the send buffer; when `fill` fails nothing is framed or sent and
    // false is returned.
    bool Send_Message(int count, const std::function<bool(uint8_t*)>& fill);
    void Try_Send();
    void Data_Came_In(const uint8_t* data, int length);

    // Address from the transport, or given.
    void SetAddressFromTransport();
    void SetAddress(const std::wstring& ip, uint16_t port);

    void Close() override;
    // Closes for `why`, which the connection manager notes unless a reason
    // was noted already (the first reason is the one).
    void Close(peer_close_errc why);
    void OnClose(int event) override;
    void OnConnect(int code) override;
    void OnReceive(int flags) override;
    void OnReceiveData(const uint8_t* data, int length, int error) override;
    void OnSend(int error) override;

    const std::array<uint8_t, 20>& PeerId() const { return m_PeerId; }
    bool LocallyInitiated() const { return m_bLocallyInitiated; }
    bool HandshakeComplete() const { return m_bHandshakeComplete; }
    bool Closing() const { return m_bClosing; }
    bool SendBufferEmpty() const { return m_vSend.size() == m_nSendPos; }
    size_t SendBuffered() const { return m_vSend.size() - m_nSendPos; }
    uint32_t Ip() const { return m_lIp; }  // network order
    const std::wstring& Address() const { return m_strIp; }
    uint16_t Port() const { return m_uPort; }
    int64_t m_tConnected = 0;    // task clock when the transport connected
    uint8_t m_cConnectKind = 0;  // 2: a transport connection was requested or accepted
    uint8_t m_cOrigin = 0;       // 1: this side dialled; 2: the peer did

private:
    void Log(const wchar_t* format, ...);
    // Tells the manager why the connection ends, once: the first reason
    // found is the one.
    void NoteClose(peer_close_errc why);
    // Sets this connection's share of the task's receive budget; false
    // (nothing changed) when a rise does not fit.
    bool Charge(size_t bytes);

    IPeerTask* m_pTask;
    mini_log* m_pLog;
    std::array<uint8_t, 20> m_PeerId{};
    bool m_bLocallyInitiated;
    bool m_bHandshakeComplete;
    bool m_bClosing = false;
    bool m_bDeleting = false;
    bool m_bCloseNoted = false;
    std::unique_ptr<wire_reader> m_pReader;
    std::vector<uint8_t> m_vSend;
    size_t m_nSendPos = 0;
    uint32_t m_lMaxLength;
    link_listener* m_pEm;  // outlives its connections
    size_t m_nCharged = 0;
    uint32_t m_lIp = 0;
    std::wstring m_strIp;
    uint16_t m_uPort = 0;
};
