/*
 * Tests the reply-head parser mini_httpres and the video frame codec that wraps replies. A table
 * of cases runs through one parameterized test. Each case runs on an object that has already
 * parsed a failing reply and then a passing one, so any state left behind would show. Each case
 * checks the error code and position, the integer result, the status and the content length.
 * Further tests cover the negated result codes, how header keys are stored, that body bytes never
 * become headers, which Content-Length text counts, growing input prefixes, and the frame's
 * encoding and decode checks.
 */
#include "foundation/mini_httpres.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base64.h"

namespace {

// A framed reply: "video", a big-endian length, then the given base64 text.
std::string Frame(uint32_t declared_len, std::string_view text) {
    std::string f = "video";
    // Writes the four length bytes most significant first (shift 24, 16, 8, then 0), so 4 becomes
    // 00 00 00 04. The length is taken as given and need not match the text, which lets tests
    // forge inconsistent frames.
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(declared_len >> shift & 0xFF));
    f.append(text);
    return f;
}

// Parses from a heap copy of exactly the given size, so that any read past
// the end shows under the address sanitizer.
int ParseExact(mini_httpres& res, std::string_view data) {
    // A std::string keeps a terminator after its bytes. This vector ends exactly at the data, so a
    // parser that reads even one byte too far is caught.
    std::vector<char> copy(data.begin(), data.end());
    return res.Parse(copy.data(), static_cast<int>(copy.size()));
}

// One row of the table. Status and content_length stay 0 for failing rows, so a failed parse must
// also reset what an earlier parse set.
struct ParseCase {
    const char* name;
    std::string data;
    // The failure and where it was found, or none and the head length.
    kavo::error error;
    int head_len = 0;
    int32_t status = 0;
    int64_t content_length = 0;
};

// Lets gtest name a case by its name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

using errc = http_reply_errc;

