#pragma once
// An incoming peer connection before its task is known: reads the remote
// handshake, finds the task by info hash and hands the connection to that
// task's thread, which takes it over as a CEnConnection.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/peer/async_socket_ex.h"
#include "foundation/mini_mutex.h"

class CEncrypterMgr;
class CEnConnection;
class CHandShakeSocket;
class mini_log;

// The task thread that an incoming connection is handed to.
class handshake_target {
public:
    virtual ~handshake_target() = default;
    // Posts {1888, 4, socket key} to the task thread.
    virtual void PostAccepted(CHandShakeSocket* socket) = 0;
};

// What the reader asks of the engine context.
class handshake_host {
public:
    virtual ~handshake_host() = default;
    // Hands `socket` to the task of the 40-digit lower-case info hash
    // (PostAccepted) while that task cannot leave; false when no task
    // serves the hash.
    virtual bool OfferToTask(const std::string& hex_info_hash, CHandShakeSocket* socket) = 0;
    // A task serves the hash now.
    virtual bool ServesTask(const std::string& hex_info_hash) = 0;
    // The host's task callback for an unknown info hash (may do nothing).
    virtual void UnknownTask(const uint8_t* info_hash, int length) = 0;
};

class CHandShakeSocket : public CAsyncSocketEx {
public:
    enum : int { kTakenState = 5 };
    CHandShakeSocket(handshake_host* host, mini_log* log, peer_transport* transport);
    ~CHandShakeSocket() override;

    void OnClose(int event) override;
    void OnReceive(int flags) override;
    void OnReceiveData(const uint8_t* data, int length, int error) override;

    // On the task thread for {1888, 4}, under the task data lock: the
    // connection becomes a CEnConnection of `mgr` with every byte that
    // followed the handshake; this object gives up its handle and is marked
    // finished. Lock order: task data lock, then this reader's lock.
    // The new connection, or null when none was made.
    CEnConnection* TakeOver(CEncrypterMgr& mgr);

    void SetPeerAddress(std::string ip, uint16_t port) {
        m_strIp = std::move(ip);
        m_uPort = port;
    }
    const std::string& PeerIp() const { return m_strIp; }
    // When the context parked it (seconds of the context's clock).
    void SetParked(int64_t t) { m_tParked = t; }
    int64_t Parked() const { return m_tParked; }
    // Closes the connection unless a task took it (the handshake deadline).
    void Expire();
    // Closes the connection while its handshake is still incomplete (to make
    // room for a newer one); true when it did.
    bool Evict();
    bool Finished() const { return m_bFinished.load(); }
    int ReadState() {
        mini_lock lock(m_lock);
        return m_nState;
    }
    const std::array<uint8_t, 20>& PeerId() const { return m_PeerId; }

private:
    void Fail();
    void Log(const wchar_t* format, ...);

    handshake_host* m_pHost;
    std::atomic<bool> m_bFinished{false};
    mini_log* m_pLog;
    std::string m_strIp;
    uint16_t m_uPort = 0;
    std::vector<uint8_t> m_vBuffer;
    int m_nState = 0;
    std::string m_strHash;  // hex info hash of the remote handshake
    std::array<uint8_t, 20> m_PeerId{};
    void* m_pTaken = nullptr;  // key of the connection that took over
    int64_t m_tParked = 0;
    mini_mutex m_lock;  // the buffer and state: the transport adds, the task thread takes
};
