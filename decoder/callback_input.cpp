#include "decoder/callback_input.h"

namespace kavo::orrisk {

callback_input::callback_input(const stream_callbacks& cb, abort_signal& stop, std::chrono::milliseconds retry_pause,
                               bool starts_late)
    : cb_(cb), stop_(stop), retry_pause_(retry_pause), starts_late_(starts_late) {}

int64_t callback_input::size() {
    int64_t total = 0;
    cb_.size(cb_.owner, &total);
    if (total > 0) size_known_ = true;
    return total;
}

namespace {

// Clears the waiting flag whichever way a read ends.
class waiting_scope {
public:
    explicit waiting_scope(std::atomic<bool>* flag) : flag_(flag) {}
    ~waiting_scope() {
        if (flag_) flag_->store(false);
    }
    waiting_scope(const waiting_scope&) = delete;
    waiting_scope& operator=(const waiting_scope&) = delete;
    void waiting() {
        if (flag_) flag_->store(true);
    }

private:
    std::atomic<bool>* flag_;
};

}  // namespace

int callback_input::read(uint8_t* buffer, int count) {
    if (count <= 0) return 0;
    waiting_scope scope(waiting_);
    for (;;) {
        if (stop_.raised()) return stopped;
        const int32_t got = cb_.read(cb_.owner, buffer, count);
        if (got > count) {
            failure_ = "the stream answered more bytes than were asked for";
            return failed;
        }
        if (got > 0) {
            pos_ += got;
            return got;
        }
        if (got == 0) {
            // Nothing came: the end only when the position is at the size;
            // before it the service link broke or lags, so ask again.
            const int64_t total = size();
            if (total <= 0 || pos_ >= total) return end_of_data;
        } else if (got != -1) {
            failure_ = "the stream refused a read (" + std::to_string(got) + ")";
            return failed;
        } else if (size() < 0 && (size_known_ || !starts_late_)) {
            // A refused read of a resource the service does not know: it
            // was stopped, or another play took its place. Asking again
            // would wait for ever.
            failure_ = "the service no longer has this resource (it was stopped, or another play replaced it)";
            return failed;
        }
        scope.waiting();
        if (stop_.sleep_for(retry_pause_)) return stopped;
    }
}

int64_t callback_input::seek(int64_t offset, int whence) {
    int64_t target = offset;
    if (whence == 1) {
        target = pos_ + offset;
    } else if (whence == 2) {
        const int64_t total = size();
        if (total <= 0) return -1;
        target = total + offset;
    } else if (whence != 0) {
        return -1;
    }
    if (target < 0) return -1;
    if (cb_.seek(cb_.owner, target, 0) < 0) return -1;
    pos_ = target;
    return pos_;
}

}  // namespace kavo::orrisk