std::vector<ParseCase> Cases() {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n";
    const std::string framed_ok = video_frame_encode(ok);
    const std::string qvtp = "QVTP/1.1 206 Partial\r\ncontent-length:   1234  \r\n\r\n";
    // Dropping the last byte leaves the text one byte short of its declared length. The parse must
    // fail at the end of the data it was given.
    std::string truncated_frame = framed_ok;
    truncated_frame.pop_back();
    const size_t text = kVideoFrameHead;  // failures inside a frame's text are placed here
    // An unframed head fails where reading stopped: 9 after nine bytes, or 8 at the CR when
    // "HTTP/1.1" has no status. A frame cut short fails at the end of its data; for the frame
    // claiming 0xFFFFFFFF that is 25, the 9 head bytes plus 16 text bytes. Text that is present
    // but fails to decode or parse fails at text, where the text starts. Passing framed rows give
    // the length of the whole frame, not of the decoded head.
    return {
        {"empty", "", {errc::no_data, 0}},
        {"nine bytes", "HTTP/1.1 ", {errc::too_short, 9}},
        {"not a reply", "GARBAGE/1.1 200 OK\r\n\r\n", {errc::bad_protocol, 0}},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", {errc::bad_protocol, 0}},
        {"status line only", "HTTP/1.1 200 OK\r\n", {errc::head_incomplete, 17}},
        {"head cut inside headers", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r", {errc::head_incomplete, 37}},
        {"status not digits", "HTTP/1.1 abc OK\r\n\r\n", {errc::bad_status, 9}},
        {"status zero", "HTTP/1.1 000 OK\r\n\r\n", {errc::bad_status, 9}},
        {"status with sign", "HTTP/1.1 -20 OK\r\n\r\n", {errc::bad_status, 9}},
        {"status line too short", "HTTP/1.1\r\n\r\nHTTP/1.1 200", {errc::bad_status, 8}},
        {"plain reply", ok + "payload", {}, static_cast<int>(ok.size()), 200, 7},
        {"no headers", "HTTP/1.1 404\r\n\r\n", {}, 16, 404},
        {"QVTP reply", qvtp + "xx", {}, static_cast<int>(qvtp.size()), 206, 1234},
        {"framed reply", framed_ok + "payload", {}, static_cast<int>(framed_ok.size()), 200, 7},
        {"frame missing its last byte", truncated_frame, {errc::frame_incomplete, truncated_frame.size()}},
        {"frame claims 4 GiB", Frame(0xFFFFFFFF, "SFRUUC8xLjEgMjAw"), {errc::frame_incomplete, 25}},
        {"frame of empty text", Frame(0, "x"), {errc::frame_incomplete, text}},
        {"frame with bad base64", Frame(4, "!!!!"), {errc::frame_incomplete, text}},
        {"frame text not a multiple of 4", Frame(3, "SFRU"), {errc::frame_incomplete, text}},
        {"framed request, not reply", video_frame_encode("GET / HTTP/1.1\r\n\r\n"), {errc::frame_bad_protocol, text}},
        {"framed short text", video_frame_encode("HT"), {errc::frame_bad_protocol, text}},
        {"framed head incomplete", video_frame_encode("HTTP/1.1 200 OK\r\n"), {errc::frame_head_incomplete, text}},
        {"framed bad status", video_frame_encode("HTTP/1.1 xyz OK\r\n\r\n"), {errc::frame_bad_status, text}},
    };
}

// Empty fixture: each case comes entirely from its parameter.
class ReplyParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReplyParse, GivesCodePositionStatusAndLength) {
    const ParseCase& c = GetParam();
    mini_httpres res;
    // A previous reply on the same object must leave nothing behind.
    ASSERT_LT(res.Parse("HTTP/1.1 abc"), 0);
    ASSERT_GT(res.Parse("HTTP/1.1 302 Found\r\nContent-Length: 99\r\nLocation: http://a.test/\r\n\r\n"), 0);
    EXPECT_FALSE(res.last_error());
    const int result = ParseExact(res, c.data);
    EXPECT_EQ(res.last_error().code, c.error.code) << res.last_error().message();
    EXPECT_EQ(res.last_error().position, c.error.position);
    // The integer result tells the same: the code negated, or the head length.
    EXPECT_EQ(result, c.error ? -c.error.code.value() : c.head_len);
    EXPECT_EQ(res.GetStatus(), c.status);
    EXPECT_EQ(res.GetContentLength(), c.content_length);
    // Location was sent only by the earlier 302 reply, so finding it here would mean the header
    // map was not cleared.
    EXPECT_FALSE(res.HasHeader(L"LOCATION"));
}

INSTANTIATE_TEST_SUITE_P(Codes, ReplyParse, ::testing::ValuesIn(Cases()));

TEST(MiniHttpRes, NullDataIsNoData) {
    mini_httpres res;
    // A null pointer with a positive length, a zero length and a negative length are all refused
    // as no data.
    EXPECT_EQ(res.Parse(nullptr, 100), mini_httpres::kNoData);
    EXPECT_EQ(res.last_error(), http_reply_errc::no_data);
    EXPECT_EQ(res.Parse("HTTP/1.1 200 OK\r\n\r\n", 0), mini_httpres::kNoData);
    EXPECT_EQ(res.Parse("HTTP/1.1 200 OK\r\n\r\n", -5), mini_httpres::kNoData);
    EXPECT_EQ(res.last_error(), http_reply_errc::no_data);
}

// The codes keep the values callers and logs have always seen.
TEST(MiniHttpRes, ResultsAreTheCodesNegated) {
    const struct {
        int result;
        http_reply_errc code;
    } rows[] = {
        {-1, errc::no_data},
        {-2, errc::too_short},
        {-3, errc::bad_protocol},
        {-4, errc::head_incomplete},
        {-5, errc::bad_status},
        {-6, errc::no_line_end},
        {-11, errc::frame_no_memory},
        {-12, errc::frame_incomplete},
        {-13, errc::frame_bad_protocol},
        {-16, errc::frame_head_incomplete},
        {-17, errc::frame_bad_status},
        {-18, errc::frame_no_line_end},
    };
    for (const auto& r : rows) {
        // Converting to std::error_code must land in the "http reply" category. The message check
        // only requires that the text does not begin with "unknown", so each code needs its own
        // message.
        const std::error_code code = r.code;
        EXPECT_EQ(code.value(), -r.result);
        EXPECT_STREQ(code.category().name(), "http reply");
        // A kavo::error carrying a position still compares equal to its bare code, so the position
        // does not take part in the comparison.
        EXPECT_EQ(kavo::error(r.code, 3), r.code);
        EXPECT_NE(code.message().rfind("unknown", 0), 0u) << r.result;
    }
}

