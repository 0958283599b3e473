/*
 * Tests how mini_httpreq turns a path and a header map into request text. The text can be plain or
 * wrapped in a frame: "video", a 4-byte big-endian length, then base64. video_frame_decode and
 * mini_httpres::Parse turn the frame back into the same text. Other tests cover header ordering
 * and replacement, the removal of line breaks, and build_user_agent, which assembles its string
 * from values seeded into a per-test registry store and from an OS version.
 */
#include "foundation/mini_httpreq.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/mini_httpres.h"
#include "foundation/mini_registry.h"
#include "foundation/text.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// These are the registry keys that build_user_agent reads. The user-agent test seeds them to
// choose the version token and the post-platform tokens.
constexpr wchar_t kVersionVector[] = L"SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector";
constexpr wchar_t kPostPlatform50[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\\User Agent\\Post Platform";
constexpr wchar_t kPostPlatform[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\User Agent\\Post Platform";

// Every test gets an empty registry store of its own.
class HttpReq : public ::testing::Test {
protected:
    // Stores each name/value pair as a string value under the given key. A failed ASSERT here ends
    // only this helper, not the calling test.
    static void Seed(const wchar_t* key, const std::vector<std::pair<std::wstring, std::wstring>>& values) {
        mini_registry reg;
        ASSERT_TRUE(reg.Open(key, true));
        for (const auto& [name, value] : values) ASSERT_TRUE(reg.SetString(name, value));
    }

    kavo_test::sandbox box_;
    // The user-agent test deletes and recreates this root for every case, so values seeded by one
    // case never reach the next.
    const fs::path dir_ = box_.registry_root();
};

// Headers come out sorted by key whatever order they were set in. Accept and Connection are the
// defaults that a new request already has, and the path's percent escapes pass through untouched.
TEST_F(HttpReq, TrackerRequestBytesExactly) {
    mini_httpreq req;
    req.SetHeader(L"User-Agent", L"BitTorrent/3.4.2");
    req.SetHeader(L"Host", L"tracker.test");
    req.SetPath(L"/announce?info_hash=%12%ab&port=6881");
    EXPECT_EQ(req.BuildRequest("GET", "HTTP", false),
              "GET /announce?info_hash=%12%ab&port=6881 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Connection: Keep-Alive\r\n"
              "Host: tracker.test\r\n"
              "User-Agent: BitTorrent/3.4.2\r\n"
              "\r\n");
}

TEST_F(HttpReq, WebSeedRequestTravelsInVideoFrame) {
    mini_httpreq req;
    req.SetDefaultHeaders();
    req.SetPath(L"/seed/\u7247.mp4");  // wide path goes out in the ANSI code page
    req.SetHeader(L"Host", L"seed.test");
    req.SetHeader(L"Range", L"bytes=0-16383");
    req.SetHeader(L"User-Agent", L"Plenwick/1.0");
    // RemoveHeader returns 0 when it removes a header and -1 when no header of that exact spelling
    // is there.
    for (const wchar_t* key : {L"Host", L"Accept", L"Connection"}) EXPECT_EQ(req.RemoveHeader(key), 0);
    EXPECT_EQ(req.RemoveHeader(L"Host"), -1);
    EXPECT_EQ(req.RemoveHeader(L"range"), -1);  // keys are case-sensitive

    // The protocol is followed by "/1.1". With Host, Accept and Connection removed, only Range and
    // User-Agent remain.
    const std::string plain = req.BuildRequest(L"GET", L"QVTP", false);
    EXPECT_EQ(plain, "GET /seed/" + to_ansi(L"\u7247") +
                         ".mp4 QVTP/1.1\r\n"
                         "Range: bytes=0-16383\r\nUser-Agent: Plenwick/1.0\r\n\r\n");

    const std::string frame = req.BuildRequest(L"GET", L"QVTP", true);
    ASSERT_GE(frame.size(), kVideoFrameHead);
    EXPECT_EQ(frame.substr(0, 5), "video");
    // The 4 bytes after "video" are put back together, most significant byte first. They must
    // equal the number of bytes after the frame head.
    const uint32_t declared = static_cast<uint32_t>(static_cast<uint8_t>(frame[5])) << 24 |
                              static_cast<uint32_t>(static_cast<uint8_t>(frame[6])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(frame[7])) << 8 |
                              static_cast<uint8_t>(frame[8]);
    EXPECT_EQ(declared, frame.size() - kVideoFrameHead);

    // The receiving side gets back exactly the plain text.
    std::vector<uint8_t> out(plain.size() + 8);
    size_t consumed = 0;
    // The arguments are the output capacity, the output buffer, the input and its size, and where
    // to store the count of input bytes used. The 8 spare bytes let a result longer than the plain
    // text show up as a failure of the checks that follow.
    const int n = video_frame_decode(out.size(), out.data(), reinterpret_cast<const uint8_t*>(frame.data()),
                                     frame.size(), &consumed);
    ASSERT_EQ(n, static_cast<int>(plain.size()));
    EXPECT_EQ(consumed, frame.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), plain);

    // A framed request is not a reply: the reply parser refuses it.
    mini_httpres res;
    EXPECT_EQ(res.Parse(frame), mini_httpres::kFrameBadProtocol);
}

// The frame's bytes written out: "video", the text's length as 4 bytes
// big-endian, the request in base64.
TEST_F(HttpReq, VideoFrameMatchesItsByteImage) {
    mini_httpreq req;
    // All four default headers are removed so the frame holds only the request line and Range.
    // Host was never set, so its removal simply returns -1.
    for (const wchar_t* key : {L"Host", L"Accept", L"Connection", L"User-Agent"}) req.RemoveHeader(key);
    req.SetPath(L"/a");
    req.SetHeader(L"Range", L"bytes=0-9");
    // The explicit length of 61 (5 for "video", 4 for the length, 52 base64 characters) is needed
    // because the length bytes contain NULs, and the string would otherwise stop at the first one.
    const std::string image("video\x00\x00\x00\x34R0VUIC9hIFFWVFAvMS4xDQpSYW5nZTogYnl0ZXM9MC05DQoNCg==", 61);
    EXPECT_EQ(req.BuildRequest(L"GET", L"QVTP", true), image);
    std::vector<uint8_t> out(64);
    size_t consumed = 0;
    const int n = video_frame_decode(out.size(), out.data(), reinterpret_cast<const uint8_t*>(image.data()),
                                     image.size(), &consumed);
    ASSERT_GT(n, 0);
    EXPECT_EQ(consumed, image.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), "GET /a QVTP/1.1\r\nRange: bytes=0-9\r\n\r\n");
}

