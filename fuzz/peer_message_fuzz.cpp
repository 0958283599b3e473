// Everything a peer sends is read by the wire reader and the message
// checks: any bytes, cut anywhere, must be refused or parsed without
// fault, and what the checks accept must lie inside the torrent.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/peer/peer_wire.h"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The first bytes choose the torrent's piece count, the start state and
    // how the rest is cut into deliveries.
    const int32_t pieces = data[0] | (data[1] & 0x7F) << 8;
    const int start = data[2] % 2 == 0 ? wire_reader::kNameLength : wire_reader::kLength;
    const size_t cut = 1 + data[3] % 64;
    data += 4;
    size -= 4;
    std::array<uint8_t, 20> hash{};
    if (size >= 48) std::copy_n(data + 28, 20, hash.begin());  // lets handshakes pass
    wire_reader r(1 << 16, start, hash);
    bool first_seen = false;
    for (size_t at = 0; at < size; at += cut) {
        r.Append(data + at, std::min(cut, size - at));
        for (auto e = r.Next(); e != wire_reader::kNeedMore; e = r.Next()) {
            if (e == wire_reader::kFail) return 0;
            if (e != wire_reader::kMessage) continue;
            check(!r.Body().empty() && r.Body().size() <= (1u << 16));
            peer_message m;
            const msg_check c = check_message(r.Body(), pieces, first_seen, m);
            first_seen = true;
            if (c != msg_check::kOk) continue;
            if (m.id == kMsgHave || m.id == kMsgRequest || m.id == kMsgPiece || m.id == kMsgCancel)
                check(m.index >= 0 && m.index < pieces);
            if (m.id == kMsgBitfield) {
                check(static_cast<int32_t>(m.have.size()) == pieces);
                check(Booleans_To_Bitfield(m.have).size() == r.Body().size() - 1);
            }
            if (m.id == kMsgPiece) check(!m.block.empty() && m.block.size() + 9 == r.Body().size());
        }
    }
    return 0;
}