TEST(MiniHttpRes, HeaderMapKeysTrimmedUpperCasedLastWins) {
    mini_httpres res;
    // Keys lose surrounding spaces and are upper-cased, and values are trimmed. A line without a
    // colon is dropped, and of two keys that upper-case alike the later one wins. An empty value
    // still makes a header, so exactly four remain.
    const std::string head =
        "HTTP/1.1 200 OK\r\n"
        "  content-length :   1234  \r\n"
        "Location: http://host.test:8080/a?b=c\r\n"
        "no colon on this line\r\n"
        "X-Dup: first\r\n"
        "x-dup: second\r\n"
        "Empty:\r\n"
        "\r\n";
    ASSERT_EQ(ParseExact(res, head), static_cast<int>(head.size()));
    EXPECT_EQ(res.GetContentLength(), 1234);
    EXPECT_EQ(res.GetHeader(L"CONTENT-LENGTH"), L"1234");
    // The value keeps its own colons, because only the first colon splits key from value.
    EXPECT_EQ(res.GetHeader(L"LOCATION"), L"http://host.test:8080/a?b=c");
    EXPECT_EQ(res.GetHeader(L"X-DUP"), L"second");
    EXPECT_TRUE(res.HasHeader(L"EMPTY"));
    EXPECT_EQ(res.GetHeader(L"EMPTY"), L"");
    // Keys are looked up exactly as given.
    EXPECT_FALSE(res.HasHeader(L"Location"));
    EXPECT_EQ(res.GetHeader(L"location"), L"");
    EXPECT_EQ(res.headers().size(), 4u);
    // raw holds the bytes as received, before any trimming.
    EXPECT_EQ(res.raw(), head);
}