TEST_F(HttpReq, FramedTextRoundTripsThroughReplyParser) {
    // A server answering in kind builds its reply with the same request
    // builder: method slot "HTTP/1.1", path slot the status.
    mini_httpreq reply;
    for (const wchar_t* key : {L"Accept", L"Connection", L"User-Agent"}) reply.RemoveHeader(key);
    reply.SetPath(L"206");
    reply.SetHeader(L"Content-Length", L"16384");
    reply.SetHeader(L"Content-Range", L"bytes 0-16383/99999");
    const std::string frame = reply.BuildRequest("HTTP/1.1", "Partial", true);

    mini_httpres res;
    // The 100 trailing bytes stand for whatever follows the frame in the stream. Parse must return
    // just the frame's size, which shows it stops where the frame ends.
    ASSERT_EQ(res.Parse(frame + std::string(100, '\x7f')), static_cast<int>(frame.size()));
    EXPECT_EQ(res.GetStatus(), 206);
    EXPECT_EQ(res.GetContentLength(), 16384);
    // Headers are looked up without regard to case, and raw() returns the decoded text.
    EXPECT_EQ(res.GetHeader(L"CONTENT-RANGE"), L"bytes 0-16383/99999");
    EXPECT_EQ(res.raw(), reply.BuildRequest("HTTP/1.1", "Partial", false));
}

TEST_F(HttpReq, HeadersOrderedByUtf16UnitsAndReplacedBySpelling) {
    mini_httpreq req;
    for (const wchar_t* key : {L"Accept", L"Connection", L"User-Agent"}) req.RemoveHeader(key);
    // U+FF21 sorts after U+1F600 in UTF-16 (0xFF21 > 0xD83D), before it by code point.
    for (const wchar_t* key : {L"\uFF21", L"b", L"\U0001F600", L"a", L"B", L"b"}) req.SetHeader(key, key);
    // Setting an existing spelling replaces its value, while "B" and "b" stay separate, so six
    // sets leave five keys.
    req.SetHeader(L"b", L"replaced");
    std::vector<std::wstring> keys;
    for (const auto& [key, value] : req.headers()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"B", L"a", L"b", L"\U0001F600", L"\uFF21"}));
    EXPECT_EQ(req.headers().at(L"b"), L"replaced");
}

