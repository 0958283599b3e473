/*
 * Tests CPiecePicker, which puts pieces with sources into buckets by availability and builds a
 * pick order. Started ("fixed") pieces come first, then rarest-first with ties shuffled through a
 * random_source; in sequential mode the order runs ascending from a playback piece and wraps.
 * scripted_random lets a test dictate the draws, Order wraps BuildPickOrder, and ExpectConsistent
 * checks that each piece is listed exactly when it is started or has a source. Focused tests pin
 * one rule each. picker_model restates the rules as plain tables, and a randomized test compares
 * the picker against it after many mixed operations.
 */
#include "engine/data/piece_picker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <set>

#include "foundation/mini_log.h"
#include "platform/fs/fs.h"
#include "support/fake_data_mgr.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// Hands out the values it was given, then zeros.
class scripted_random : public random_source {
public:
    explicit scripted_random(std::deque<uint32_t> values) : values_(std::move(values)) {}
    // Returns the next scripted value, or 0 once the script runs out. EXPECT_LT reports a scripted
    // value that is out of range. The modulo still keeps the returned value below bound, so the
    // picker never gets an out-of-range slot.
    uint32_t Below(uint32_t bound) override {
        uint32_t v = 0;
        if (!values_.empty()) {
            v = values_.front();
            values_.pop_front();
        }
        EXPECT_LT(v, bound);
        return v % bound;
    }

private:
    std::deque<uint32_t> values_;
};

// Ascending integers from `from` up to `to` - 1; range(2, 5) is {2, 3, 4}.
std::vector<int32_t> range(int32_t from, int32_t to)  // [from, to)
{
    std::vector<int32_t> v(static_cast<size_t>(to - from));
    std::iota(v.begin(), v.end(), from);
    return v;
}

class PiecePickerTest : public ::testing::Test {
protected:
    static std::vector<int32_t> Order(CPiecePicker& p) {
        // The output starts with a bogus entry, so a BuildPickOrder that appended instead of
        // replacing would show up in every test.
        std::vector<piece_index> out = {piece_index{12345}};  // stale content must go
        p.BuildPickOrder(out);
        std::vector<int32_t> values;
        for (piece_index i : out) values.push_back(i.value());
        return values;
    }

    // Each piece with a source sits in exactly the bucket its availability
    // names, at the slot its position names.
    static void ExpectConsistent(CPiecePicker& p) {
        const std::vector<int32_t> order = Order(p);
        std::multiset<int32_t> seen(order.begin(), order.end());
        for (int32_t i = 0; i < p.PieceCount(); ++i) {
            bool fixed = std::count(p.Fixed().begin(), p.Fixed().end(), i) == 1;
            // Started pieces report availability -1 (see
            // StartedAndCompletedPiecesLeaveTheBuckets), so they are listed because they are in
            // Fixed(), not because of a bucket. A piece with availability 0 must not appear at
            // all.
            size_t expected = (p.Availability(piece_index{i}) >= 1 || fixed) ? 1 : 0;
            EXPECT_EQ(seen.count(i), expected) << "piece " << i;
        }
    }

    // box_ is declared before dir_, so the sandbox exists when dir_ reads its path.
    kavo_test::sandbox box_;
    const fs::path dir_ = box_.path();
    // Tests flip seq_picker on this object after construction, and the picker reads it on each
    // build.
    fake_settings settings_;
};

TEST_F(PiecePickerTest, NewTaskOffersNothing) {
    seeded_random rnd(1);
    // With no GotHave yet, every piece has availability 0 and nothing is offered, in either mode
    // and with zero pieces.
    CPiecePicker p(&settings_, nullptr, 50, rnd);
    EXPECT_TRUE(Order(p).empty());
    settings_.seq_picker = true;
    EXPECT_TRUE(Order(p).empty());
    CPiecePicker none(&settings_, nullptr, 0, rnd);
    EXPECT_TRUE(Order(none).empty());
}