TEST(MiniHttpRes, BodyBytesNeverBecomeHeaders) {
    // Each reply has header-like lines after the blank line that ends the head. A parser that
    // scanned past that line would pick up Content-Length 99 or Content-Encoding.
    const struct {
        const char* name;
        std::string reply;
        int64_t content_length;
    } cases[] = {
        {"no length in head", "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nContent-Length: 99\r\nContent-Encoding: gzip\r\n",
         0},
        {"head length wins", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nContent-Length: 99\r\n\r\n", 5},
        {"no headers at all", "HTTP/1.1 200 OK\r\n\r\nContent-Encoding: gzip", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mini_httpres res;
        EXPECT_GT(ParseExact(res, c.reply), 0);
        EXPECT_EQ(res.GetContentLength(), c.content_length);
        EXPECT_FALSE(res.HasHeader(L"CONTENT-ENCODING"));
        // The same inside a video frame.
        EXPECT_GT(ParseExact(res, video_frame_encode(c.reply)), 0);
        EXPECT_EQ(res.GetContentLength(), c.content_length);
        EXPECT_FALSE(res.HasHeader(L"CONTENT-ENCODING"));
    }
}

TEST(MiniHttpRes, ContentLengthOnlyFromPlainDigits) {
    // Only decimal digits with surrounding whitespace, tabs included, are accepted. A sign,
    // trailing letters, an inner space, an empty value or a value past INT64_MAX all leave the
    // length at 0.
    const struct {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"1234", 1234},
        {"0", 0},
        {"\t10\t", 10},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},  // past int64
        {"99999999999999999999999", 0},
        {"-5", 0},
        {"+7", 0},
        {"abc", 0},
        {"12abc", 0},
        {"1 2", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        mini_httpres res;
        const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n";
        // The head still parses to its full length; a bad value only leaves the content length
        // unset.
        ASSERT_EQ(ParseExact(res, reply), static_cast<int>(reply.size()));
        EXPECT_EQ(res.GetContentLength(), c.expected);
    }
}

// A caller feeds the bytes as they arrive: every prefix short of the whole
// head is refused with a failure at its end, the full head gives its length,
// and no prefix is read past its end.
TEST(MiniHttpRes, GrowingPrefixesOfPlainAndFramedReplies) {
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\nContent-Range: bytes 0-2/9\r\n\r\n";
    const std::string framed = video_frame_encode(head);
    // Runs once for the plain head and once for it wrapped in a frame. With the frame, even a cut
    // inside the frame's own head must report the cut point.
    for (const std::string& whole : {head, framed}) {
        mini_httpres res;
        // n = 0 is included; the empty input fails at position 0, like the "empty" table row.
        for (size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_LT(ParseExact(res, std::string_view(whole).substr(0, n)), 0);
            // Short of the whole head, the parse stops at the end of what it got.
            EXPECT_EQ(res.last_error().position, n) << res.last_error().message();
        }
        // Trailing body bytes are not counted. The result is the length of the head, or of the
        // whole frame.
        EXPECT_EQ(ParseExact(res, whole + "abc"), static_cast<int>(whole.size()));
        EXPECT_FALSE(res.last_error());
        EXPECT_EQ(res.GetStatus(), 206);
        EXPECT_EQ(res.GetContentLength(), 3);
        EXPECT_EQ(res.GetHeader(L"CONTENT-RANGE"), L"bytes 0-2/9");
        // For a framed reply, raw starts with the decoded head, not with the frame bytes.
        EXPECT_EQ(res.raw().substr(0, head.size()), head);
    }
}

// The layout is "video", the text length as four big-endian bytes, then the base64 text. Four
// input bytes give eight characters with padding, and empty input gives a bare 9-byte head.
TEST(VideoFrame, EncodeLayout) {
    const std::string frame = video_frame_encode("HTTP");
    EXPECT_EQ(frame, std::string("video\0\0\0\x08SFRUUA==", 17));
    EXPECT_EQ(video_frame_encode(""), std::string("video\0\0\0\0", 9));
}

TEST(VideoFrame, DecodeChecksMagicCapacityAndLength) {
    const std::string good = video_frame_encode("foobar");  // L = 8, 6 bytes
    // capacity must exceed L/4*3+2; for L = 8 that bound is 8, so 9 passes and 8 is refused. The
    // result is the decoded byte count: 0 when the data is not a frame or not whole, and -1 when
    // the text is complete but not base64. consumed is the frame size (17 = 9 + 8, or 9 for empty
    // text) and 0 when nothing is taken.
    const struct {
        const char* name;
        std::string frame;
        size_t capacity;
        int result;
        size_t consumed;
    } cases[] = {
        {"fits", good, 9, 6, 17},
        {"capacity must exceed L/4*3+2", good, 8, 0, 0},
        {"not a frame", "Video" + good.substr(5), 64, 0, 0},
        {"head only", good.substr(0, 9), 64, 0, 0},
        {"shorter than the head", good.substr(0, 7), 64, 0, 0},
        {"text cut short", good.substr(0, 16), 64, 0, 0},
        // Only a decoder that reads before checking would touch the buffer here.
        {"huge L, little data", Frame(0xFFFFFFF0, "Zm9v"), SIZE_MAX, 0, 0},
        {"malformed text", Frame(8, "Zm9v!!!!"), 64, -1, 17},
        {"empty text", Frame(0, ""), 64, 0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame(c.frame.begin(), c.frame.end());
        // out never holds more than 64 bytes, whatever capacity claims.
        std::vector<uint8_t> out(std::min<size_t>(c.capacity, 64), 0xAA);
        // Starting from a nonzero value shows that every outcome writes consumed, including 0.
        size_t consumed = 12345;
        EXPECT_EQ(video_frame_decode(c.capacity, out.data(), frame.data(), frame.size(), &consumed), c.result);
        EXPECT_EQ(consumed, c.consumed);
        // Only a positive result promises decoded bytes to compare.
        if (c.result > 0) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + c.result), "foobar");
        }
    }
}

}  // namespace
