/*
 * Holds one peer's record: the transport connection, its upload and download sides and 30-entry
 * rate histories. It encodes the outgoing request, cancel, piece, bitfield, have and id-only
 * messages. Sample reads the meters, records history and fills a peer_sample snapshot.
 * SampleRates, Sample, CopyHaveBits and TakeNewHave need both sides made.
 */
#include "engine/peer/connection.h"

#include "engine/data/measure.h"
#include "engine/peer/download.h"
#include "engine/peer/en_connection.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/peer_wire.h"
#include "engine/peer/upload.h"

CConnection::CConnection(IPeerTask* task, CEnConnection* connection, rate_caps* caps, mini_log* log)
    : peer_link(connection, caps), m_pLog(log), m_pTask(task) {}

CConnection::~CConnection() = default;

void CConnection::SampleRates(int32_t& down_rate, int32_t& up_rate) {
    m_pDownload->m_Measure.UpdateRate(0);
    m_pUpload->m_Measure.UpdateRate(0);
    down_rate = truncate_to_i32(m_pDownload->m_Measure.GetRate());
    up_rate = truncate_to_i32(m_pUpload->m_Measure.GetRate());
    // The index walks downward and wraps from 0 to 29, so the newest entry is at m_nHistoryIndex
    // and older ones follow at higher indices, modulo 30.
    if (--m_nHistoryIndex < 0) m_nHistoryIndex = 29;
    // The history holds whole KiB/s, so 5000 B/s is stored as 4.
    m_UpHistory[static_cast<size_t>(m_nHistoryIndex)] = static_cast<uint32_t>(up_rate / 1024);
    m_DownHistory[static_cast<size_t>(m_nHistoryIndex)] = static_cast<uint32_t>(down_rate / 1024);
}

namespace {
void send_three(CEnConnection* c, uint8_t id, int32_t a, int32_t b, int32_t d) {
    // An id byte followed by three big-endian 32-bit fields makes a 13-byte message.
    uint8_t m[13];
    m[0] = id;
    put_u32_be(m + 1, static_cast<uint32_t>(a));
    put_u32_be(m + 5, static_cast<uint32_t>(b));
    put_u32_be(m + 9, static_cast<uint32_t>(d));
    c->Send_Message(m, 13);
}
}  // namespace

void CConnection::Send_Request(piece_index index, int32_t begin, int32_t length) {
    send_three(m_pConnection, kMsgRequest, index.value(), begin, length);
}

void CConnection::Send_Cancel(piece_index index, int32_t begin, int32_t length) {
    send_three(m_pConnection, kMsgCancel, index.value(), begin, length);
}

bool CConnection::Send_Piece(piece_index index, int32_t begin, int32_t length,
                             const std::function<bool(uint8_t*)>& read) {
    if (length < 0) return false;
    // The block goes from the storage into the send buffer with no copy
    // in between.
    return m_pConnection->Send_Message(9 + length, [&](uint8_t* m) {
        // The block is read straight into the message after the 9-byte header; a failed read
        // returns false, and the cap is not charged.
        if (length > 0 && !read(m + 9)) return false;
        // Only the block's bytes count toward the upload cap, not the 9 header bytes.
        if (m_pCaps) m_pCaps->UploadCap(length);
        m[0] = kMsgPiece;
        put_u32_be(m + 1, static_cast<uint32_t>(index.value()));
        put_u32_be(m + 5, static_cast<uint32_t>(begin));
        return true;
    });
}

void CConnection::Send_Bitfield(const std::vector<bool>& have) {
    std::vector<uint8_t> m{kMsgBitfield};
    // The bits are packed into bytes and appended after the id byte.
    const auto bits = Booleans_To_Bitfield(have);
    m.insert(m.end(), bits.begin(), bits.end());
    m_pConnection->Send_Message(m.data(), static_cast<int>(m.size()));
}

void CConnection::Send_Have(piece_index index) {
    uint8_t m[5] = {kMsgHave};
    put_u32_be(m + 1, static_cast<uint32_t>(index.value()));
    m_pConnection->Send_Message(m, 5);
}

// For messages made of the id alone, such as choke or interested.
void CConnection::Send_Simple(uint8_t id) { m_pConnection->Send_Message(&id, 1); }
void CConnection::Own(std::unique_ptr<CDownload> download) { m_pDownload = std::move(download); }

uint32_t CConnection::Ip() const { return m_pConnection->Ip(); }
uint16_t CConnection::Port() const { return m_pConnection->Port(); }
uint8_t CConnection::FlagByte() const { return m_pConnection->m_cOrigin; }

float CConnection::HaveFraction() const {
    const CDownload* d = m_pDownload.get();
    if (!d || d->m_lNumPieces <= 0) return 0.0f;
    // The value is clamped to 1, so 30 of 120 pieces gives 0.25, and a peer reporting more pieces
    // than exist still gives 1.
    if (d->m_lHave >= d->m_lNumPieces) return 1.0f;
    return static_cast<float>(d->m_lHave) / static_cast<float>(d->m_lNumPieces);
}

void CConnection::Sample(peer_sample& out) {
    int32_t down = 0, up = 0;
    // Each call adds one history entry, so the history's span depends on how often Sample is
    // called.
    SampleRates(down, up);
    // Negative rates are clamped to 0 before the unsigned cast, which would otherwise wrap.
    out.up_rate = static_cast<uint32_t>(std::max(up, 0));
    out.down_rate = static_cast<uint32_t>(std::max(down, 0));
    out.downloaded = m_pDownload->m_Measure.GetTotal();
    out.uploaded = m_pUpload->m_Measure.GetTotal();
    out.peer_interested = m_pUpload->m_bInterested;
    out.am_interested = m_pDownload->m_bInterested;
    out.upload_choked = m_pUpload->m_bChoked;
    out.peer_choking = m_pDownload->m_bChoked;
    out.have_fraction = HaveFraction();
    out.hold = m_bHold;
    out.up_history = m_UpHistory;
    out.down_history = m_DownHistory;
    out.history_index = m_nHistoryIndex;
    out.connect_kind = m_pConnection->m_cConnectKind;
    out.origin = m_pConnection->m_cOrigin;
    out.peer_id = m_pConnection->PeerId();
}

void CConnection::CopyHaveBits(std::vector<bool>& bits) { bits = m_pDownload->m_vHave; }

void CConnection::TakeNewHave(std::vector<int32_t>& pieces) { m_pDownload->TakeNewHave(pieces); }