TEST_F(PiecePickerTest, RarestFirstWithStartedPiecesAhead) {
    seeded_random rnd(7);
    CPiecePicker p(&settings_, nullptr, 40, rnd);
    // Piece i is held by i % 4 sources: levels 1, 2, 3 of ten pieces each.
    for (int32_t i = 0; i < 40; ++i)
        for (int32_t k = 0; k < i % 4; ++k) p.GotHave(piece_index{i});
    p.Remove(piece_index{9});   // level 1
    p.Remove(piece_index{3});   // level 3
    // Piece 20 has no source (20 % 4 == 0), yet it still leads with the others: started pieces are
    // offered whatever their sources.
    p.Remove(piece_index{20});  // level 0: started although nobody announced it since
    auto order = Order(p);
    // Of the 40 pieces, 30 have a source (i % 4 of 1 to 3). Pieces 9 and 3 are started, which
    // leaves 28 in buckets; piece 20 had none to subtract.
    ASSERT_EQ(order.size(), 3u + 28u);
    // Started pieces come out in the order Remove was called.
    EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + 3), (std::vector<int32_t>{9, 3, 20}));
    // Then each level whole before the next: 9, 10 and 9 pieces.
    auto level_set = [](int32_t level, int32_t except) {
        std::set<int32_t> s;
        for (int32_t i = 0; i < 40; ++i)
            if (i % 4 == level && i != except) s.insert(i);
        return s;
    };
    // The slices hold 9, 10 and 9 pieces, at offsets 3 to 12, 12 to 22 and 22 to 31.
    EXPECT_EQ(std::set<int32_t>(order.begin() + 3, order.begin() + 12), level_set(1, 9));
    EXPECT_EQ(std::set<int32_t>(order.begin() + 12, order.begin() + 22), level_set(2, -1));
    EXPECT_EQ(std::set<int32_t>(order.begin() + 22, order.end()), level_set(3, 3));
    // Availability never rises along the part after the started pieces.
    for (size_t i = 4; i < order.size(); ++i)
        EXPECT_LE(p.Availability(piece_index{order[i - 1]}), p.Availability(piece_index{order[i]})) << i;
    ExpectConsistent(p);
}

TEST_F(PiecePickerTest, TiesAreShuffledReproduciblyAndTheShuffleIsKept) {
    // One level of 30 pieces, so the whole order comes from the shuffle; the same seed must give
    // the same order.
    auto build = [&](uint32_t seed) {
        seeded_random rnd(seed);
        CPiecePicker p(&settings_, nullptr, 30, rnd);
        for (int32_t i = 0; i < 30; ++i) p.GotHave(piece_index{i});
        return Order(p);
    };
    auto a = build(42), b = build(42), c = build(43);
    EXPECT_EQ(a, b);
    // A different seed must give a different order, at least for these seeds.
    EXPECT_NE(a, c);
    std::vector<int32_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    // Whatever the shuffle, the order is a permutation of 0 to 29.
    EXPECT_EQ(sorted, range(0, 30));
}

TEST_F(PiecePickerTest, ShuffleSwapsUpdatePositions) {
    // One level holding 0, 1, 2. Draws 2, 0, 0 swap slots 0 and 2.
    scripted_random rnd({2, 0, 0});
    CPiecePicker p(&settings_, nullptr, 3, rnd);
    for (int32_t i = 0; i < 3; ++i) p.GotHave(piece_index{i});
    // Slot 0 and slot 2 swapped gives 2, 1, 0.
    EXPECT_EQ(Order(p), (std::vector<int32_t>{2, 1, 0}));
    // The swapped order stays in the bucket.
    EXPECT_EQ(Order(p), (std::vector<int32_t>{2, 1, 0}));
    // Moving a swapped piece out must take the right slot with it.
    p.LostHave(piece_index{0});
    // Its only source is gone, so piece 0 leaves its bucket and the order. The remaining order
    // depends on the position records updated by the swap.
    EXPECT_EQ(p.Availability(piece_index{0}), 0);
    EXPECT_EQ(Order(p), (std::vector<int32_t>{2, 1}));
    // Piece 2 drops to availability 0 and leaves. Piece 1 moves up to level 2 and is then the only
    // piece offered.
    p.LostHave(piece_index{2});
    p.GotHave(piece_index{1});
    EXPECT_EQ(p.Availability(piece_index{2}), 0);
    EXPECT_EQ(p.Availability(piece_index{1}), 2);
    EXPECT_EQ(Order(p), (std::vector<int32_t>{1}));
    ExpectConsistent(p);
}

