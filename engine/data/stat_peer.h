#pragma once
// A task connection as the statistics see it, and one refresh of its
// figures.
#include <array>
#include <cstdint>
#include <vector>

// One refresh of a connection's figures for the statistics snapshot.
struct peer_sample {
    uint32_t up_rate = 0;    // bytes/s we send to the peer
    uint32_t down_rate = 0;  // bytes/s we receive from it
    int64_t downloaded = 0;  // totals of the per-peer meters
    int64_t uploaded = 0;
    uint8_t peer_interested = 0;  // upload side
    uint8_t am_interested = 0;    // download side
    uint8_t upload_choked = 0;    // upload side chokes the peer
    uint8_t peer_choking = 0;     // the peer chokes us
    float have_fraction = 0.0f;
    uint8_t hold = 0;
    std::array<uint32_t, 30> up_history{};    // KiB/s
    std::array<uint32_t, 30> down_history{};  // KiB/s
    int32_t history_index = 0;
    uint8_t connect_kind = 0;
    uint8_t origin = 0;
    std::array<uint8_t, 20> peer_id{};
};

// A task connection as the statistics walk it.
class stat_peer {
public:
    virtual ~stat_peer() = default;
    virtual uint32_t Ip() const = 0;  // as the connection holds it
    virtual uint16_t Port() const = 0;
    virtual uint8_t FlagByte() const = 0;    // copied once, when its record is made
    virtual float HaveFraction() const = 0;  // download side; exactly 1 for a seed
    // Takes a rate sample (which also extends the connection's histories)
    // and fills every other field.
    virtual void Sample(peer_sample& out) = 0;
    virtual void CopyHaveBits(std::vector<bool>& bits) = 0;
    // Pieces announced since the last call; the connection's list is emptied.
    virtual void TakeNewHave(std::vector<int32_t>& pieces) = 0;
};
