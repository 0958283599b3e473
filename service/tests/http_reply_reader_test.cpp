/*
 * Checks that http_reply_reader reaches the same state, failure kind, error code and position,
 * status and body whether a reply arrives byte by byte, seven bytes at a time or whole, and that
 * its 512-byte head cap and 1024-byte body cap hold.
 */
#include "service/http_reply_reader.h"

#include <gtest/gtest.h>

#include "support/stub_server.h"

namespace {

using step = http_reply_reader::step;
using failure = http_reply_reader::failure;
using errc = http_reply_errc;

TEST(HttpReplyReader, OutcomeDoesNotDependOnSegmentsAndCapsHold) {
    struct row {
        const char* name;
        std::string bytes;
        step state;
        failure why;
        kavo::error error;
        int status;
        std::string body;
    };
    // The 600 x's alone pass the 512-byte head cap, so the row expects the error at position 512.
    const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(600, 'x') + "\r\n\r\n";
    // The head stops inside a header name, so the row expects the error at its full length, where
    // the bytes ran out.
    const std::string cut_head = "HTTP/1.1 200 OK\r\nContent-Len";
    const row rows[] = {
        {"plain", stub::http_reply(200, "hello"), step::done, failure::none, {}, 200, "hello"},
        {"framed head, raw body", stub::framed_reply(200, "abc"), step::done, failure::none, {}, 200, "abc"},
        {"bytes past the length", stub::http_reply(200, "hello") + "junk", step::done, failure::none, {}, 200, "hello"},
        {"error status", stub::http_reply(404, "gone"), step::failed, failure::bad_status, errc::status_not_ok, 404,
         ""},
        {"not a reply", "hello there, friend\r\n\r\n", step::failed, failure::bad_head, {errc::bad_protocol, 0}, 0, ""},
        {"head over its cap", big_head, step::failed, failure::bad_head, {errc::head_too_large, 512}, 0, ""},
        {"body over its cap", stub::http_reply(200, std::string(2000, 'b')), step::failed, failure::too_large,
         errc::body_too_large, 200, ""},
        {"body broken off",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         step::failed,
         failure::broken_off,
         {errc::broken_off, 3},
         200,
         ""},
        {"head broken off", cut_head, step::failed, failure::bad_head, {errc::head_incomplete, cut_head.size()}, 0, ""},
        {"nothing came", "", step::failed, failure::bad_head, {errc::no_data, 0}, 0, ""},
    };
    for (const auto& r : rows) {
        // Pieces of 1 and 7 bytes split the head and body at many points; the whole length gives
        // one Feed unless Want is smaller.
        for (size_t cut : {size_t{1}, size_t{7}, r.bytes.size()}) {
            SCOPED_TRACE(std::string(r.name) + " in pieces of " + std::to_string(cut));
            http_reply_reader reader(512, 1024);
            // Feeding stops once the reader leaves need_more, so trailing "junk" and bytes after a
            // failure never reach it.
            for (size_t at = 0; at < r.bytes.size() && reader.state() == step::need_more;) {
                // Want bounds each piece, so no Feed passes more than the reader asks for; a zero
                // here would loop forever, hence the assert.
                const size_t n = std::min({cut, r.bytes.size() - at, reader.Want()});
                ASSERT_GT(n, 0u);
                reader.Feed(std::string_view(r.bytes).substr(at, n));
                at += n;
            }
            // Finish runs even after every byte went in; the cut head, cut body and empty rows
            // expect their failures after it.
            reader.Finish();
            EXPECT_EQ(reader.state(), r.state);
            EXPECT_EQ(reader.why(), r.why);
            EXPECT_EQ(reader.error().code, r.error.code) << reader.error().message();
            EXPECT_EQ(reader.error().position, r.error.position);
            EXPECT_EQ(reader.status(), r.status);
            EXPECT_EQ(reader.body(), r.body);
        }
    }
}

}  // namespace
