#pragma once
// The encrypted torrent container: the torrent text, zlib-compressed and
// encrypted with single DES in CBC mode, between two copies of a 24-byte
// header. It is only written and recognised; nothing here opens one.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

inline constexpr std::string_view kContainerMagic = "Vossberg";
inline constexpr size_t kContainerHeaderSize = 24;

// Packs `text` under `key` (a NUL-free byte string). Nothing when the text
// cannot be compressed into its buffer or DES refuses the derived key.
std::optional<std::vector<uint8_t>> EncryptTorrent(std::string_view key, std::span<const uint8_t> text);

// True when the file at `path` is laid out as a container: equal head and
// tail blocks, the magic, and a size that matches the padded length field.
bool IsEncrpytTorrent(std::wstring_view path);