TEST_F(PiecePickerTest, SequentialFromThePlaybackPiece) {
    settings_.seq_picker = true;
    seeded_random rnd(3);
    CPiecePicker p(&settings_, nullptr, 100, rnd);
    for (int32_t i = 0; i < 100; ++i) p.GotHave(piece_index{i});
    ASSERT_TRUE(p.SetSeqStart(piece_index{50}));
    // Pieces 50 to 99 come first, then the order wraps to 0 to 49.
    std::vector<int32_t> expected = range(50, 100);
    auto head = range(0, 50);
    expected.insert(expected.end(), head.begin(), head.end());
    EXPECT_EQ(Order(p), expected);

    // Started pieces are sorted into the leading run, even one before the
    // playback piece: what was begun is finished first.
    p.Remove(piece_index{70});
    p.Remove(piece_index{10});
    p.Remove(piece_index{99});
    std::vector<int32_t> with_started = {10};
    for (int32_t i : expected)
        if (i != 10) with_started.push_back(i);
    EXPECT_EQ(Order(p), with_started);

    // Rarity plays no part.
    for (int32_t k = 0; k < 3; ++k) p.GotHave(piece_index{75});
    // Piece 75 now has 4 sources, yet the sequential order is unchanged.
    EXPECT_EQ(Order(p), with_started);
}

TEST_F(PiecePickerTest, SequentialWrapsWhenNothingIsLeftAfterTheStart) {
    settings_.seq_picker = true;
    seeded_random rnd(5);
    CPiecePicker p(&settings_, nullptr, 100, rnd);
    for (int32_t i = 0; i < 99; ++i) p.GotHave(piece_index{i});  // 99 has no source
    ASSERT_TRUE(p.SetSeqStart(piece_index{99}));
    EXPECT_EQ(Order(p), range(0, 99));
    EXPECT_EQ(p.GetSeqStart(), piece_index{0});

    // A start past the last piece behaves the same.
    ASSERT_TRUE(p.SetSeqStart(piece_index{500}));
    EXPECT_EQ(Order(p), range(0, 99));
}

TEST_F(PiecePickerTest, SequentialModeFollowsTheConfigurationEachBuild) {
    seeded_random rnd(11);
    CPiecePicker p(&settings_, nullptr, 20, rnd);
    for (int32_t i = 0; i < 20; ++i) p.GotHave(piece_index{i});
    // The start is stored while in rarest-first mode and only used once sequential mode is on.
    ASSERT_TRUE(p.SetSeqStart(piece_index{5}));
    // The mode changes without any picker call; the next build reads the setting.
    settings_.seq_picker = true;
    auto seq = Order(p);
    EXPECT_EQ(seq.front(), 5);
    // Pieces 5 to 19 lead in ascending order; pieces 0 to 4 follow.
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.begin() + 15));
    settings_.seq_picker = false;
    // Back in rarest-first mode, this seed's shuffle of the single level differs from the
    // sequential order.
    EXPECT_NE(Order(p), seq);  // shuffled again
    // A picker with no settings object still builds an order.
    CPiecePicker ownerless(nullptr, nullptr, 3, rnd);
    ownerless.GotHave(piece_index{2});
    EXPECT_EQ(Order(ownerless), (std::vector<int32_t>{2}));
}

TEST_F(PiecePickerTest, NegativeSequentialStartIsRefused) {
    // Built without a random source argument.
    CPiecePicker p(&settings_, nullptr, 10);
    ASSERT_TRUE(p.SetSeqStart(piece_index{4}));
    EXPECT_FALSE(p.SetSeqStart(piece_index{-1}));
    EXPECT_FALSE(p.SetSeqStart(piece_index{INT_MIN}));
    EXPECT_EQ(p.GetSeqStart(), piece_index{4});
}

