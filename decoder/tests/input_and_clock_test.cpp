// The reader over the owner's callbacks and the play clock, driven by hand.
#include "decoder/abort_signal.h"
#include "decoder/callback_input.h"
#include "decoder/play_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

namespace kavo::orrisk {
namespace {

using namespace std::chrono_literals;

// A resource of `size` bytes whose read answers are scripted: each entry is
// what one read answers (a byte count, 0 or -1); after the script, reads
// give what is left.
struct scripted_owner {
    int64_t size = 0;
    int64_t pos = 0;
    std::deque<int32_t> answers;
    int reads = 0;
    int64_t refused_seek_at = -2;
    int size_unknown_reads = 0;  // the size is -1 until this many reads were made

    static int32_t open(void*, intptr_t) { return 0; }
    static int32_t close(void*) { return 0; }
    static int32_t size_of(void* o, int64_t* s) {
        auto* self = static_cast<scripted_owner*>(o);
        *s = self->reads < self->size_unknown_reads ? -1 : self->size;
        return 0;
    }
    static int32_t read(void* o, uint8_t* buf, int32_t count) {
        auto* self = static_cast<scripted_owner*>(o);
        ++self->reads;
        int32_t n = static_cast<int32_t>(std::min<int64_t>(count, self->size - self->pos));
        if (!self->answers.empty()) {
            n = self->answers.front();
            self->answers.pop_front();
        }
        for (int32_t i = 0; i < std::min(n, count); ++i) buf[i] = static_cast<uint8_t>(self->pos + i);
        if (n > 0) self->pos += n;
        return n;
    }
    static int64_t seek(void* o, int64_t pos, int32_t) {
        auto* self = static_cast<scripted_owner*>(o);
        if (pos == self->refused_seek_at) return -1;
        self->pos = pos;
        return pos;
    }
    stream_callbacks callbacks() { return {this, open, close, size_of, read, seek}; }
};

struct read_case {
    const char* name;
    int64_t size;
    int64_t start;
    std::deque<int32_t> answers;
    int want;       // result of one read of 16 bytes
    int min_reads;  // reads of the owner it took
};

class ReadAnswers : public ::testing::TestWithParam<read_case> {};

TEST_P(ReadAnswers, ResultAndRetries) {
    const read_case& c = GetParam();
    scripted_owner owner;
    owner.size = c.size;
    owner.answers = c.answers;
    abort_signal stop;
    callback_input in(owner.callbacks(), stop, 1ms);
    std::atomic<bool> waiting{false};
    in.report_waiting(&waiting);
    if (c.start > 0) {
        ASSERT_EQ(in.seek(c.start, 0), c.start);
    }
    uint8_t buf[16];
    EXPECT_EQ(in.read(buf, sizeof buf), c.want);
    EXPECT_FALSE(waiting.load()) << "a read that ended still says it waits for data";
    EXPECT_GE(owner.reads, c.min_reads);
    if (c.want > 0) {
        EXPECT_EQ(in.position(), c.start + c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Input, ReadAnswers,
    ::testing::Values(read_case{"not_downloaded_yet_is_asked_again", 100, 0, {-1, -1, -1, 7}, 7, 4},
                      read_case{"nothing_before_the_size_is_asked_again", 100, 40, {0, 0, 5}, 5, 3},
                      read_case{"nothing_at_the_size_is_the_end", 100, 100, {0}, callback_input::end_of_data, 1},
                      read_case{"nothing_with_unknown_size_is_the_end", 0, 0, {0}, callback_input::end_of_data, 1},
                      read_case{"more_than_asked_is_refused", 100, 0, {17}, callback_input::failed, 1},
                      read_case{"other_negative_answers_fail", 100, 0, {-7}, callback_input::failed, 1},
                      // The service answers size -1 for a resource it no longer has (a
                      // second play replaced it): the read fails instead of waiting.
                      read_case{"refused_without_a_resource_fails", -1, 0, {-1}, callback_input::failed, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A network address: its task knows no size (-1) and refuses reads until
// it has found and opened its torrent. That start is waited through; a
// resource whose size was known and is gone again fails as before.
TEST(Input, ALateStarterIsWaitedForUntilItsSizeIsKnown) {
    scripted_owner owner;
    owner.size = 100;
    owner.size_unknown_reads = 5;
    owner.answers = {-1, -1, -1, -1, -1, 8};
    abort_signal stop;
    callback_input in(owner.callbacks(), stop, 1ms, /*starts_late=*/true);
    uint8_t buf[8];
    EXPECT_EQ(in.read(buf, sizeof buf), 8);
    EXPECT_EQ(owner.reads, 6);
    // Dropped by the service: its size is unknown again, the read fails.
    owner.size = -1;
    owner.answers = {-1};
    EXPECT_EQ(in.read(buf, sizeof buf), callback_input::failed);
}

// A read that waits for data says so while it waits (the player shows
// "buffering"), and no longer once it has ended, however it ended.
TEST(Input, StopEndsAReadThatWaitsForData) {
    scripted_owner owner;
    owner.size = 100;
    owner.answers.assign(1000000, -1);
    abort_signal stop;
    std::atomic<bool> waiting{false};
    callback_input in(owner.callbacks(), stop, 5ms);
    in.report_waiting(&waiting);
    int result = 0;
    std::thread reader([&] {
        uint8_t buf[8];
        result = in.read(buf, sizeof buf);
    });
    for (int i = 0; i < 2000 && !waiting.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(waiting.load());
    stop.raise();
    reader.join();
    EXPECT_EQ(result, callback_input::stopped);
    EXPECT_FALSE(waiting.load());
    // Once stopped, the owner is not asked again.
    const int reads = owner.reads;
    uint8_t buf[8];
    EXPECT_EQ(in.read(buf, sizeof buf), callback_input::stopped);
    EXPECT_EQ(owner.reads, reads);
}

// The pause between asks for bytes not there yet runs on the signal's
// clock: it ends when that clock has moved the whole pause, not before.
TEST(Input, ThePauseBeforeAskingAgainRunsOnTheSignalsClock) {
    kavo::manual_clock clock;
    scripted_owner owner;
    owner.size = 100;
    owner.answers = {-1, 7};
    abort_signal stop(clock);
    callback_input in(owner.callbacks(), stop, 1h);
    std::atomic<int> result{0};
    std::thread reader([&] {
        uint8_t buf[8];
        result = in.read(buf, sizeof buf);
    });
    const bool asleep = clock.WaitUntilAsleep();
    if (!asleep) stop.raise();  // a pause on real time would last the hour
    if (asleep) {
        EXPECT_EQ(owner.reads, 1);
        clock.Advance(59min);
        EXPECT_TRUE(clock.WaitUntilAsleep());
        EXPECT_EQ(owner.reads, 1) << "asked again before the pause was over";
        clock.Advance(1min);
    }
    reader.join();
    ASSERT_TRUE(asleep) << "the pause does not run on the signal's clock";
    EXPECT_EQ(result.load(), 7);
    EXPECT_EQ(owner.reads, 2);
}

TEST(Input, SeekForms) {
    scripted_owner owner;
    owner.size = 1000;
    abort_signal stop;
    callback_input in(owner.callbacks(), stop, 1ms);
    EXPECT_EQ(in.seek(300, 0), 300);
    EXPECT_EQ(in.seek(-100, 1), 200);
    EXPECT_EQ(owner.pos, 200);
    EXPECT_EQ(in.seek(-10, 2), 990);
    EXPECT_EQ(in.seek(-1, 0), -1);
    EXPECT_EQ(in.seek(0, 7), -1);
    EXPECT_EQ(in.position(), 990);
    // A seek the owner refuses leaves the position where it was.
    owner.refused_seek_at = 500;
    EXPECT_EQ(in.seek(500, 0), -1);
    EXPECT_EQ(in.position(), 990);
    // From the end needs a known size.
    owner.size = 0;
    EXPECT_EQ(in.seek(-10, 2), -1);
}

TEST(Clock, RunsPausesAndFollowsTheSound) {
    int64_t wall = 5000;
    play_clock clock([&] { return wall; });
    clock.reset(0);
    wall += 400;
    EXPECT_EQ(clock.now(), 400);
    clock.set_paused(true);
    wall += 1000;
    EXPECT_EQ(clock.now(), 400) << "a paused clock stands still";
    clock.heard(9000);
    EXPECT_EQ(clock.now(), 400) << "sound drained during a pause does not move it";
    clock.set_paused(false);
    wall += 100;
    EXPECT_EQ(clock.now(), 500);
    clock.heard(450);
    EXPECT_EQ(clock.now(), 450);
    wall += 50;
    EXPECT_EQ(clock.now(), 500);
    clock.reset(2000);  // a seek
    EXPECT_EQ(clock.now(), 2000);
}

// The stream thread naps while it has nothing to do (paused, say); a seek
// wakes it, so it starts at once instead of after the nap. A wake given
// before the nap ends that nap; the reader's waits for data are woken by a
// stop only.
TEST(Signal, AWakeEndsTheStreamThreadsNapButNotAReadersWait) {
    using clock = std::chrono::steady_clock;
    constexpr auto kLong = 30s;  // a nap nothing ends lasts this long
    abort_signal signal;
    auto t0 = clock::now();
    std::thread sleeper([&] { EXPECT_FALSE(signal.nap(kLong)); });
    std::this_thread::sleep_for(20ms);  // most likely napping by now; if not, the wake waits for it
    signal.wake();
    sleeper.join();
    EXPECT_LT(clock::now() - t0, kLong) << "the wake did not end the nap";

    t0 = clock::now();
    signal.wake();
    EXPECT_FALSE(signal.nap(kLong));
    EXPECT_LT(clock::now() - t0, kLong) << "a wake given before the nap did not end it";

    t0 = clock::now();
    signal.wake();
    EXPECT_FALSE(signal.sleep_for(50ms));
    EXPECT_GE(clock::now() - t0, 50ms) << "a wake cut a reader's wait short";
    t0 = clock::now();
    EXPECT_FALSE(signal.nap(kLong));
    EXPECT_LT(clock::now() - t0, kLong) << "the wake was lost, not kept for the next nap";

    t0 = clock::now();
    std::thread stopper([&] { EXPECT_TRUE(signal.nap(kLong)); });
    signal.raise();
    stopper.join();
    EXPECT_LT(clock::now() - t0, kLong) << "a stop did not end the nap";
    EXPECT_TRUE(signal.nap(kLong)) << "a stopped signal naps no more";
}

}  // namespace
}  // namespace kavo::orrisk
