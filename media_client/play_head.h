#pragma once
// The head of every request and reply of the local play protocol: 69 bytes,
// packed, little-endian, then `datalen` payload bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavo::media {

inline constexpr size_t kHeadSize = 69;
// The reply to get_buffer_info: a head and three 32-bit fields.
inline constexpr size_t kBufferInfoSize = 81;
// Requests are built in one buffer of this size, so a request payload
// (address or directory and its NUL) holds at most 955 bytes.
inline constexpr size_t kRequestBufferSize = 1024;
inline constexpr size_t kMaxPayload = kRequestBufferSize - kHeadSize;
inline constexpr size_t kMaxTextBytes = kMaxPayload - 1;
// The service reads into a 2 MiB buffer; a larger read is never asked for.
inline constexpr int32_t kMaxReadCount = 2097152;
inline constexpr size_t kHashField = 41;

enum class play_code : int32_t {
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
    get_task_info = 0x2012,
    set_cache_path = 0x2013,
    get_play_state = 0x2014,
    get_ad_info = 0x2015,
    get_res_list = 0x2016,
    delete_res = 0x2017,
};

struct play_head {
    int32_t fun = 0;
    int32_t value = 0;
    int64_t pos = 0;
    double rate = 0.0;
    int32_t datalen = 0;
    // 40 hexadecimal digits and a NUL; text past 40 characters is cut.
    std::array<char, kHashField> hash{};

    void set_hash(std::string_view id);
    std::string hash_text() const;
};

void encode_head(const play_head& h, std::span<uint8_t, kHeadSize> out);
play_head decode_head(std::span<const uint8_t, kHeadSize> in);

// The three fields after the head of a get_buffer_info reply.
struct buffer_info {
    int32_t buffer_size = 0;
    int32_t buffered = 0;
    int32_t buffering = 0;
};
buffer_info decode_buffer_info(std::span<const uint8_t, kBufferInfoSize> in);

int32_t load_i32(const uint8_t* p);
void store_i32(uint8_t* p, int32_t v);

}  // namespace kavo::media
