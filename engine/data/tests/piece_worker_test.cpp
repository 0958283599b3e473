/*
 * Tests piece_worker, which takes jobs carrying a piece, a position, bytes, the expected SHA-1
 * digest and a write flag. It checks the bytes and writes good pieces through a writer callback,
 * calls a wake callback, and hands back results through Take. The first test checks submission
 * order, outcomes, which writes happen, that bytes are returned, and that PendingBytes counts
 * until Take. The second checks that destruction waits for queued writes.
 */
#include "engine/data/piece_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sha1.h"

namespace {

struct write_call {
    int64_t position;
    std::vector<uint8_t> bytes;
};

// The digest is taken before the corruption flip, so a corrupt job's bytes no longer match it.
// Position is piece * 1000, so piece 9 sits at 9000.
piece_worker::job make_job(int32_t piece, uint8_t fill, bool write, bool corrupt = false) {
    piece_worker::job j;
    j.piece = piece;
    j.position = int64_t{piece} * 1000;
    j.bytes.assign(1000, fill);
    j.digest = sha1_of({j.bytes.data(), j.bytes.size()});
    if (corrupt) j.bytes[500] ^= 1;
    j.write = write;
    return j;
}

TEST(PieceWorker, ResultsComeInSubmissionOrderAndOnlyGoodPiecesAreWritten) {
    struct job_case {
        int32_t piece;
        bool write;
        bool corrupt;
        bool writer_fails;
        piece_worker::outcome expected;
    };
    const std::vector<job_case> cases = {
        {7, true, false, false, piece_worker::kPassed},  {2, true, true, false, piece_worker::kBadData},
        {5, false, false, false, piece_worker::kPassed}, {0, true, false, true, piece_worker::kWriteFailed},
        {3, false, true, false, piece_worker::kBadData}, {9, true, false, false, piece_worker::kPassed},
    };
    std::mutex lock;
    std::vector<write_call> writes;
    std::atomic<int> wakes{0};
    piece_worker w(
        [&](const uint8_t* data, int64_t position, int64_t length) {
            std::lock_guard g(lock);
            writes.push_back({position, std::vector<uint8_t>(data, data + length)});
            // Only piece 0 sits at position 0, so only its write fails and it reports
            // kWriteFailed.
            return position != 0;  // piece 0's write fails
        },
        [&] { ++wakes; });
    int64_t submitted = 0;
    for (const auto& c : cases) {
        w.Submit(make_job(c.piece, static_cast<uint8_t>(c.piece + 1), c.write, c.corrupt));
        submitted += 1000;
    }
    w.Finish();
    // Finished jobs still count toward PendingBytes, 6000 here, until Take hands them over.
    EXPECT_EQ(w.PendingBytes(), submitted);  // until taken
    EXPECT_GE(wakes.load(), 1);
    std::vector<piece_worker::result> results;
    w.Take(results);
    EXPECT_EQ(w.PendingBytes(), 0);
    ASSERT_EQ(results.size(), cases.size());
    std::vector<int64_t> written_at;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i].piece, cases[i].piece) << i;
        EXPECT_EQ(results[i].what, cases[i].expected) << cases[i].piece;
        EXPECT_EQ(results[i].written, cases[i].write) << cases[i].piece;
        EXPECT_EQ(results[i].bytes.size(), 1000u);  // given back, failed or not
        // Expected writes are 7, 0 and 9, at 7000, 0 and 9000 in that order; piece 0 is included
        // because the writer was called even though it failed.
        if (cases[i].write && !cases[i].corrupt) written_at.push_back(int64_t{cases[i].piece} * 1000);
    }
    std::lock_guard g(lock);
    ASSERT_EQ(writes.size(), written_at.size());
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].position, written_at[i]);
        EXPECT_EQ(writes[i].bytes, std::vector<uint8_t>(1000, static_cast<uint8_t>(written_at[i] / 1000 + 1)));
    }
    // Nothing more after the results were taken.
    results.clear();
    w.Take(results);
    EXPECT_TRUE(results.empty());
}

// Closing with pieces queued writes every one of them before the worker is
// gone, and nothing after.
TEST(PieceWorker, DestructionFinishesTheQueuedWritesFirst) {
    std::atomic<int> writes{0};
    std::atomic<bool> gone{false};
    std::atomic<bool> late{false};
    {
        piece_worker w(
            [&](const uint8_t*, int64_t, int64_t) {
                // The delay keeps writes queued when the worker goes out of scope.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (gone) late = true;
                ++writes;
                return true;
            },
            nullptr);
        for (int32_t p = 0; p < 8; ++p) w.Submit(make_job(p, 1, true));
    }
    // gone is set only after the destructor returns, so a write that sees it ran too late.
    gone = true;
    EXPECT_EQ(writes.load(), 8);
    EXPECT_FALSE(late.load());
}

}  // namespace
