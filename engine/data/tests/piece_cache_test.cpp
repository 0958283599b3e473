#include "engine/data/piece_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <numeric>
#include <random>
#include <thread>

#include "engine/data/video_buffer.h"
#include "support/storage_fixture.h"

namespace {

using namespace storage_fixture;
using torrent_tools::random_bytes;
using torrent_tools::read_file;

// Threads that cannot be joined (locked up, or looping for ever) end the
// test program instead of hanging it.
template <class A, class B>
void wait_or_end_program(std::future<A>& a, std::future<B>& b, const char* what) {
    const auto limit = std::chrono::seconds(60);
    if (a.wait_for(limit) == std::future_status::ready && b.wait_for(limit) == std::future_status::ready) return;
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

TEST(PieceCachePool, SizeIsCappedAndNeedsAWholePiece) {
    struct size_case {
        uint32_t cache_mib;
        int32_t piece_length;
        uint32_t size;
        int32_t blocks, block_size;
    };
    const std::vector<size_case> cases = {
        {100, 512 * 1024, 50u << 20, 99, 512 * 1024 + 12},
        {1, 16384, 1u << 20, (1 << 20) / (16384 + 12), 16384 + 12},
        {1, 2 << 20, 0, 0, 0},  // less than one piece: no cache memory
        {0, 16384, 0, 0, 0},
    };
    for (const auto& k : cases) {
        kavo_test::sandbox d;
        faulty_io io;
        task::options o;
        o.cache_mib = k.cache_mib;
        task t(d, make_torrent({{"a", std::string(static_cast<size_t>(k.piece_length), 'x')}}, k.piece_length), o, io);
        EXPECT_EQ(t.cache->CacheSize(), k.size) << k.cache_mib;
        EXPECT_EQ(t.cache->BlockCount(), k.blocks) << k.cache_mib;
        EXPECT_EQ(t.cache->BlockSize(), k.block_size) << k.cache_mib;
        EXPECT_EQ(t.cache->HasMemory(), k.size > 0);
    }
}

// Three blocks for four pieces in progress: the fourth goes to disk; once a
// piece is done its block serves the next one.
TEST(PieceCachePool, ExhaustedPoolSendsPiecesToDiskAndDoneBlocksAreReused) {
    kavo_test::sandbox d;
    faulty_io io;
    task::options o;
    o.cache_mib = 1;
    constexpr int32_t kPiece = 256 * 1024;
    const std::string a = random_bytes(6 * kPiece, 1);
    task t(d, make_torrent({{"a", a}}, kPiece), o, io);
    ASSERT_EQ(t.cache->BlockCount(), 3);
    ASSERT_TRUE(t.check());
    std::vector<std::vector<std::pair<int32_t, int32_t>>> blocks(6);
    for (int32_t p = 0; p < 6; ++p) {
        int32_t b, l;
        while (t.wrapper->NewRequest(piece_index{p}, b, l)) blocks[static_cast<size_t>(p)].emplace_back(b, l);
    }
    auto send = [&](int32_t p, size_t i) {
        auto [b, l] = blocks[static_cast<size_t>(p)][i];
        return t.wrapper->Piece_Came_In(piece_index{p}, u8(a) + int64_t{p} * kPiece + b, b, l);
    };
    for (int32_t p = 0; p < 4; ++p) ASSERT_EQ(send(p, 0), 0);
    EXPECT_TRUE(t.cache->IsCollecting(piece_index{0}) && t.cache->IsCollecting(piece_index{1}) &&
                t.cache->IsCollecting(piece_index{2}));
    EXPECT_FALSE(t.cache->IsCollecting(piece_index{3}));
    EXPECT_EQ(io.writes, 1);  // piece 3's block went straight to disk

    for (size_t i = 1; i < blocks[0].size(); ++i) ASSERT_EQ(send(0, i), 0);
    EXPECT_TRUE(t.wrapper->HasPiece(piece_index{0}));
    EXPECT_FALSE(t.cache->IsCollecting(piece_index{0}));
    ASSERT_EQ(send(4, 0), 0);
    EXPECT_TRUE(t.cache->IsCollecting(piece_index{4}));

    for (int32_t p = 1; p < 6; ++p)
        for (size_t i = p == 5 ? 0 : 1; i < blocks[static_cast<size_t>(p)].size(); ++i) ASSERT_EQ(send(p, i), 0);
    EXPECT_EQ(t.wrapper->m_lAmountLeft, 0);
    t.storage->CloseAllFiles();
    EXPECT_TRUE(read_file(t.path_of("a")) == a);
    EXPECT_EQ(t.cache->UsedBytes(), 0);
}

// Streaming keeps the last ten pieces in memory until the final flush;
// reads are served from there meanwhile.
TEST(PieceCacheStreaming, LastTenPiecesStayInMemoryUntilFlushed) {
    kavo_test::sandbox d;
    faulty_io io;
    task::options o;
    o.cache_mib = 1;
    o.seq_picker = true;
    const std::string a = random_bytes(12 * 16384 - 99, 2);
    task t(d, make_torrent({{"a", a}}, 16384), o, io);
    ASSERT_TRUE(t.check());
    for (int32_t p = 0; p < 12; ++p) ASSERT_EQ(t.deliver(p, a), 0) << p;
    std::vector<int32_t> done;
    t.cache->GetDonePieces(done);
    EXPECT_EQ(done, (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    t.storage->CloseWriteFiles();
    EXPECT_FALSE(read_file(t.path_of("a")) == a);  // the tail is not on disk yet

    std::string back(a.size(), '\0');
    ASSERT_TRUE(t.storage->Read(reinterpret_cast<uint8_t*>(back.data()), 0, static_cast<int64_t>(a.size())));
    EXPECT_TRUE(back == a);
    std::string block(100, '\0');
    ASSERT_TRUE(t.wrapper->GetPiece(piece_index{11}, 16384 - 199, reinterpret_cast<uint8_t*>(block.data()), 100));
    EXPECT_TRUE(block == a.substr(11 * 16384 + 16384 - 199, 100));
    // A block for a piece held in memory is refused.
    EXPECT_EQ(t.wrapper->Piece_Came_In(piece_index{11}, u8(a), 0, 10), CStorageWrapper::kCameInMemory);

    io.write_budget = 0;  // a flush that fails keeps the pieces in memory
    EXPECT_FALSE(t.cache->FlushDone());
    t.cache->GetDonePieces(done);
    EXPECT_EQ(done.size(), 10u);
    io.write_budget = -1;
    EXPECT_TRUE(t.cache->FlushDone());
    t.cache->GetDonePieces(done);
    EXPECT_TRUE(done.empty());
    t.storage->CloseAllFiles();
    EXPECT_TRUE(read_file(t.path_of("a")) == a);
}

// The player reads ranges that span a piece on disk and a piece in memory
// while the task thread keeps flushing memory pieces to disk. A read that
// held the storage lock while asking the cache, against a flush that holds
// the cache lock while writing, would lock both threads up; slow disk reads
// keep that window wide open.
TEST(PieceCacheLocking, PlayerReadsAndFlushesNeverWaitOnEachOther) {
    kavo_test::sandbox d;
    faulty_io io;
    task::options o;
    o.cache_mib = 1;
    o.seq_picker = true;
    constexpr int32_t kPiece = 16384;
    const std::string a = random_bytes(12 * kPiece, 3);
    task t(d, make_torrent({{"a", a}}, kPiece), o, io);
    ASSERT_TRUE(t.check());
    for (int32_t p = 0; p < 12; ++p) ASSERT_EQ(t.deliver(p, a), 0);
    ASSERT_TRUE(t.cache->FlushDone());
    io.on_read = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };

    constexpr int kRounds = 300;
    auto player = std::async(std::launch::async, [&] {
        std::string buf(2 * kPiece, '\0');
        bool same = true;
        for (int i = 0; i < kRounds; ++i) {
            // Piece 1 (disk) then piece 2 (in memory part of the time).
            const int64_t at = kPiece + 1000;
            if (!t.storage->Read(reinterpret_cast<uint8_t*>(buf.data()), at, 2 * kPiece - 2000)) return false;
            same = same && std::equal(buf.begin(), buf.begin() + 2 * kPiece - 2000, a.begin() + at);
        }
        return same;
    });
    auto flusher = std::async(std::launch::async, [&] {
        bool ok = true;
        for (int i = 0; i < kRounds; ++i) {
            ok = t.cache->AddBlock(piece_index{2}, u8(a) + 2 * kPiece, 0, kPiece) && ok;
            ok = t.cache->PieceDone(piece_index{2}) && ok;
            ok = t.cache->FlushDone() && ok;
        }
        return ok;
    });
    wait_or_end_program(player, flusher, "player read and cache flush are deadlocked");
    EXPECT_TRUE(player.get());
    EXPECT_TRUE(flusher.get());
}

// The player's thread reads on while the data thread stores arriving pieces
// in random order (through the cache, the tail kept in memory, or straight
// to disk) and flushes at the end: every byte handed to the player is the
// torrent's own, and a read either delivers or reports the data missing.
TEST(PieceCacheLocking, PlayerReadsWhilePiecesArriveGetExactlyTheTorrentsBytes) {
    for (uint32_t cache_mib : {0u, 1u}) {
        SCOPED_TRACE(cache_mib);
        kavo_test::sandbox d;
        faulty_io io;
        task::options o;
        o.cache_mib = cache_mib;
        o.seq_picker = true;
        constexpr int32_t kPiece = 16384, kPieces = 24;
        const std::string a = random_bytes(kPieces * kPiece - 777, 6);
        task t(d, make_torrent({{"v.mkv", a}}, kPiece), o, io);
        ASSERT_TRUE(t.check());
        std::vector<int32_t> order(kPieces);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(5));

        auto player = std::async(std::launch::async, [&] {
            std::string got;
            std::vector<uint8_t> buf(5000);
            while (got.size() < a.size()) {
                int32_t count = 0;
                const int32_t r = t.storage->ReadData(static_cast<int64_t>(got.size()), buf.data(), 5000, &count);
                if (r == CStorage::kReadMissing) {
                    std::this_thread::yield();
                    continue;
                }
                if (r != CStorage::kReadDelivered || count <= 0) return false;
                got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(count));
            }
            return got == a;
        });
        auto data = std::async(std::launch::async, [&] {
            bool ok = true;
            for (int32_t p : order) ok = t.deliver(p, a) == 0 && ok;
            return t.cache->FlushDone() && ok;
        });
        wait_or_end_program(player, data, "player read and piece arrival never finish");
        EXPECT_TRUE(data.get());
        EXPECT_TRUE(player.get());
        EXPECT_EQ(t.wrapper->m_lAmountLeft, 0);
    }
}

TEST(VideoBuffer, ArmsForSeeksOutsideTheLastFivePiecesOnly) {
    kavo_test::sandbox d;
    faulty_io io;
    task t(d, make_torrent({{"a", random_bytes(20 * 1000, 4)}}, 1000), {}, io);
    struct seek_case {
        int64_t position;
        bool had, armed;
    };
    const std::vector<seek_case> cases = {
        {0, false, true},      {14999, false, true}, {15000, false, false},  // piece 15 of 20
        {19999, false, false}, {5000, true, false},  {-1, false, false},
    };
    for (const auto& k : cases) {
        t.video->Close();
        EXPECT_EQ(t.video->ArmForSeek(k.position, k.had), k.armed) << k.position;
        EXPECT_EQ(t.video->IsBuffering(), k.armed) << k.position;
        if (k.armed) {
            EXPECT_EQ(t.video->Target(), k.position);
        }
    }
}

TEST(VideoBuffer, CountsFromTheTargetUpToOneMebibyteAndReportsNothingOnceComplete) {
    kavo_test::sandbox d;
    faulty_io io;
    task t(d, make_torrent({{"a", random_bytes(20 * 1000, 5)}}, 1000), {}, io);
    t.root.amount_left = 5000;
    t.video->Arm(10000);
    t.video->BlockCameIn(9999, 500000);  // before the target
    t.video->BlockCameIn(10000, 600000);
    int32_t size = -1, buffered = -1;
    EXPECT_TRUE(t.video->GetInfo(&size, &buffered));
    EXPECT_EQ(size, CVideoBuffer::kBufferSize);
    EXPECT_EQ(buffered, 600000);
    t.video->BlockCameIn(9000, 100);  // does not count, yet ends nothing
    EXPECT_TRUE(t.video->IsBuffering());
    t.video->BlockCameIn(20000, 500000);
    EXPECT_FALSE(t.video->GetInfo(nullptr, nullptr));

    t.video->Arm(0);
    t.root.amount_left = 0;
    EXPECT_TRUE(t.video->GetInfo(&size, &buffered));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buffered, 0);
}

}  // namespace