TEST_F(PiecePickerTest, BucketsGrowAndShrinkWithSources) {
    CPiecePicker p(&settings_, nullptr, 4);
    // There is one bucket per availability level from 0 up to the highest, so a fresh picker has
    // just level 0.
    EXPECT_EQ(p.BucketCount(), 1u);
    p.GotHave(piece_index{0});
    // Piece 0 reaches availability 1, so a level-1 bucket is added: 2 buckets.
    EXPECT_EQ(p.BucketCount(), 2u);
    p.GotHave(piece_index{1});
    p.GotHave(piece_index{1});
    // Piece 1 at availability 2 makes levels 0 to 2, so 3 buckets.
    EXPECT_EQ(p.BucketCount(), 3u);
    EXPECT_EQ(p.Availability(piece_index{1}), 2);
    p.LostHave(piece_index{1});
    p.LostHave(piece_index{1});
    // LostHave at zero does nothing, so counts never go negative.
    p.LostHave(piece_index{1});  // already at zero: nothing
    EXPECT_EQ(p.Availability(piece_index{1}), 0);
    EXPECT_EQ(p.Sources(piece_index{1}), 0);
    ExpectConsistent(p);
}

TEST_F(PiecePickerTest, IndicesOutsideTheTorrentAreIgnored) {
    CPiecePicker p(&settings_, nullptr, 4);
    // These cover both sides of the range and the int limits. Every call must be ignored, and
    // Availability reports -1 for an index outside the torrent.
    for (int32_t bad : {-1, 4, INT_MAX, INT_MIN}) {
        p.GotHave(piece_index{bad});
        p.LostHave(piece_index{bad});
        p.Remove(piece_index{bad});
        p.Complete(piece_index{bad});
        EXPECT_EQ(p.Availability(piece_index{bad}), -1);
    }
    EXPECT_TRUE(p.Fixed().empty());
    EXPECT_EQ(p.BucketCount(), 1u);
    EXPECT_TRUE(Order(p).empty());
}

TEST_F(PiecePickerTest, StartedAndCompletedPiecesLeaveTheBuckets) {
    CPiecePicker p(&settings_, nullptr, 6);
    for (int32_t i = 0; i < 6; ++i) p.GotHave(piece_index{i});
    p.Remove(piece_index{4});
    p.Remove(piece_index{2});
    // A second Remove of the same piece neither duplicates it in Fixed() nor changes the start
    // order {4, 2}.
    p.Remove(piece_index{4});  // once only
    EXPECT_EQ(p.Fixed(), (std::vector<int32_t>{4, 2}));
    EXPECT_EQ(p.Availability(piece_index{4}), -1);
    // Piece 4 now has availability -1 but a source count of 2: the two values are kept apart.
    p.GotHave(piece_index{4});  // counts the source, does not return it to a bucket
    EXPECT_EQ(p.Availability(piece_index{4}), -1);
    EXPECT_EQ(p.Sources(piece_index{4}), 2);

    p.Complete(piece_index{4});
    // A piece that was never started can still be completed, and completing twice is harmless.
    p.Complete(piece_index{5});  // never started
    p.Complete(piece_index{5});
    EXPECT_EQ(p.Fixed(), (std::vector<int32_t>{2}));
    // Piece 4 had 2 sources before Complete and now has 0 even after another GotHave, so
    // completion clears the count and stops further counting.
    for (int32_t done : {4, 5}) {
        p.GotHave(piece_index{done});
        EXPECT_EQ(p.Availability(piece_index{done}), -1);
        EXPECT_EQ(p.Sources(piece_index{done}), 0);
    }
    auto order = Order(p);
    // The started piece 2 comes first, then the bucketed pieces 0, 1 and 3 in any order.
    EXPECT_EQ(order.front(), 2);
    EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()), (std::set<int32_t>{0, 1, 2, 3}));
    ExpectConsistent(p);
}

