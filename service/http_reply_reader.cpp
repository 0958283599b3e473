/*
 * Reads one HTTP reply from chunks the caller feeds in. The head is parsed until complete, only
 * status 200 is accepted, and Content-Length then sets how many body bytes to collect. Finish,
 * called when the connection ends, turns an unfinished reply into a failure. Want sizes the next
 * receive. The state goes from need_more to done or failed and then stays there, and Fail drops
 * the buffered data.
 */
#include "service/http_reply_reader.h"

#include <algorithm>

namespace {

constexpr size_t kHeadRecv = 1024;
constexpr size_t kBodyRecv = 64u << 10;

// These errors mean more bytes could still complete the head, as opposed to a malformed one.
bool incomplete(const kavo::error& e) {
    return e == http_reply_errc::no_data || e == http_reply_errc::too_short || e == http_reply_errc::head_incomplete ||
           e == http_reply_errc::frame_incomplete;
}

}  // namespace

http_reply_reader::step http_reply_reader::Fail(failure f, kavo::error e) {
    why_ = f;
    error_ = e;
    state_ = step::failed;
    data_.clear();
    return state_;
}

http_reply_reader::step http_reply_reader::Feed(std::string_view chunk) {
    if (state_ != step::need_more) return state_;
    received_ += chunk.size();
    data_.append(chunk);
    if (!head_done_) {
        mini_httpres res;
        const int parsed = res.Parse(data_);
        last_parse_ = res.last_error();
        if (incomplete(last_parse_)) {
            // An unfinished head that already exceeds max_head_ fails instead of buffering without
            // bound.
            if (data_.size() > max_head_) return Fail(failure::bad_head, {http_reply_errc::head_too_large, max_head_});
            return state_;
        }
        if (parsed <= 0) return Fail(failure::bad_head, last_parse_);
        if (static_cast<size_t>(parsed) > max_head_)
            return Fail(failure::bad_head, {http_reply_errc::head_too_large, max_head_});
        status_ = res.GetStatus();
        if (status_ != 200) return Fail(failure::bad_status, http_reply_errc::status_not_ok);
        head_done_ = true;
        // A negative length counts as 0, and an empty body then makes the reply done right after
        // the head.
        want_ = static_cast<uint64_t>(std::max<int64_t>(res.GetContentLength(), 0));
        if (want_ > max_body_) return Fail(failure::too_large, http_reply_errc::body_too_large);
        // The head bytes are removed, so data_ holds only the body from here on.
        data_.erase(0, static_cast<size_t>(parsed));
    }
    // Bytes past the declared length are not part of this reply.
    if (want_ > 0 && data_.size() > want_) data_.resize(static_cast<size_t>(want_));
    if (data_.size() > max_body_) return Fail(failure::too_large, http_reply_errc::body_too_large);
    if (data_.size() >= want_) state_ = step::done;
    return state_;
}

http_reply_reader::step http_reply_reader::Finish() {
    if (state_ != step::need_more) return state_;
    // The head arrived but the body fell short, and the error carries how many body bytes came.
    if (head_done_) return Fail(failure::broken_off, {http_reply_errc::broken_off, data_.size()});
    return Fail(failure::bad_head, received_ == 0 ? kavo::error(http_reply_errc::no_data, 0) : last_parse_);
}

size_t http_reply_reader::Want() const {
    if (state_ != step::need_more) return 0;
    // While reading the head, at most 1 KiB is received, and never more than one byte past
    // max_head_, so an oversized head is noticed. For example, max_head_ 4096 with 4000 bytes held
    // gives 97.
    if (!head_done_) return max_head_ >= data_.size() ? std::min(kHeadRecv, max_head_ + 1 - data_.size()) : 0;
    // For example, want_ 100000 with 50000 held gives min(65536, 50000) = 50000.
    return static_cast<size_t>(std::min<uint64_t>(kBodyRecv, want_ - data_.size()));
}
