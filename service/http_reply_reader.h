#pragma once
// Reads one HTTP reply (plain, or with its head inside a "video" frame) from
// chunks as they arrive: the head until it parses, then the body up to its
// content length. Both are capped, so a server cannot make us hold more
// than we are willing to. Kept apart from the socket so that any byte
// stream, cut anywhere, can be fed to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/mini_httpres.h"

class http_reply_reader {
public:
    enum class step { need_more, done, failed };
    enum class failure { none, bad_head, bad_status, too_large, broken_off };

    http_reply_reader(size_t max_head, size_t max_body) : max_head_(max_head), max_body_(max_body) {}

    // Takes the next received bytes.
    step Feed(std::string_view chunk);
    // The peer closed or a receive failed: what the bytes so far amount to.
    step Finish();
    // How many bytes the next receive should ask for at most.
    size_t Want() const;

    step state() const { return state_; }
    failure why() const { return why_; }
    // The failure as a code (none before one): for a head that did not
    // parse, the parser's code and position; past the head cap
    // head_too_large; then status_not_ok, body_too_large, or broken_off
    // with the body bytes that came as its position.
    const kavo::error& error() const { return error_; }
    bool InHead() const { return !head_done_; }
    // The reply's status once a head parsed (0 before).
    int32_t status() const { return status_; }
    const std::string& body() const { return data_; }
    // The declared body length once a head parsed (0 without one).
    uint64_t content_length() const { return want_; }
    size_t received() const { return received_; }

private:
    step Fail(failure f, kavo::error e);

    size_t max_head_;
    size_t max_body_;
    bool head_done_ = false;
    step state_ = step::need_more;
    failure why_ = failure::none;
    kavo::error error_;
    kavo::error last_parse_;
    int32_t status_ = 0;
    uint64_t want_ = 0;
    size_t received_ = 0;
    std::string data_;  // the head so far, then the body
};
