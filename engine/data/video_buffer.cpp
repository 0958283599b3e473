/*
 * Tracks start-up buffering for the player. Arming sets a target offset and clears the count,
 * blocks at or past the target add to it, and reaching kBufferSize switches buffering off. Piece
 * length and count are read once at construction; with no owner or torrent they stay 0 and
 * ArmForSeek never arms.
 */
#include "engine/data/video_buffer.h"

#include "engine/data/decode_file.h"

CVideoBuffer::CVideoBuffer(Mediator* owner, mini_log* /*log: nothing to report yet*/) : m_pOwner(owner) {
    if (const CDecodeFile* t = owner ? owner->Torrent() : nullptr) {
        m_nPieceLength = t->GetPieceSize();
        m_nPieceCount = t->GetPieceCount();
    }
}

bool CVideoBuffer::GetInfo(int32_t* size, int32_t* buffered) {
    const bool complete = m_pOwner && m_pOwner->AmountLeft() == 0;
    if (size) *size = complete ? 0 : kBufferSize;
    if (buffered) *buffered = complete ? 0 : m_nBuffered.load();
    return m_bBuffering.load();
}

void CVideoBuffer::Arm(int64_t target) {
    m_nBuffered = 0;
    m_lTarget = target;
    m_bBuffering = true;
}

bool CVideoBuffer::ArmForSeek(int64_t position, bool piece_had) {
    if (position < 0 || m_nPieceLength <= 0 || piece_had) return false;
    // With 100 pieces, positions in pieces 95 to 99 are not armed.
    if (position / m_nPieceLength >= int64_t{m_nPieceCount} - 5) return false;
    Arm(position);
    return true;
}

void CVideoBuffer::Close() {
    m_bBuffering = false;
    m_nBuffered = 0;
}

void CVideoBuffer::BlockCameIn(int64_t position, int64_t length) {
    if (!m_bBuffering.load() || length <= 0) return;
    if (position >= m_lTarget.load()) {
        const int64_t sum = int64_t{m_nBuffered.load()} + length;
        m_nBuffered = static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum);
    }
    if (m_nBuffered.load() >= kBufferSize) m_bBuffering = false;
}