TEST_F(PiecePickerTest, LostFixedHavesTakesOneSourceFromEachStartedPiece) {
    CPiecePicker p(&settings_, nullptr, 5);
    for (int32_t i = 0; i < 5; ++i)
        for (int32_t k = 0; k < 2; ++k) p.GotHave(piece_index{i});
    p.Remove(piece_index{1});
    p.Remove(piece_index{3});
    p.Remove(piece_index{4});
    p.LostHave(piece_index{4});
    p.LostHave(piece_index{4});  // 4 has no source left
    p.Complete(piece_index{3});
    // Each started piece loses one source, with a floor at zero. Piece 1 goes from 2 to 1, piece 4
    // stays at 0, and completed piece 3 and unstarted piece 0 are left alone.
    p.LostFixedHaves();
    EXPECT_EQ(p.Sources(piece_index{1}), 1);
    EXPECT_EQ(p.Sources(piece_index{4}), 0);  // not below zero
    EXPECT_EQ(p.Sources(piece_index{3}), 0);  // completed: out of the count
    EXPECT_EQ(p.Sources(piece_index{0}), 2);  // not started: untouched
    EXPECT_EQ(p.Availability(piece_index{0}), 2);
    // The started pieces stay first in line.
    EXPECT_EQ(p.Fixed(), (std::vector<int32_t>{1, 4}));
    auto order = Order(p);
    EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + 2), (std::vector<int32_t>{1, 4}));
}

// What the order must be, from plain tables: the started pieces in the
// order they were started, then the levels from one source up (any order
// inside a level); in sequential mode the started pieces and those from the
// playback piece on ascending, then those before it ascending.
struct picker_model {
    // sources and done are indexed by piece. started keeps start order. seq_start is the model's
    // playback piece.
    explicit picker_model(int32_t n) : sources(size_t(n), 0), done(size_t(n), false) {}
    std::vector<int32_t> sources;
    std::vector<bool> done;
    std::vector<int32_t> started;
    int32_t seq_start = 0;

    int32_t n() const { return int32_t(sources.size()); }
    bool valid(int32_t p) const { return p >= 0 && p < n(); }
    bool is_started(int32_t p) const { return std::count(started.begin(), started.end(), p) != 0; }
    // A piece is in a bucket only if it is not done, not started, and has at least one source.
    bool offered(int32_t p) const { return !done[size_t(p)] && !is_started(p) && sources[size_t(p)] > 0; }

    // The mutators copy the picker rules the focused tests pin. Indices outside the torrent are
    // ignored. Done pieces count nothing. Losses stop at zero. Remove ignores done and already
    // started pieces. Complete marks any valid piece done, even one never started.
    void got(int32_t p) {
        if (valid(p) && !done[size_t(p)]) ++sources[size_t(p)];
    }
    void lost(int32_t p) {
        if (valid(p) && !done[size_t(p)] && sources[size_t(p)] > 0) --sources[size_t(p)];
    }
    void remove(int32_t p) {
        if (valid(p) && !done[size_t(p)] && !is_started(p)) started.push_back(p);
    }
    void complete(int32_t p) {
        if (!valid(p)) return;
        std::erase(started, p);
        done[size_t(p)] = true;
    }
    void lost_fixed() {
        for (int32_t p : started)
            if (sources[size_t(p)] > 0) --sources[size_t(p)];
    }

    // Checks `order` against the tables; `seq` also moves the playback piece
    // to 0 when nothing is left from it on.
    void expect(const std::vector<int32_t>& order, bool seq, int32_t picker_seq_start) {
        // Started pieces and offered pieces from seq_start on form the ascending lead, and offered
        // pieces before it form the tail. If the lead is empty, the model wraps like the picker:
        // seq_start becomes 0 and the tail becomes the lead. For example, a start of 99 with no
        // offered piece from 99 on gives seq_start 0.
        if (seq) {
            std::vector<int32_t> lead, tail;
            for (int32_t p = 0; p < n(); ++p) {
                if (is_started(p) || (offered(p) && p >= seq_start))
                    lead.push_back(p);
                else if (offered(p))
                    tail.push_back(p);
            }
            if (lead.empty()) {
                seq_start = 0;
                std::swap(lead, tail);
            }
            lead.insert(lead.end(), tail.begin(), tail.end());
            EXPECT_EQ(order, lead);
            EXPECT_EQ(picker_seq_start, seq_start);
            return;
        }
        // Rarest-first order: the prefix must equal started in start order. After that, each level
        // from 1 up uses exactly as many entries as it has offered pieces, compared as a set
        // because ties are shuffled. Empty levels use nothing.
        ASSERT_GE(order.size(), started.size());
        EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + std::ptrdiff_t(started.size())), started);
        size_t at = started.size();
        for (int32_t level = 1; level <= *std::max_element(sources.begin(), sources.end()); ++level) {
            std::multiset<int32_t> want, got;
            for (int32_t p = 0; p < n(); ++p)
                if (offered(p) && sources[size_t(p)] == level) want.insert(p);
            for (size_t k = 0; k < want.size() && at < order.size(); ++k) got.insert(order[at++]);
            EXPECT_EQ(got, want) << "level " << level;
        }
        // After every level, no entry may be left over.
        EXPECT_EQ(at, order.size());
    }
};

