/*
 * Turns the first bytes of a server reply into a status code, a header map with upper-case keys
 * and a content length, and also wraps or unwraps the base64 "video" frame around such a reply.
 * Parse resets the object and rejects data that is too short or unknown. It then hands either the
 * plain text or the decoded text of a frame to ParseHead, which reads the status line and the
 * header lines up to the blank line. Each failure goes through Fail, which records a code and a
 * byte offset in last_error and returns the negated code, so the integer and error_code views
 * agree.
 */
#include "foundation/mini_httpres.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/base64.h"
#include "foundation/text.h"

namespace {

constexpr std::string_view kVideo = "video";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";
// The same offset is used for replies starting with "QVTP", so their status digits must also begin
// at the tenth byte.
constexpr size_t kStatusOffset = 9;  // after "HTTP/1.1 "
constexpr size_t kStatusDigits = 3;

bool starts_with_protocol(std::string_view text) { return text.starts_with("HTTP") || text.starts_with("QVTP"); }

// Leading decimal digits only: no sign, so no negative status.
int32_t read_status(std::string_view digits) {
    // At most three characters are passed in, so the value stays below 1000 and cannot overflow.
    // "2x0" gives 2, and "OK " gives 0, which ParseHead rejects as no status.
    int32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A length is only a run of decimal digits (HTTP allows nothing else); a
// sign, trailing junk or a value past int64 is not a length at all, so it
// reads as absent (0) rather than as a negative or partial number.
int64_t read_content_length(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
    if (text.empty()) return 0;
    int64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return 0;
        const int digit = c - L'0';
        // Checked before multiplying so that value * 10 + digit stays at most INT64_MAX;
        // "9223372036854775808" returns 0 instead of wrapping.
        if (value > (INT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

const kavo::table_category& http_reply_category() {
    static const kavo::table_category category(
        "http reply", {
                          {http_reply_errc::no_data, "no data"},
                          {http_reply_errc::too_short, "shorter than a status line"},
                          {http_reply_errc::bad_protocol, "not an HTTP or QVTP reply"},
                          {http_reply_errc::head_incomplete, "head incomplete"},
                          {http_reply_errc::bad_status, "no status code"},
                          {http_reply_errc::no_line_end, "no line end"},
                          {http_reply_errc::frame_no_memory, "no memory for the video frame"},
                          {http_reply_errc::frame_incomplete, "video frame incomplete"},
                          {http_reply_errc::frame_bad_protocol, "video frame holds no reply"},
                          {http_reply_errc::frame_head_incomplete, "head in video frame incomplete"},
                          {http_reply_errc::frame_bad_status, "no status code in video frame"},
                          {http_reply_errc::frame_no_line_end, "no line end in video frame"},
                          {http_reply_errc::status_not_ok, "status is not 200"},
                          {http_reply_errc::head_too_large, "head too large"},
                          {http_reply_errc::body_too_large, "body too large"},
                          {http_reply_errc::broken_off, "reply broken off"},
                      });
    return category;
}

}  // namespace

std::error_code make_error_code(http_reply_errc e) { return {static_cast<int>(e), http_reply_category()}; }

// The integer results are the codes negated; both lists must stay in step.
static_assert(-static_cast<int>(http_reply_errc::no_data) == mini_httpres::kNoData);
static_assert(-static_cast<int>(http_reply_errc::too_short) == mini_httpres::kTooShort);
static_assert(-static_cast<int>(http_reply_errc::bad_protocol) == mini_httpres::kBadProtocol);
static_assert(-static_cast<int>(http_reply_errc::head_incomplete) == mini_httpres::kHeadIncomplete);
static_assert(-static_cast<int>(http_reply_errc::bad_status) == mini_httpres::kBadStatus);
static_assert(-static_cast<int>(http_reply_errc::no_line_end) == mini_httpres::kNoLineEnd);
static_assert(-static_cast<int>(http_reply_errc::frame_no_memory) == mini_httpres::kFrameNoMemory);
static_assert(-static_cast<int>(http_reply_errc::frame_incomplete) == mini_httpres::kFrameIncomplete);
static_assert(-static_cast<int>(http_reply_errc::frame_bad_protocol) == mini_httpres::kFrameBadProtocol);
static_assert(-static_cast<int>(http_reply_errc::frame_head_incomplete) == mini_httpres::kFrameHeadIncomplete);
static_assert(-static_cast<int>(http_reply_errc::frame_bad_status) == mini_httpres::kFrameBadStatus);
static_assert(-static_cast<int>(http_reply_errc::frame_no_line_end) == mini_httpres::kFrameNoLineEnd);

std::string video_frame_encode(std::string_view bytes) {
    const std::string text = base64_encode(bytes);
    // An empty result from base64_encode for non-empty input is passed on as an empty frame. Empty
    // input still gives a nine-byte frame with length 0.
    if (text.empty() && !bytes.empty()) return {};
    if (text.size() > UINT32_MAX) return {};
    const auto len = static_cast<uint32_t>(text.size());
    std::string frame;
    frame.reserve(kVideoFrameHead + text.size());
    frame.append(kVideo);
    // Big-endian length: for 3 input bytes the base64 text has 4 characters, so these bytes are 00
    // 00 00 04.
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(len >> shift & 0xFF));
    frame.append(text);
    return frame;
}

int video_frame_decode(size_t capacity, uint8_t* out, const uint8_t* frame, size_t frame_len, size_t* consumed) {
    if (consumed) *consumed = 0;
    if (frame == nullptr || frame_len < kVideoFrameHead || std::memcmp(frame, kVideo.data(), kVideo.size()) != 0) {
        return 0;
    }
    const uint64_t text_len = read_u32_be(frame + kVideo.size());
    // L characters of base64 decode to at most L / 4 * 3 bytes, and the +2 with the strict
    // comparison demands spare room: L = 8 needs a capacity of at least 9.
    if (text_len / 4 * 3 + 2 >= capacity) return 0;
    // The declared text must be in hand before any of it is read.
    if (frame_len - kVideoFrameHead < text_len) return 0;
    // Consumed covers only the frame, so any bytes after it are left for the caller.
    if (consumed) *consumed = kVideoFrameHead + text_len;
    std::memset(out, 0, capacity);
    return base64_decode(reinterpret_cast<const char*>(frame + kVideoFrameHead), text_len, out);
}

void mini_httpres::Reset() {
    headers_.clear();
    status_ = 0;
    raw_.clear();
    content_length_ = 0;
    error_ = {};
}

int mini_httpres::Fail(http_reply_errc e, size_t at) {
    error_ = kavo::error(e, at);
    return -static_cast<int>(e);
}

int mini_httpres::Parse(std::string_view data) {
    // Inputs longer than INT_MAX are cut to INT_MAX, so only that many bytes are parsed.
    return Parse(data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
}

int mini_httpres::Parse(const void* data, int len) {
    Reset();
    if (data == nullptr || len < 1) return Fail(http_reply_errc::no_data, 0);
    // Ten bytes leaves room for the nine-byte frame head, or for the status offset plus one digit.
    // The failure sits at len, so more bytes may still make it parse.
    if (len < 10) return Fail(http_reply_errc::too_short, static_cast<size_t>(len));
    const auto* bytes = static_cast<const uint8_t*>(data);
    const std::string_view text(static_cast<const char*>(data), static_cast<size_t>(len));
    // The frame test comes first; a framed reply has its protocol prefix checked on the decoded
    // text in ParseVideoFrame.
    if (text.starts_with(kVideo)) return ParseVideoFrame(bytes, text.size());
    if (!starts_with_protocol(text)) return Fail(http_reply_errc::bad_protocol, 0);
    return ParseHead(
        text, {http_reply_errc::head_incomplete, http_reply_errc::bad_status, http_reply_errc::no_line_end, false});
}

int mini_httpres::ParseVideoFrame(const uint8_t* data, size_t len) {
    // Parse calls this only with at least ten bytes starting with "video". The length bytes at
    // offsets 5 to 8 are therefore present, and len - kVideoFrameHead cannot wrap.
    const uint64_t text_len = read_u32_be(data + kVideo.size());
    // Checked before allocating, so a huge declared length costs nothing.
    if (text_len > len - kVideoFrameHead) return Fail(http_reply_errc::frame_incomplete, len);
    std::vector<uint8_t> decoded;
    try {
        // One byte more than video_frame_decode's bound L / 4 * 3 + 2, so its capacity check
        // passes whenever the text is complete.
        decoded.resize(text_len / 4 * 3 + 3);
    } catch (const std::bad_alloc&) {
        return Fail(http_reply_errc::frame_no_memory, kVideoFrameHead);
    }
    size_t consumed = 0;
    const int n = video_frame_decode(decoded.size(), decoded.data(), data, len, &consumed);
    // Both 0 and -1 (malformed base64) end here, placed at the start of the frame's text.
    if (n < 1) return Fail(http_reply_errc::frame_incomplete, kVideoFrameHead);
    const std::string_view text(reinterpret_cast<const char*>(decoded.data()), static_cast<size_t>(n));
    if (!starts_with_protocol(text)) return Fail(http_reply_errc::frame_bad_protocol, kVideoFrameHead);
    const int head = ParseHead(text, {http_reply_errc::frame_head_incomplete, http_reply_errc::frame_bad_status,
                                      http_reply_errc::frame_no_line_end, true});
    // On success the frame's byte count is returned rather than the decoded head length, since the
    // result is an offset in the given bytes.
    return head < 0 ? head : static_cast<int>(consumed);
}

int mini_httpres::ParseHead(std::string_view text, const codes& c) {
    // Stored before any check, so raw() shows the text even after a failed head parse.
    raw_.assign(text);
    // Inside a frame an offset in the text is no offset in the given bytes.
    const auto at = [&](size_t offset) { return c.framed ? kVideoFrameHead : offset; };
    const size_t blank = text.find(kBlankLine);
    if (blank == std::string_view::npos) return Fail(c.head_incomplete, at(text.size()));
    // The length counts the blank line itself: for "HTTP/1.1 200 OK\r\n\r\n", blank is 15 and
    // head_len is 19.
    const size_t head_len = blank + kBlankLine.size();
    const size_t status_end = text.find(kCrLf);
    if (status_end == std::string_view::npos) return Fail(c.no_line_end, at(text.size()));

    // The status digits must lie on the status line.
    if (status_end > kStatusOffset) {
        // For "HTTP/1.1 200 OK\r\n", status_end is 15 and "200" is read. For "HTTP/1.1 2\r\n" only
        // "2" is read, and a line ending before offset 9 leaves the status at 0.
        status_ = read_status(text.substr(kStatusOffset, std::min(kStatusDigits, status_end - kStatusOffset)));
    }
    if (status_ == 0) return Fail(c.bad_status, at(std::min(kStatusOffset, status_end)));

    // Header lines run from after the status line to the blank line; the body
    // after it is not looked at, so body bytes can never pose as headers.
    std::string_view lines = text.substr(0, blank + kCrLf.size()).substr(status_end + kCrLf.size());
    while (!lines.empty()) {
        const size_t eol = lines.find(kCrLf);
        const std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + kCrLf.size());
        const size_t colon = line.find(':');
        // A line without a colon is skipped, not rejected.
        if (colon == std::string_view::npos) continue;
        std::string key(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        trim_ansi(key);
        // Keys are stored upper case, so HasHeader and GetHeader match only upper-case keys such
        // as L"CONTENT-LENGTH".
        upper_ansi(key);
        trim_ansi(value);
        // A repeated key keeps its last value.
        headers_.insert_or_assign(to_wide(key), to_wide(value));
    }

    if (const auto it = headers_.find(std::wstring_view(L"CONTENT-LENGTH")); it != headers_.end()) {
        // A malformed length reads as 0, the same as a missing header.
        content_length_ = read_content_length(it->second);
    }
    return static_cast<int>(head_len);
}

bool mini_httpres::HasHeader(std::wstring_view key) const { return headers_.find(key) != headers_.end(); }

// Gives an empty string both for an absent key and for an empty value; HasHeader tells them apart.
std::wstring mini_httpres::GetHeader(std::wstring_view key) const {
    const auto it = headers_.find(key);
    return it == headers_.end() ? std::wstring() : it->second;
}
