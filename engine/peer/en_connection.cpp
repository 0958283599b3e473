/*
 * Reads and writes one peer connection of a task over the transport. Incoming bytes are appended
 * to a wire_reader and parsed under the task data lock. Each parsed result (a failure, the remote
 * peer id, a keep-alive or a message) is acted on, and messages and the finished handshake go to
 * the task's message listener. Outgoing messages get a length prefix in m_vSend; Try_Send pushes
 * them until the transport stops taking bytes and resumes from OnSend. A close records at most one
 * reason with the link listener, and bytes held for an unfinished message count against the task's
 * receive budget until parsed or released.
 */
#include "engine/peer/en_connection.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>

#include "engine/peer/config_ini.h"
#include "engine/peer/peer_links.h"
#include "engine/peer/peer_task_iface.h"
#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "foundation/text.h"

// With a peer id the remote handshake was already read, so the connection counts as handshaken at
// once; without one this side dialled and must still read it.
CEnConnection::CEnConnection(IPeerTask* task, mini_log* log, uint32_t max_length, const uint8_t* peer_id,
                             const uint8_t* bytes, int count, int read_state)
    : CAsyncSocketEx(&task->Transport(), task),
      m_pTask(task),
      m_pLog(log),
      m_bLocallyInitiated(peer_id == nullptr),
      m_bHandshakeComplete(peer_id != nullptr),
      m_lMaxLength(max_length),
      m_pEm(task->Links()) {
    const auto hash = task->InfoHash();
    // A dialled connection parses from kNameLength, the first handshake field; an accepted one
    // resumes at the caller's read_state, past what the handshake reader took.
    m_pReader = std::make_unique<wire_reader>(max_length, peer_id ? read_state : wire_reader::kNameLength,
                                              std::span<const uint8_t, 20>(hash), task->PieceCount());
    if (peer_id) {
        std::memcpy(m_PeerId.data(), peer_id, 20);
        // These bytes are only buffered here; the next Data_Came_In call parses them.
        if (bytes && count > 0) m_pReader->Append(bytes, static_cast<size_t>(count));
    }
}

// Only the change since the last charge is passed on: with 100 charged and 250 now buffered the
// delta is +150, and if that is refused m_nCharged stays 100. Without a link listener every charge
// succeeds.
bool CEnConnection::Charge(size_t bytes) {
    link_listener* em = m_pEm;
    if (!em) return true;
    const bool ok = em->ChargeReceive(static_cast<int64_t>(bytes) - static_cast<int64_t>(m_nCharged));
    if (ok) m_nCharged = bytes;
    return ok;
}

// m_bDeleting goes first so NoteClose and OnClose ignore reports that arrive during teardown; the
// charged bytes are then given back to the budget.
CEnConnection::~CEnConnection() {
    m_bDeleting = true;
    if (m_pEm) m_pEm->ChargeReceive(-static_cast<int64_t>(m_nCharged));
    if (m_bHandshakeComplete)
        Log(L"delete connect object: %x<", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    // The handle's user data is cleared between Close and Delete so no late transport report is
    // routed to this object.
    if (m_bAttached && m_hConn && m_pTransport) {
        nat_handle h = m_hConn;
        m_pTransport->Close(h);
        // Later reports of the transport must not reach a deleted object.
        m_pTransport->SetData(h, nullptr);
        m_pTransport->Delete(h);
        m_hConn = nullptr;
    }
}

void CEnConnection::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

void CEnConnection::SetAddressFromTransport() {
    uint32_t ip = 0;
    uint16_t port = 0;
    // A nonzero result from GetRemoteName is a failure and leaves the stored address as it was.
    if (!m_hConn || m_pTransport->GetRemoteName(m_hConn, &ip, &port) != 0) return;
    in_addr a{};
    a.s_addr = ip;
    // The IP stays in network order for comparisons with inet_pton results; only the port is
    // converted to host order.
    m_lIp = ip;
    m_strIp = to_wide(inet_ntoa(a));
    m_uPort = ntohs(port);
}

void CEnConnection::SetAddress(const std::wstring& ip, uint16_t port) {
    m_strIp = ip;
    m_uPort = port;
    in_addr a{};
    // An IP that does not parse still sets the text and port, but m_lIp keeps its previous value
    // (0 for a new object).
    if (inet_pton(AF_INET, to_ansi(ip).c_str(), &a) == 1) m_lIp = a.s_addr;
}

void CEnConnection::SendHandshake() {
    std::array<uint8_t, 20> id{};
    // The own peer id is copied under the config lock; without a config an all-zero id is sent.
    if (CConfigIni* c = m_pTask->Config()) {
        mini_lock lock(c->Lock());
        id = c->m_PeerId;
    }
    const auto hash = m_pTask->InfoHash();
    const auto h = build_handshake(hash.data(), id.data());
    // The handshake is sent directly, not through m_vSend, so it gets no length prefix.
    CAsyncSocketEx::Send(h.data(), static_cast<int>(h.size()));
}

void CEnConnection::Send_Message(const uint8_t* bytes, int count) {
    Send_Message(count, [bytes, count](uint8_t* out) {
        if (count > 0) std::memcpy(out, bytes, static_cast<size_t>(count));
        return true;
    });
}

bool CEnConnection::Send_Message(int count, const std::function<bool(uint8_t*)>& fill) {
    if (count < 0) return false;
    const size_t at = m_vSend.size();
    // A 4-byte big-endian length precedes the body: count 5 on an empty buffer gives 9 bytes, the
    // first four 00 00 00 05. Count 0 frames a bare keep-alive.
    m_vSend.resize(at + 4 + static_cast<size_t>(count));
    put_u32_be(m_vSend.data() + at, static_cast<uint32_t>(count));
    if (!fill(m_vSend.data() + at + 4)) {
        // Shrinking back to `at` drops the half-framed message and leaves earlier pending bytes
        // untouched.
        m_vSend.resize(at);
        return false;
    }
    if (!SendBufferEmpty()) Try_Send();
    return true;
}

void CEnConnection::Try_Send() {
    while (m_nSendPos < m_vSend.size()) {
        const size_t left = m_vSend.size() - m_nSendPos;
        const int n =
            CAsyncSocketEx::Send(m_vSend.data() + m_nSendPos, static_cast<int>(std::min<size_t>(left, 1u << 30)));
        if (n == 0) return;  // the transport's buffer is full: wait for OnSend
        if (n < 0) {
            Close(peer_close_errc::send_error);
            return;
        }
        // The position is clamped to what was left, so it never passes the buffer's end.
        m_nSendPos += static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(left)));
    }
    // Only a fully written buffer is reset; after a partial write the rest and its position wait
    // for the next OnSend.
    m_vSend.clear();
    m_nSendPos = 0;
}

