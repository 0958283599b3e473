#include "engine/peer/handshake_socket.h"

#include <cstdarg>
#include <cstring>

#include "engine/peer/en_connection.h"
#include "engine/peer/encrypter_mgr.h"
#include "engine/peer/peer_wire.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"

namespace {
// Bytes a peer may send behind its handshake before the task takes the
// connection over.
constexpr size_t kMaxEarlyBytes = 1 << 20;
}  // namespace

CHandShakeSocket::CHandShakeSocket(handshake_host* host, mini_log* log, peer_transport* transport)
    : CAsyncSocketEx(transport, host), m_pHost(host), m_pLog(log) {
    Log(L"create shake object: %x<", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

CHandShakeSocket::~CHandShakeSocket() {
    Log(L"delete shake object: %x<", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    if (m_hConn && m_pTransport) {
        m_pTransport->SetData(m_hConn, nullptr);
        m_pTransport->Close(m_hConn);
        m_pTransport->Delete(m_hConn);
        m_hConn = nullptr;
    }
}

void CHandShakeSocket::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

void CHandShakeSocket::Fail() {
    m_bFinished = true;
    Close();
}

void CHandShakeSocket::Expire() {
    {
        mini_lock lock(m_lock);
        // Offered to a task that never took it over counts as late too.
        if (m_pTaken || m_bFinished) return;
    }
    Log(L"Handshake not finished in time: %ls:%d<", to_wide(m_strIp).c_str(), m_uPort);
    Fail();
}

bool CHandShakeSocket::Evict() {
    {
        mini_lock lock(m_lock);
        // A whole handshake is on its way to its task.
        if (m_pTaken || m_bFinished || m_nState == kTakenState) return false;
        m_bFinished = true;
    }
    Log(L"Handshake not finished, gives way to a newer one: %ls:%d<", to_wide(m_strIp).c_str(), m_uPort);
    Close();
    return true;
}

void CHandShakeSocket::OnClose(int) {
    Log(L"void CHandShakeSocket::OnClose<");
    m_bFinished = true;
}

void CHandShakeSocket::OnReceive(int) {
    Log(L"OnRecv Disconnected: %ls:%d<", to_wide(m_strIp).c_str(), m_uPort);
    Fail();
}

void CHandShakeSocket::OnReceiveData(const uint8_t* data, int length, int error) {
    void* taken = nullptr;
    {
        mini_lock lock(m_lock);
        taken = m_pTaken;
    }
    // A report that was on its way while the task took the connection over
    // belongs to the new owner. It goes there through the bridge, which
    // finds nothing when that connection is gone already, and outside this
    // reader's lock (the connection takes the task data lock, which comes
    // first).
    if (taken) {
        if (!error && length > 0) socket_bridge::on_data(m_hConn, data, length, taken);
        return;
    }
    if (m_bFinished) return;
    if (error || length <= 0) {
        Log(L"OnRecv Disconnected: %ls:%d<", to_wide(m_strIp).c_str(), m_uPort);
        Fail();
        return;
    }
    std::string offer_hash;
    {
        mini_lock lock(m_lock);
        if (m_bFinished) return;  // let go meanwhile
        // Bytes behind the handshake are kept for the task's connection.
        if (m_vBuffer.size() + static_cast<size_t>(length) > kMaxEarlyBytes) {
            Log(L"OnRecv too much data before take-over: %ls:%d<", to_wide(m_strIp).c_str(), m_uPort);
            Fail();
            return;
        }
        m_vBuffer.insert(m_vBuffer.end(), data, data + length);
        if (m_nState == kTakenState) return;
        size_t pos = 0;
        const auto take = [&](size_t n) -> const uint8_t* {
            if (m_vBuffer.size() - pos < n) return nullptr;
            const uint8_t* p = m_vBuffer.data() + pos;
            pos += n;
            return p;
        };
        // The steps restart from the front each time; bytes are consumed only
        // once the whole handshake is there.
        int state = 0;
        bool fail = false;
        while (state < kTakenState && !fail) {
            const uint8_t* p = nullptr;
            switch (state) {
                case 0:
                    if (!(p = take(1))) break;
                    if (p[0] != kProtocolNameLength) {
                        Log(L"Handshake Error, Protocol Name Length Different: %ls:%d<", to_wide(m_strIp).c_str(),
                            m_uPort);
                        fail = true;
                    }
                    break;
                case 1:
                    if (!(p = take(kProtocolNameLength))) break;
                    if (strnlen(reinterpret_cast<const char*>(p), kProtocolNameLength) != kProtocolNameLength ||
                        std::memcmp(p, kProtocolName, kProtocolNameLength) != 0) {
                        Log(L"Handshake Error, Protocol Name Different: %ls:%d<", to_wide(m_strIp).c_str(), m_uPort);
                        fail = true;
                    }
                    break;
                case 2:
                    p = take(8);
                    break;
                case 3: {
                    if (!(p = take(20))) break;
                    m_strHash = hash_to_hex(p);
                    // Asked again when the handshake is whole: the task may
                    // leave in between, and the offer is what counts.
                    if (!m_pHost || !m_pHost->ServesTask(m_strHash)) {
                        if (m_pHost) m_pHost->UnknownTask(p, 20);
                        Log(L"Handshake Error, InfoHash Not Find: %ls: %ls:%d<", to_wide(m_strHash).c_str(),
                            to_wide(m_strIp).c_str(), m_uPort);
                        fail = true;
                    }
                    break;
                }
                case 4:
                    if (!(p = take(20))) break;
                    std::memcpy(m_PeerId.data(), p, 20);
                    break;
            }
            if (!p) break;  // not enough bytes yet
            if (!fail) ++state;
        }
        if (fail) {
            m_bFinished = true;
        } else if (state == kTakenState) {
            m_vBuffer.erase(m_vBuffer.begin(), m_vBuffer.begin() + static_cast<std::ptrdiff_t>(pos));
            m_nState = kTakenState;
            offer_hash = m_strHash;
        } else {
            m_nState = state;
        }
    }
    if (m_bFinished) {
        Close();
        return;
    }
    if (offer_hash.empty()) return;
    // The task is found and posted to in one step under the registry's
    // lock, so it cannot leave between the two.
    if (m_pHost && m_pHost->OfferToTask(offer_hash, this)) {
        Log(L"handshake ok:%ls:%d<", to_wide(m_strIp).c_str(), m_uPort);
        return;
    }
    Log(L"Handshake Error, InfoHash Not Find: %ls: %ls:%d<", to_wide(offer_hash).c_str(), to_wide(m_strIp).c_str(),
        m_uPort);
    Fail();
}

CEnConnection* CHandShakeSocket::TakeOver(CEncrypterMgr& mgr) {
    mini_lock lock(m_lock);
    if (m_bFinished || !m_hConn || m_nState != kTakenState) {
        m_bFinished = true;
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    bytes.swap(m_vBuffer);
    nat_handle h = m_hConn;
    m_hConn = nullptr;
    CEnConnection* c = mgr.Connection_Made(h, m_PeerId, bytes.data(), static_cast<int>(bytes.size()), kTakenState);
    if (c) m_pTaken = c->UserKey();
    m_bFinished = true;
    return c;
}
