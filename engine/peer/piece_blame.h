#pragma once
// Who sent which block of the pieces in progress, so that a piece failing
// its check is pinned on the sender of the wrong bytes rather than on every
// peer that helped. A block is remembered by its sender; when the piece
// fails with several senders, the digest of each block is taken from the
// failed bytes, and when the piece later passes it is compared with the good
// bytes. A peer proven wrong twice is refused for the task; the
// senders of a failed attempt are kept from that piece while another peer
// can give it.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "engine/data/strong_index.h"

struct peer_key {
    uint32_t ip = 0;    // network order
    uint16_t port = 0;  // host order; 0 with ip 0: a web seed
    auto operator<=>(const peer_key&) const = default;
    bool IsWebSeed() const { return ip == 0 && port == 0; }
};

class piece_blame {
public:
    static constexpr int kMaxStrikes = 2;
    // Remembered blocks of failed attempts per piece, oldest dropped first.
    static constexpr size_t kMaxFailedBlocks = 512;

    // Reads `length` bytes at `begin` of the piece into the buffer; false
    // when they cannot be had.
    using reader = std::function<bool(int32_t, int32_t, uint8_t*)>;

    // A block taken into a piece in progress; a later block at the same
    // offset replaces it (the piece was restarted).
    void Block(piece_index piece, int32_t begin, int32_t length, peer_key from);
    // The piece failed its check; `failed` reads the bytes that failed
    // (asked only when several peers sent them). Returns the peers proven
    // wrong: the one sender of the whole piece. The senders are kept from
    // the piece.
    std::vector<peer_key> Failed(piece_index piece, const reader& failed);
    // The piece passed; `read` gives its bytes (false: unreadable). Returns
    // the senders of failed attempts whose blocks differ from them, and
    // forgets the piece.
    std::vector<peer_key> Passed(piece_index piece, const reader& read);
    // One more proof against a peer; true when it is refused from now on.
    bool Strike(peer_key k);
    bool Banned(peer_key k) const { return banned_.count(k) != 0; }
    bool Excluded(piece_index piece, peer_key k) const;

private:
    struct record {
        int32_t begin;
        int32_t length;
        std::array<uint8_t, 20> digest;  // set once the piece failed
        peer_key from;
    };
    std::map<int32_t, std::vector<record>> current_;
    std::map<int32_t, std::vector<record>> failed_;
    std::map<int32_t, std::set<peer_key>> excluded_;
    std::map<peer_key, int> strikes_;
    std::set<peer_key> banned_;
};