TEST_F(PiecePickerTest, OrderMatchesAFullRebuildOnRandomStates) {
    // Random have, loss, start, completion, playback and mode changes, the
    // order taken after each (often twice, so a kept order is checked too).
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 gen(seed);
        // Between 1 and 30 pieces, so sources is never empty when max_element runs.
        const int32_t n = 1 + int32_t(gen() % 30);
        seeded_random rnd(seed);
        CPiecePicker p(&settings_, nullptr, n, rnd);
        picker_model m(n);
        bool seq = false;
        settings_.seq_picker = false;
        // Values run from -1 to n, so both neighbours of the valid range come up; with n = 5 that
        // is -1 to 5.
        auto any = [&] { return int32_t(gen() % uint32_t(n + 2)) - 1; };  // sometimes outside
        for (int step = 0; step < 400; ++step) {
            const int32_t piece = any();
            // Of 16 outcomes, 5 add a source, 2 lose one, 2 start a piece, 1 completes, 1 takes
            // one source from started pieces, 2 move the playback piece, 1 toggles the mode and 2
            // change nothing.
            switch (gen() % 16) {
                case 0:
                case 1:
                case 2:
                case 3:
                case 4:
                    p.GotHave(piece_index{piece});
                    m.got(piece);
                    break;
                case 5:
                case 6:
                    p.LostHave(piece_index{piece});
                    m.lost(piece);
                    break;
                case 7:
                case 8:
                    p.Remove(piece_index{piece});
                    m.remove(piece);
                    break;
                case 9:
                    p.Complete(piece_index{piece});
                    m.complete(piece);
                    break;
                case 10:
                    p.LostFixedHaves();
                    m.lost_fixed();
                    break;
                case 11:
                case 12:
                    // piece + 1 runs from 0 to n + 1, so starts past the last piece are tried too;
                    // the model follows only when the picker accepts.
                    if (p.SetSeqStart(piece_index{piece + 1})) m.seq_start = piece + 1;
                    break;
                case 13:
                    seq = !seq;
                    settings_.seq_picker = seq;
                    break;
                default:
                    break;  // nothing changed: the kept order must still hold
            }
            for (int again = 0; again < 1 + int(gen() % 2); ++again) {
                std::vector<int32_t> order = Order(p);
                // The picker's own start is passed in, so the model's wrap to 0 is checked as
                // well.
                m.expect(order, seq, p.GetSeqStart().value());
                // Stops at the first bad build and names the seed and step that reproduce it.
                if (::testing::Test::HasFailure()) FAIL() << "seed " << seed << " step " << step;
            }
        }
    }
}

// The picker and log live in an inner block, so both are destroyed before the file is read.
TEST_F(PiecePickerTest, DebugInfoListsTheStartedPieces) {
    fs::path path = dir_ / "task.log";
    {
        mini_log log(kavo::platform::from_fs_name(path.native()), true);
        CPiecePicker p(&settings_, &log, 10);
        p.Remove(piece_index{4});
        p.Remove(piece_index{7});
        p.DebugInfo();
        // A picker without a log must still accept DebugInfo.
        CPiecePicker silent(&settings_, nullptr, 10);
        silent.DebugInfo();
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t size_at = text.find("m_vFixed.size() = 2");
    size_t first_at = text.find("m_vFixed[ 0 ] = 4");
    size_t second_at = text.find("m_vFixed[ 1 ] = 7");
    ASSERT_NE(size_at, std::string::npos) << text;
    ASSERT_NE(first_at, std::string::npos) << text;
    ASSERT_NE(second_at, std::string::npos) << text;
    // The size line comes before the entries, and the entries follow start order.
    EXPECT_LT(size_at, first_at);
    EXPECT_LT(first_at, second_at);
}

}  // namespace