// Sets m_bClosing without noting a reason; Close(why) notes first.
void CEnConnection::Close() {
    m_bClosing = true;
    CAsyncSocketEx::Close();
}

void CEnConnection::NoteClose(peer_close_errc why) {
    // Nothing is noted while the object is being deleted or when no link listener exists.
    if (m_bCloseNoted || m_bDeleting || !m_pEm) return;
    m_bCloseNoted = true;
    m_pEm->NoteClose(m_lIp, m_uPort, why);
}

void CEnConnection::Close(peer_close_errc why) {
    // A connection closing already (the task's stop, say) keeps its reason.
    if (!m_bClosing) NoteClose(why);
    Close();
}

void CEnConnection::Data_Came_In(const uint8_t* data, int length) {
    // All reading runs under the task data lock, the same lock the transport callbacks and the
    // encrypter manager's lists use.
    mini_lock lock(m_pTask->TaskDataLock());
    if (m_bClosing) return;
    if (data && length > 0) m_pReader->Append(data, static_cast<size_t>(length));
    // What waits for the rest of a message counts against the task's
    // receive budget; over it, this connection goes.
    struct recharge {
        CEnConnection* c;
        // Runs on every return from this method: it charges what is still buffered, or 0 once the
        // connection is closing, so a closed connection gives its share back.
        ~recharge() { c->Charge(c->m_bClosing ? 0 : c->m_pReader->Buffered()); }
    } after{this};
    // The new bytes are charged before any parsing; if the budget refuses them, nothing they
    // contain is acted on.
    if (!Charge(m_pReader->Buffered())) {
        Log(L"IP:%ls Port:%d, receive buffers of the task full, close<", m_strIp.c_str(), m_uPort);
        Close(peer_close_errc::receive_budget_full);
        return;
    }
    // A closed connection is not read further: nothing a peer sends after
    // breaking the protocol is acted on.
    while (!m_bClosing) {
        switch (m_pReader->Next()) {
            case wire_reader::kNeedMore:
                return;
            case wire_reader::kFail: {
                // A too-long message and any unrecognised failure are both closed as
                // message_too_long.
                peer_close_errc why = peer_close_errc::message_too_long;
                switch (m_pReader->Failure()) {
                    case wire_reader::kBadNameLength:
                        Log(L"IP:%ls Port:%d, Handshake Error, Protocol Name Length Different %d != %d<",
                            m_strIp.c_str(), m_uPort, static_cast<int>(m_pReader->FailValue()), kProtocolNameLength);
                        why = peer_close_errc::bad_name_length;
                        break;
                    case wire_reader::kBadName:
                        Log(L"IP:%ls Port:%d, Handshake Error, Protocol Name Different<", m_strIp.c_str(), m_uPort);
                        why = peer_close_errc::bad_name;
                        break;
                    case wire_reader::kBadInfoHash:
                        Log(L"IP:%ls Port:%d, Handshake Error, InfoHash Different<", m_strIp.c_str(), m_uPort);
                        why = peer_close_errc::bad_info_hash;
                        break;
                    case wire_reader::kTooLong:
                        Log(L"CEnConnection::Read_Len: FORMAT_ERR, %lld > %u",
                            static_cast<long long>(m_pReader->FailValue()), m_pReader->FailLimit());
                        break;
                    default:
                        break;
                }
                Log(L"CEnConnection::Data_Came_In close");
                Close(why);
                return;
            }
            case wire_reader::kGotPeerId: {
                m_PeerId = m_pReader->PeerId();
                std::array<uint8_t, 20> own{};
                if (CConfigIni* c = m_pTask->Config()) {
                    mini_lock cl(c->Lock());
                    own = c->m_PeerId;
                }
                // A tracker lists us too: a connection that reached ourselves
                // is dropped.
                if (m_PeerId == own) {
                    Log(L"IP:%ls Port:%d, connected to self, close<", m_strIp.c_str(), m_uPort);
                    Close(peer_close_errc::connected_to_self);
                    return;
                }
                // The message listener learns of the connection before m_bHandshakeComplete is
                // set.
                if (wire_listener* cm = m_pTask->Messages()) cm->Connection_Made(this);
                m_bHandshakeComplete = true;
                Log(L"connect handshake ok, %ls:%d, object:%x<<", m_strIp.c_str(), m_uPort,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
                break;
            }
            case wire_reader::kKeepAlive:
                break;
            case wire_reader::kMessage:
                if (wire_listener* cm = m_pTask->Messages()) cm->Got_Message(this, m_pReader->Body());
                break;
        }
    }
}

void CEnConnection::OnConnect(int code) {
    mini_lock lock(m_pTask->TaskDataLock());
    link_listener* em = m_pTask->Links();
    // On success the address is taken, the manager is told, then the handshake goes out; a failed
    // connect is noted as connect_failed before the report.
    if (code == kNatConnectOk) {
        SetAddressFromTransport();
        if (em) em->ConnectReport(this, true);
        SendHandshake();
    } else if (em) {
        NoteClose(peer_close_errc::connect_failed);
        em->ConnectReport(this, false);
    }
}

// Only logs: the data itself arrives through OnReceiveData.
void CEnConnection::OnReceive(int) { Log(L"OnReceive<<"); }

void CEnConnection::OnReceiveData(const uint8_t* data, int length, int error) {
    if (!m_bAttached) return;
    mini_lock lock(m_pTask->TaskDataLock());
    // A transport error closes as receive_error, and a zero or negative length as remote_closed;
    // only positive lengths reach the reader.
    if (error) {
        Log(L"IP:%ls Port:%d, Receive Error, Disconnected<<", m_strIp.c_str(), m_uPort);
        Close(peer_close_errc::receive_error);
    } else if (length <= 0) {
        Log(L"IP:%ls Port:%d, Receive Disconnected,nLen: %d<<", m_strIp.c_str(), m_uPort, length);
        Close(peer_close_errc::remote_closed);
    } else {
        Data_Came_In(data, length);
    }
}

void CEnConnection::OnSend(int error) {
    if (!m_bAttached || !m_hConn) return;
    mini_lock lock(m_pTask->TaskDataLock());
    if (error) {
        Log(L"IP:%ls Port:%d, Send Error, Disconnected<", m_strIp.c_str(), m_uPort);
        Close(peer_close_errc::send_error);
        return;
    }
    Try_Send();
    // Flushed tells the listener the send buffer has drained, only for handshaken connections that
    // are not closing.
    if (SendBufferEmpty() && m_bHandshakeComplete && !m_bClosing)
        if (wire_listener* cm = m_pTask->Messages()) cm->Flushed(this);
}

void CEnConnection::OnClose(int) {
    if (!m_bAttached) return;
    // Events 7 and 9 come on the transport's thread: the lists and the
    // encrypter manager itself are the task thread's under the data lock.
    mini_lock lock(m_pTask->TaskDataLock());
    // During deletion no listener is used, so nothing is noted or listed.
    link_listener* em = m_bDeleting ? nullptr : m_pTask->Links();
    // A close this side did not start is the peer's (or the transport's).
    if (em && !m_bClosing) NoteClose(peer_close_errc::remote_closed);
    m_bClosing = true;
    // AddClosed returns false when the connection is already on the closed list or the manager has
    // no task; that case is only logged.
    if (!em || !em->AddClosed(this))
        Log(L"IP:%ls Port:%d, if the connectionalready in deletes, skip it.", m_strIp.c_str(), m_uPort);
}
