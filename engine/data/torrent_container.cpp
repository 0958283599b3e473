/*
 * Writes the encrypted container and recognises one on disk. EncryptTorrent deflates the text,
 * zero-pads it to whole 8-byte blocks, encrypts it with DES in CBC mode under a key derived from
 * the key string, and places identical 24-byte headers before and after it. IsEncrpytTorrent
 * checks only the two header copies, the magic and the file size, without decrypting.
 */
#include "engine/data/torrent_container.h"

#include <algorithm>
#include <cstring>
#include <limits>

// The container's cipher is single DES, which OpenSSL 3 keeps only as
// deprecated low-level calls; they are what the format needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "engine/data/compress.h"
#include "foundation/file.h"

namespace {

// Little-endian: 0x01020304 is stored as 04 03 02 01.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

}  // namespace

std::optional<std::vector<uint8_t>> EncryptTorrent(std::string_view key, std::span<const uint8_t> text) {
    // Lengths are stored as 32-bit fields; the padded stream must fit too.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return std::nullopt;
    // Room for the text plus a tenth plus 20 bytes, so 1000 bytes get 1120; DeflateBuffer reports
    // the used size in z.
    std::vector<uint8_t> packed(text.size() + text.size() / 10 + 20);
    size_t z = 0;
    if (!DeflateBuffer(text, packed, z)) return std::nullopt;
    // Rounds up to a DES block: z = 13 gives 16, z = 16 stays 16.
    const size_t p = (z + 7) / 8 * 8;
    packed.resize(p);  // zero padding up to whole DES blocks
    std::fill(packed.begin() + static_cast<ptrdiff_t>(z), packed.end(), 0);

    // Only the bytes before the first NUL form the key, as DES_string_to_key takes a C string.
    const std::string key_text(key.substr(0, key.find('\0')));
    DES_cblock des_key;
    DES_string_to_key(key_text.c_str(), &des_key);
    DES_key_schedule schedule;
    if (DES_set_key_checked(&des_key, &schedule) != 0) return std::nullopt;

    // Header: magic, then text length at 8, a zero word at 12, compressed length at 16 and padded
    // length at 20.
    std::vector<uint8_t> out(p + 2 * kContainerHeaderSize);
    std::memcpy(out.data(), kContainerMagic.data(), kContainerMagic.size());
    put_le32(&out[8], static_cast<uint32_t>(text.size()));
    put_le32(&out[12], 0);
    put_le32(&out[16], static_cast<uint32_t>(z));
    put_le32(&out[20], static_cast<uint32_t>(p));
    DES_cblock iv{};
    DES_ncbc_encrypt(packed.data(), &out[kContainerHeaderSize], static_cast<long>(p), &schedule, &iv, DES_ENCRYPT);
    // Copied after every field is written, so head and tail match byte for byte.
    std::memcpy(&out[kContainerHeaderSize + p], out.data(), kContainerHeaderSize);
    return out;
}

bool IsEncrpytTorrent(std::wstring_view path) {
    mini_file f;
    if (f.Open(path, L"rb") != 0) return false;
    uint8_t head[kContainerHeaderSize], tail[kContainerHeaderSize];
    if (std::fread(head, 1, sizeof head, f.stream()) != sizeof head) return false;
    if (f.Size() < static_cast<int64_t>(sizeof tail) || f.Seek(f.Size() - static_cast<int64_t>(sizeof tail)) < 0)
        return false;
    if (std::fread(tail, 1, sizeof tail, f.stream()) != sizeof tail) return false;
    if (std::memcmp(head, tail, sizeof head) != 0) return false;
    if (std::memcmp(head, kContainerMagic.data(), kContainerMagic.size()) != 0) return false;
    const auto padded = static_cast<int32_t>(get_le32(&head[20]));
    // Padded length 16 needs a file of exactly 16 + 48 = 64 bytes; a negative field gives false.
    return padded >= 0 && f.Size() == int64_t{padded} + 2 * static_cast<int64_t>(kContainerHeaderSize);
}
