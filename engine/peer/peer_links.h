#pragma once
// The narrow interfaces by which a peer component calls the one above it:
// a connection reports to its connection manager and message layer, and
// the download and upload sides send through their peer record and ask
// the task's rate caps. Each is implemented above and used below, so no
// component includes the header of one that includes its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/data/strong_index.h"
#include "engine/peer/peer_errc.h"

class CDownload;
class CEnConnection;

// The task's rate caps, kept by the message layer (CConnectMgr).
class rate_caps {
public:
    // Requesting pauses while the download is over its cap.
    virtual bool DownloadPaused() const = 0;
    // Sending blocks pauses while the upload is over its cap.
    virtual bool UploadPaused() const = 0;
    // Before each sent block of n bytes.
    virtual void UploadCap(int32_t n) = 0;

protected:
    ~rate_caps() = default;
};

// A peer record as its download and upload sides see it (CConnection):
// the messages they send, the hold flag, the connection under it and the
// task's caps.
class peer_link {
public:
    peer_link(CEnConnection* connection, rate_caps* caps) : m_pConnection(connection), m_pCaps(caps) {}
    virtual ~peer_link() = default;
    peer_link(const peer_link&) = delete;
    peer_link& operator=(const peer_link&) = delete;

    virtual void Send_Request(piece_index index, int32_t begin, int32_t length) = 0;
    virtual void Send_Cancel(piece_index index, int32_t begin, int32_t length) = 0;
    // A piece message whose block `read` writes into the send buffer; false
    // (nothing sent) when it cannot.
    virtual bool Send_Piece(piece_index index, int32_t begin, int32_t length,
                            const std::function<bool(uint8_t*)>& read) = 0;
    virtual void Send_Bitfield(const std::vector<bool>& have) = 0;
    // The one-byte messages 0-3.
    virtual void Send_Simple(uint8_t id) = 0;
    // The record takes its download side to own.
    virtual void Own(std::unique_ptr<CDownload> download) = 0;

    CEnConnection* m_pConnection;
    rate_caps* m_pCaps;  // null: no caps
    bool m_bHold = false;
};

// The message layer a connection reports to once its handshake is done
// (CConnectMgr).
class wire_listener {
public:
    virtual void Connection_Made(CEnConnection* c) = 0;
    virtual void Got_Message(CEnConnection* c, std::span<const uint8_t> body) = 0;
    // The send buffer drained.
    virtual void Flushed(CEnConnection* c) = 0;

protected:
    ~wire_listener() = default;
};

// The connection manager that holds a connection (CEncrypterMgr): connect
// results, closes and the receive budget.
class link_listener {
public:
    virtual void ConnectReport(CEnConnection* c, bool connected) = 0;
    // False when the connection is not (or no longer) held.
    virtual bool AddClosed(CEnConnection* c) = 0;
    // Changes the task's received-but-unread bytes by `delta`; false (and
    // nothing changed) when a rise does not fit.
    virtual bool ChargeReceive(int64_t delta) = 0;
    // Why this side closes the connection to `ip` (network order):`port`,
    // said once per connection, as it decides.
    virtual void NoteClose(uint32_t ip, uint16_t port, peer_close_errc why) = 0;

protected:
    ~link_listener() = default;
};
