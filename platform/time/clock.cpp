#include "platform/time/clock.h"

#include <algorithm>

namespace kavo {
namespace {

template <class Source>
class real_clock final : public clock {
public:
    int64_t NowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Source::now().time_since_epoch()).count();
    }
    int Watch(std::function<void()>) override { return 0; }
    void Unwatch(int) override {}
};

}  // namespace

clock& steady_clock() {
    static real_clock<std::chrono::steady_clock> c;
    return c;
}

clock& wall_clock() {
    static real_clock<std::chrono::system_clock> c;
    return c;
}

void manual_clock::Advance(std::chrono::nanoseconds by) {
    now_.fetch_add(by.count());
    Moved();
}

void manual_clock::Set(std::chrono::nanoseconds since_epoch) {
    now_.store(since_epoch.count());
    Moved();
}

int manual_clock::Watch(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    int token = next_token_++;
    watchers_.emplace_back(token, std::move(wake));
    return token;
}

void manual_clock::Unwatch(int token) {
    std::lock_guard lk(mu_);
    std::erase_if(watchers_, [token](const auto& w) { return w.first == token; });
}

void manual_clock::Moved() {
    {
        std::lock_guard lk(mu_);
        for (auto& w : watchers_) w.second();
    }
    // A move back can put a sleeper's deadline ahead again. Taking the lock
    // orders the move before a waiter's next look.
    { std::lock_guard lk(asleep_mu_); }
    asleep_cv_.notify_all();
}

void manual_clock::Asleep(const void* who, int64_t deadline_ns) {
    {
        std::lock_guard lk(asleep_mu_);
        asleep_.emplace_back(who, deadline_ns);
    }
    asleep_cv_.notify_all();
}

void manual_clock::Awake(const void* who) {
    std::lock_guard lk(asleep_mu_);
    std::erase_if(asleep_, [who](const auto& a) { return a.first == who; });
}

bool manual_clock::WaitUntilAsleep(std::chrono::nanoseconds within) {
    std::unique_lock lk(asleep_mu_);
    return asleep_cv_.wait_for(lk, within, [this] {
        const int64_t now = now_.load();
        return std::any_of(asleep_.begin(), asleep_.end(), [now](const auto& a) { return a.second > now; });
    });
}

clock_sleeper::clock_sleeper(clock& c) : clock_(c), manual_(dynamic_cast<manual_clock*>(&c)) {
    token_ = clock_.Watch([this] {
        {
            std::lock_guard lk(mu_);
            ++moves_;
        }
        cv_.notify_all();
    });
}

clock_sleeper::~clock_sleeper() { clock_.Unwatch(token_); }

namespace {
// How long a wait on a hand-moved clock blocks before reading it again.
constexpr int64_t kLongestWaitNs = 50'000'000;
}  // namespace

bool clock_sleeper::SleepUntil(int64_t deadline_ns) {
    // A real clock needs no wake-up: the wait below ends when the time has
    // come. A hand-moved one wakes the wait through its watcher, and the
    // real-time bound only makes the loop read the time again.
    std::unique_lock lk(mu_);
    bool asleep = false;
    bool reached = false;
    for (;;) {
        if (interrupted_) break;
        int64_t now = clock_.NowNs();
        if (now >= deadline_ns) {
            reached = true;
            break;
        }
        uint64_t seen = moves_;
        if (manual_ != nullptr && !asleep) {
            // Told while mu_ is held, so a move seen by a test after this
            // still reaches the wait below through the watcher.
            manual_->Asleep(this, deadline_ns);
            asleep = true;
        }
        auto wait = std::chrono::nanoseconds(std::min(deadline_ns - now, kLongestWaitNs));
        cv_.wait_for(lk, wait, [&] { return interrupted_ || moves_ != seen; });
    }
    if (asleep) manual_->Awake(this);
    return reached;
}

void clock_sleeper::Interrupt() {
    {
        std::lock_guard lk(mu_);
        interrupted_ = true;
    }
    cv_.notify_all();
}

clock_deadline::clock_deadline(clock& c, int64_t deadline_ns, std::condition_variable* wake)
    : clock_(c), manual_(dynamic_cast<manual_clock*>(&c)), deadline_ns_(deadline_ns) {
    if (manual_ == nullptr) return;
    if (wake != nullptr) token_ = manual_->Watch([wake] { wake->notify_all(); });
    manual_->Asleep(this, deadline_ns_);
}

clock_deadline::~clock_deadline() {
    if (manual_ == nullptr) return;
    manual_->Awake(this);
    if (token_ != 0) manual_->Unwatch(token_);
}

std::chrono::nanoseconds clock_deadline::RealWait() const {
    const int64_t left = deadline_ns_ - clock_.NowNs();
    if (left <= 0) return std::chrono::nanoseconds(0);
    // A real wait is bounded too, so a far deadline cannot overflow the
    // condition variable's own time arithmetic.
    constexpr int64_t kLongestRealWaitNs = 3'600'000'000'000;
    return std::chrono::nanoseconds(std::min(left, manual_ != nullptr ? kLongestWaitNs : kLongestRealWaitNs));
}

}  // namespace kavo
