#pragma once
// Parses the head of an HTTP reply: status code, header map (keys upper
// case) and content length. A reply may begin with "HTTP", with "QVTP", or
// come inside a "video" frame: the five bytes "video", a 4-byte big-endian
// length L, then L characters of base64 text of the reply bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/error.h"

// Bytes before the base64 text of a video frame.
inline constexpr size_t kVideoFrameHead = 9;

// Wraps bytes in a video frame. Empty result when the base64 text would not
// fit the 32-bit length field.
std::string video_frame_encode(std::string_view bytes);

// Decodes the video frame at the start of frame[0, frame_len) into out
// (capacity bytes). Sets consumed to 0 and returns 0 when the frame does not
// start with "video", is shorter than its declared length, or when L / 4 * 3 + 2
// is not below capacity. Otherwise sets consumed to 9 + L, zeroes out and
// returns the base64_decode result (-1 for malformed text).
int video_frame_decode(size_t capacity, uint8_t* out, const uint8_t* frame, size_t frame_len, size_t* consumed);

// Why a reply head did not parse. Each value is the negated result of
// mini_httpres::Parse, so a code and a result tell the same thing.
enum class http_reply_errc {
    no_data = 1,
    too_short = 2,
    bad_protocol = 3,
    head_incomplete = 4,
    bad_status = 5,
    no_line_end = 6,
    frame_no_memory = 11,
    frame_incomplete = 12,
    frame_bad_protocol = 13,
    frame_head_incomplete = 16,
    frame_bad_status = 17,
    frame_no_line_end = 18,
    // Found by readers of a whole reply (the parser gives none of these).
    status_not_ok = 30,
    head_too_large = 31,
    body_too_large = 32,
    broken_off = 33,
};
template <>
struct std::is_error_code_enum<http_reply_errc> : std::true_type {};
std::error_code make_error_code(http_reply_errc e);

class mini_httpres {
public:
    // Parse results below 0.
    enum : int {
        kNoData = -1,
        kTooShort = -2,
        kBadProtocol = -3,
        kHeadIncomplete = -4,
        kBadStatus = -5,
        kNoLineEnd = -6,
        kFrameNoMemory = -11,
        kFrameIncomplete = -12,
        kFrameBadProtocol = -13,
        kFrameHeadIncomplete = -16,
        kFrameBadStatus = -17,
        kFrameNoLineEnd = -18,
    };

    mini_httpres() = default;
    virtual ~mini_httpres() = default;

    void Reset();

    // Parses the reply head at the start of data. Returns the head length in
    // bytes (the body's offset; for a video frame, the frame bytes consumed),
    // or one of the negative codes above. Every call starts from a reset
    // object, so nothing of an earlier reply survives a failed parse.
    int Parse(const void* data, int len);
    int Parse(std::string_view data);

    // Why the last parse failed (no error after a success), and where: the
    // offset in the given bytes at which it stopped. A failure at the end
    // of the bytes (position equal to their length) may go away with more
    // of them; one inside a video frame's text is placed at the text's
    // start (kVideoFrameHead) or, past the frame's end, at its length.
    const kavo::error& last_error() const { return error_; }

    bool HasHeader(std::wstring_view key) const;
    std::wstring GetHeader(std::wstring_view key) const;

    int32_t GetStatus() const { return status_; }
    // 0 without a usable CONTENT-LENGTH header.
    int64_t GetContentLength() const { return content_length_; }
    // The data of the last parse, or the decoded text of a video frame.
    const std::string& raw() const { return raw_; }
    const std::map<std::wstring, std::wstring, std::less<>>& headers() const { return headers_; }

private:
    struct codes {
        http_reply_errc head_incomplete, bad_status, no_line_end;
        bool framed;
    };
    int ParseHead(std::string_view text, const codes& c);
    int ParseVideoFrame(const uint8_t* data, size_t len);
    // Records the failure and gives Parse's result for it.
    int Fail(http_reply_errc e, size_t at);

    std::map<std::wstring, std::wstring, std::less<>> headers_;
    int32_t status_ = 0;
    std::string raw_;
    int64_t content_length_ = 0;
    kavo::error error_;
};
