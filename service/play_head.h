#pragma once
// The local play protocol between the service and its clients: every request
// and reply starts with a 69-byte head (packed, little-endian) and carries
// `datalen` payload bytes after it. The service and the media client both
// read and write heads through this one codec, so the two cannot drift apart.
#include <array>
#include <cstdint>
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
    // Clients know this code; the service does not answer it.
    get_task_info = 0x2012,
    set_cache_path = 0x2013,
    get_play_state = 0x2014,
    get_ad_info = 0x2015,
    get_res_list = 0x2016,
    delete_res = 0x2017,
};

// The get_play_state answer to a client whose resource was replaced by
// another client's play of another resource (the service plays one at a
// time); the task states of a running play stay below it.
inline constexpr int32_t kPlayStateReplaced = 17;

// True for the codes the service answers (0x200A-0x200F and 0x2012 are
// not among them).
bool is_known_play_cmd(int32_t code);

struct PLAY_HEAD {
    int32_t fun = 0;
    int32_t value = 0;
    int64_t pos = 0;
    double rate = 0.0;
    int32_t datalen = 0;
    std::array<char, kPlayHashSize> hash{};

    // Reads the first kPlayHeadSize bytes at `bytes` (which must hold them).
    static PLAY_HEAD Parse(const void* bytes);
    // Writes the kPlayHeadSize bytes of the head to `out`.
    void Store(void* out) const;
    std::string Bytes() const;

    // The id text: the hash field up to its first 0 byte, never beyond
    // its 41 bytes.
    std::string_view Id() const;
    // Longer ids are cut to 40 characters so the field keeps its 0 byte.
    void SetId(std::string_view id);
};

// The get_buffer_info reply: a head whose datalen is 0 and three fields at
// offsets 69, 73 and 77.
struct PLAY_BUFFER_INFO {
    PLAY_HEAD head;
    int32_t buffer_size = 0;
    int32_t buffered = 0;
    int32_t buffering = 0;  // 1 while the task is buffering

    // Reads the first kPlayBufferInfoSize bytes at `bytes`.
    static PLAY_BUFFER_INFO Parse(const void* bytes);
    // Writes kPlayBufferInfoSize bytes to `out`.
    void Store(void* out) const;
    std::string Bytes() const;
};

// Text of a payload up to its first 0 byte, never beyond its bytes.
std::string_view payload_text(std::span<const char> payload);

// A whole request as a client sends it: the head (its datalen counting the
// payload) followed by the payload bytes.
std::string play_request(int32_t fun, std::string_view id, std::string_view payload = {}, int32_t value = 0,
                         int64_t pos = 0);
