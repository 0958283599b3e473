// Gate replies and fetched torrent bodies as the gate and seed client reads
// them: any bytes must leave the lists consistent, and a body is accepted
// only for the hash of its own "info" value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/bencode.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "service/torrent_down.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    torrent_down_settings settings;
    torrent_down td(nullptr, L"qvtp://ab|0123456789abcdef0123456789abcdef01234567|m", settings);
    const kavo::error e = td.ParseGateReply(bytes);
    if ((e == torrent_down_errc::gate_reply_not_bencode) != (bencode_decode(bytes) == nullptr)) std::abort();
    if (e && (!td.res_servers().empty() || !td.trackers().empty() || !td.seed_servers().empty())) std::abort();

    const auto raw = bencode_find_raw(bytes, "info");
    std::wstring own_hash;
    if (raw) {
        const auto digest = sha1_of(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
        own_hash = ansi_to_wide(hash_to_hex(digest.data()));
    }
    if (!check_torrent(bytes, L"0123456789abcdef0123456789abcdef01234567") &&
        own_hash != L"0123456789abcdef0123456789abcdef01234567")
        std::abort();
    if (!check_torrent(bytes, own_hash) && !raw) std::abort();
    return 0;
}