// Line breaks are removed rather than refused. The pieces on either side are joined, so nothing
// can start a new line.
TEST_F(HttpReq, LineBreaksInPathOrHeadersCannotInjectLines) {
    mini_httpreq req;
    req.SetPath(L"/a\r\nX-Injected: 1\r\n\r\nGET /b");
    req.SetHeader(L"Host", L"h.test\r\nX-Injected: 2");
    req.SetHeader(L"X-Key\n", L"v\r");
    const std::string text = req.BuildRequest("GET", "HTTP", false);
    EXPECT_EQ(text.find("\r\nX-Injected"), std::string::npos) << text;
    EXPECT_NE(text.find("GET /aX-Injected: 1GET /b HTTP/1.1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nHost: h.testX-Injected: 2\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nX-Key: v\r\n"), std::string::npos) << text;
    // Exactly one blank line, at the end.
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);
}

// A nullopt ie means there is no Version Vector key at all, and no version token appears. An IE
// value that is missing or too short ("7.") gives 6.0, and "7.00" gives 7.0. An unknown OS version
// falls back to 5.1. A major version of 6 or more adds Trident. The 5.0 key's tokens come before
// the other key's tokens.
TEST_F(HttpReq, UserAgentFromRegistryAndOsVersion) {
    struct Case {
        const char* name;
        std::optional<std::wstring> ie;  // nullopt: no Version Vector key
        bool ie_value = true;            // false: key without the IE value
        std::optional<os_version> os;
        std::vector<std::wstring> post50, post;
        std::wstring expected;
    };
    const Case cases[] = {
        {"nothing in the registry",
         std::nullopt,
         true,
         os_version{5, 1},
         {},
         {},
         L"Mozilla/4.0 (compatible; Windows NT 5.1)"},
        {"version unreadable", std::nullopt, true, std::nullopt, {}, {}, L"Mozilla/4.0 (compatible; Windows NT 5.1)"},
        {"IE version",
         L"8.0.7600.16385",
         true,
         os_version{5, 2},
         {},
         {},
         L"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.2)"},
        {"IE value missing",
         L"",
         false,
         os_version{5, 1},
         {},
         {},
         L"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"},
        {"IE value short",
         L"7.",
         true,
         os_version{5, 1},
         {},
         {},
         L"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"},
        {"major 6 adds Trident",
         L"8.0",
         true,
         os_version{6, 1},
         {},
         {},
         L"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)"},
        {"post platform tokens, 5.0 key first",
         L"7.00",
         true,
         os_version{10, 0},
         {L".NET CLR 2.0.50727"},
         {L"SV1"},
         L"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 10.0; Trident/4.0; .NET CLR 2.0.50727; SV1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (c.ie) {
            if (c.ie_value) {
                Seed(kVersionVector, {{L"IE", *c.ie}});
            } else {
                Seed(kVersionVector, {{L"Other", L"9.0"}});
            }
        }
        std::vector<std::pair<std::wstring, std::wstring>> values;
        // Each post-platform token is stored as a value name, with "IE" as its data.
        for (const auto& n : c.post50) values.emplace_back(n, L"IE");
        // A key is seeded only when it has tokens, so an empty list leaves the key absent.
        if (!values.empty()) Seed(kPostPlatform50, values);
        values.clear();
        for (const auto& n : c.post) values.emplace_back(n, L"IE");
        if (!values.empty()) Seed(kPostPlatform, values);

        EXPECT_EQ(build_user_agent(c.os), c.expected);
    }
}

TEST_F(HttpReq, DefaultHeadersCarryThisMachinesUserAgent) {
    const std::optional<os_version> os = read_os_version();
    ASSERT_TRUE(os.has_value());  // uname always answers on Linux
    const std::wstring agent = build_user_agent();
    const std::wstring nt = L"Windows NT " + std::to_wstring(os->major) + L"." + std::to_wstring(os->minor);
    // Nothing is seeded here, so the agent holds only the real OS version and, from major version
    // 6, Trident.
    EXPECT_EQ(agent, L"Mozilla/4.0 (compatible; " + nt + (os->major >= 6 ? L"; Trident/4.0)" : L")"));

    mini_httpreq req;
    // A request whose path was never set has two spaces between the method and the protocol, and
    // it carries all three default headers.
    EXPECT_EQ(req.BuildRequest("GET", "HTTP", false),
              "GET  HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nUser-Agent: " + to_ansi(agent) + "\r\n\r\n");
}

}  // namespace
