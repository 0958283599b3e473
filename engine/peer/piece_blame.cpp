/*
 * Pins a failed piece check on the peers whose bytes were wrong. Block records each block's sender
 * per piece. Failed moves those records out, keeps every sender from the piece, blames a sole
 * sender at once and otherwise keeps digests of the failed bytes. Passed compares those digests
 * with the good bytes and returns the senders that differ. Strike counts the proofs the caller
 * passes on and bans at kMaxStrikes.
 */
#include "engine/peer/piece_blame.h"

#include <algorithm>

#include "foundation/sha1.h"

void piece_blame::Block(piece_index index, int32_t begin, int32_t length, peer_key from) {
    const int32_t piece = index.value();
    // A block of no bytes is not recorded, so it can never be blamed.
    if (length <= 0) return;
    // Hashed only if the piece fails: most pieces pass, and hashing every
    // block would double the hashing of the whole download.
    record r{begin, length, {}, from};
    auto& v = current_[piece];
    auto it = std::find_if(v.begin(), v.end(), [begin](const record& x) { return x.begin == begin; });
    if (it != v.end())
        *it = r;
    else
        v.push_back(r);
}

std::vector<peer_key> piece_blame::Failed(piece_index index, const reader& failed) {
    const int32_t piece = index.value();
    std::vector<record> blocks;
    if (auto it = current_.find(piece); it != current_.end()) {
        // The records are moved out, so the next attempt at the piece starts with no senders.
        blocks = std::move(it->second);
        current_.erase(it);
    }
    if (blocks.empty()) return {};
    std::set<peer_key> senders;
    for (const auto& r : blocks) senders.insert(r.from);
    auto& ex = excluded_[piece];
    ex.insert(senders.begin(), senders.end());
    // One sender of every byte: the wrong bytes are its own.
    if (senders.size() == 1) return {*senders.begin()};
    // Records from successive failed attempts pile up here until the piece passes.
    auto& f = failed_[piece];
    std::vector<uint8_t> bytes;
    for (record& r : blocks) {
        bytes.resize(static_cast<size_t>(r.length));
        // A block whose failed bytes are gone proves nothing either way.
        if (!failed || !failed(r.begin, r.length, bytes.data())) continue;
        r.digest = sha1_of(bytes);
        f.push_back(r);
    }
    // Only the newest kMaxFailedBlocks records are kept; with 600 records, the first 88 are
    // erased.
    if (f.size() > kMaxFailedBlocks)
        f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(f.size() - kMaxFailedBlocks));
    return {};
}

std::vector<peer_key> piece_blame::Passed(piece_index index, const reader& read) {
    const int32_t piece = index.value();
    current_.erase(piece);
    excluded_.erase(piece);
    auto it = failed_.find(piece);
    if (it == failed_.end()) return {};
    const std::vector<record> blocks = std::move(it->second);
    failed_.erase(it);
    std::set<peer_key> wrong;
    std::vector<uint8_t> good;
    for (const auto& r : blocks) {
        // A peer already proven wrong is not hashed again for its other blocks.
        if (wrong.count(r.from)) continue;
        good.resize(static_cast<size_t>(r.length));
        if (!read(r.begin, r.length, good.data())) continue;
        if (sha1_of(good) != r.digest) wrong.insert(r.from);
    }
    return {wrong.begin(), wrong.end()};
}

bool piece_blame::Strike(peer_key k) {
    // Web seeds collect no strikes. A peer is banned on its kMaxStrikes-th strike, and each later
    // strike returns true again.
    if (k.IsWebSeed()) return false;
    if (++strikes_[k] < kMaxStrikes) return false;
    banned_.insert(k);
    return true;
}

bool piece_blame::Excluded(piece_index index, peer_key k) const {
    const int32_t piece = index.value();
    auto it = excluded_.find(piece);
    return it != excluded_.end() && it->second.count(k) != 0;
}
