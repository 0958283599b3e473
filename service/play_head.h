#pragma once
// The local play protocol: every request and reply starts with a 69-byte
// head (packed, little-endian) and carries `datalen` payload bytes after it.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

inline constexpr int kPlayHeadSize = 69;
inline constexpr int kPlayHashSize = 41;  // 40 hex digits and a 0 byte
// Largest read a client may ask for, and the size of each connection's
// read buffer.
inline constexpr int kPlayReadMax = 2 * 1024 * 1024;
// Largest payload any request needs (an address or a folder as text).
// A head that announces more, or a negative length, ends the connection.
inline constexpr int kPlayPayloadMax = 64 * 1024;
// The get_buffer_info reply: a head followed by three 32-bit fields that
// its datalen does not count.
inline constexpr int kPlayBufferInfoSize = kPlayHeadSize + 12;

enum class play_cmd : int32_t {
    hello = 0x2001,
    play = 0x2002,
    stop = 0x2003,
    seek = 0x2004,
    read = 0x2005,
    size = 0x2006,
    is_init = 0x2007,
    download_size = 0x2008,
    download_rate = 0x2009,
    get_buffer_info = 0x2010,
    close_buffer_info = 0x2011,
    set_cache_path = 0x2013,
    get_play_state = 0x2014,
    get_ad_info = 0x2015,
    get_res_list = 0x2016,
    delete_res = 0x2017,
};

// True for the codes the service answers (0x200A-0x200F and 0x2012 are
// gaps in the table).
bool is_known_play_cmd(int32_t code);

struct PLAY_HEAD {
    int32_t fun = 0;
    int32_t value = 0;
    int64_t pos = 0;
    double rate = 0.0;
    int32_t datalen = 0;
    char hash[kPlayHashSize] = {};

    // Reads the first 69 bytes of `bytes` (which must hold them).
    static PLAY_HEAD Parse(const void* bytes);
    // Writes the 69 bytes of the head to `out`.
    void Store(void* out) const;
    std::string Bytes() const;

    // The id text: the hash field up to its first 0 byte, never beyond
    // its 41 bytes.
    std::string_view Id() const;
    void SetId(std::string_view id);
};

// Text of a payload up to its first 0 byte, never beyond its bytes.
std::string_view payload_text(std::span<const char> payload);
