#include "engine/data/storage_wrapper.h"

#include <gtest/gtest.h>

#include "support/storage_fixture.h"

namespace {

using namespace storage_fixture;
using torrent_tools::random_bytes;
using torrent_tools::read_file;

std::vector<std::pair<int32_t, int32_t>> all_requests(CStorageWrapper& w, int32_t piece) {
    std::vector<std::pair<int32_t, int32_t>> out;
    int32_t b, l;
    while (w.NewRequest(piece_index{piece}, b, l)) out.emplace_back(b, l);
    return out;
}

TEST(WrapperRequests, BlocksCoverEachPieceInRequestSizedSteps) {
    using blocks = std::vector<std::pair<int32_t, int32_t>>;
    struct layout_case {
        int32_t piece_length;
        blocks expected;
    };
    const std::vector<layout_case> cases = {
        {16380 * 2, {{0, 16380}, {16380, 16380}}},
        {40000, {{0, 16380}, {16380, 16380}, {32760, 7240}}},
        {100, {{0, 100}}},
    };
    for (const auto& k : cases) {
        kavo_test::sandbox d;
        faulty_io io;
        // Two pieces; the second is short, its blocks follow the same rule.
        task t(d, make_torrent({{"a", random_bytes(static_cast<size_t>(k.piece_length) + 10, 1)}}, k.piece_length), {},
               io);
        ASSERT_TRUE(t.check());
        EXPECT_EQ(all_requests(*t.wrapper, 0), k.expected) << k.piece_length;
        EXPECT_EQ(all_requests(*t.wrapper, 1), (blocks{{0, 10}}));
        EXPECT_FALSE(t.wrapper->Do_I_have_requests(0));
    }
}

TEST(WrapperRequests, LostRequestsComeBackOnceEach) {
    kavo_test::sandbox d;
    faulty_io io;
    task t(d, make_torrent({{"a", random_bytes(40000, 2)}}, 40000), {}, io);
    ASSERT_TRUE(t.check());
    const int64_t unrequested = t.wrapper->BytesNotRequested();
    auto blocks = all_requests(*t.wrapper, 0);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(t.statics->m_vPieceStates[0], kPieceRequested);
    t.wrapper->RequestLost(blocks[1].first, piece_index{0}, blocks[1].second);
    t.wrapper->RequestLost(blocks[0].first, piece_index{0}, blocks[0].second);
    t.wrapper->RequestLost(blocks[2].first, piece_index{0}, blocks[2].second);
    EXPECT_EQ(t.statics->m_vPieceStates[0], kPieceNone);
    // One loss too many (none is out) changes nothing.
    t.wrapper->RequestLost(0, piece_index{0}, 16380);
    EXPECT_EQ(t.wrapper->ActiveRequests(0), 0);
    EXPECT_EQ(t.wrapper->BytesNotRequested(), unrequested);
    EXPECT_EQ(all_requests(*t.wrapper, 0).size(), 3u);
}

// Every piece delivered block by block, through the cache or straight to
// disk, ends on disk intact, and completion is announced once.
TEST(WrapperDownload, WholeTorrentArrivesThroughCacheOrDisk) {
    for (uint32_t cache_mib : {0u, 1u}) {
        kavo_test::sandbox d;
        faulty_io io;
        const std::string a = random_bytes(50000, 3), b = random_bytes(33333, 4);
        task::options o;
        o.cache_mib = cache_mib;
        task t(d, make_torrent({{"x/a", a}, {"b", b}}, 32768), o, io);
        ASSERT_TRUE(t.check());
        ASSERT_EQ(t.cache->HasMemory(), cache_mib > 0);
        EXPECT_EQ(t.root.finished_calls, 0);
        const std::string all = a + b;
        for (int32_t p = 0; p < t.torrent.GetPieceCount(); ++p) EXPECT_EQ(t.deliver(p, all), 0) << p;
        EXPECT_EQ(t.wrapper->m_lAmountLeft, 0);
        EXPECT_EQ(t.root.finished_calls, 1);
        for (int32_t p = 0; p < t.torrent.GetPieceCount(); ++p) {
            EXPECT_TRUE(t.wrapper->HasPiece(piece_index{p}));
            EXPECT_EQ(t.statics->m_vPieceStates[static_cast<size_t>(p)], kPieceComplete);
        }
        t.storage->CloseAllFiles();
        EXPECT_TRUE(read_file(t.path_of("x/a")) == a);
        EXPECT_TRUE(read_file(t.path_of("b")) == b);
        EXPECT_EQ(t.cache->UsedBytes(), 0);  // every block went back to the pool
    }
}

TEST(WrapperDownload, AFailedHashMakesThePieceWhollyRequestableAgain) {
    for (uint32_t cache_mib : {0u, 1u}) {
        kavo_test::sandbox d;
        faulty_io io;
        const std::string a = random_bytes(40000, 5);
        task::options o;
        o.cache_mib = cache_mib;
        task t(d, make_torrent({{"a", a}}, 40000), o, io);
        ASSERT_TRUE(t.check());
        std::string bad = a;
        bad[20000] ^= 0x55;
        EXPECT_EQ(t.deliver(0, bad),
                  cache_mib ? CStorageWrapper::kCacheCheckFailed : CStorageWrapper::kDiskCheckFailed);
        EXPECT_FALSE(t.wrapper->HasPiece(piece_index{0}));
        EXPECT_EQ(t.wrapper->BadDataSize(), 40000);
        EXPECT_EQ(t.statics->m_vPieceStates[0], kPieceNone);
        EXPECT_EQ(t.wrapper->BytesNotRequested(), 40000);
        // The failed bytes stay readable for the blame of their senders.
        std::string got(16380, '\0');
        auto* out = reinterpret_cast<uint8_t*>(got.data());
        ASSERT_TRUE(t.wrapper->FailedBytes(0, 16380, 16380, out));
        EXPECT_EQ(got, bad.substr(16380, 16380));
        EXPECT_TRUE(t.wrapper->FailedBytes(0, 32760, 7240, out));
        EXPECT_FALSE(t.wrapper->FailedBytes(0, 32760, 7241, out));
        EXPECT_FALSE(t.wrapper->FailedBytes(0, -1, 10, out));
        EXPECT_FALSE(t.wrapper->FailedBytes(1, 0, 10, out));
        auto again = all_requests(*t.wrapper, 0);
        ASSERT_EQ(again.size(), 3u);
        EXPECT_EQ(again.front(), (std::pair<int32_t, int32_t>{0, 16380}));
        for (auto [begin, length] : again) t.wrapper->RequestLost(begin, piece_index{0}, length);
        EXPECT_EQ(t.deliver(0, a), 0);
        EXPECT_TRUE(t.wrapper->HasPiece(piece_index{0}));
        EXPECT_FALSE(t.wrapper->FailedBytes(0, 0, 10, out));  // checked again since
    }
}

// A data file whose name the file system refuses can never be written:
// the task stops asking, once, with its status and a log line, rather
// than fetching the blocks again for ever.
TEST(WrapperDownload, AFileThatCannotBeCreatedStopsTheTask) {
    for (uint32_t cache_mib : {0u, 1u}) {
        kavo_test::sandbox d;
        faulty_io io;
        const std::string a = random_bytes(80000, 6);
        task::options o;
        o.cache_mib = cache_mib;
        task t(d, make_torrent({{std::string(300, 'n'), a}}, 40000), o, io);
        ASSERT_TRUE(t.check());
        ASSERT_EQ(t.statics->m_nStatus, kStatusDownloading);
        const int32_t code = t.deliver(0, a);
        EXPECT_EQ(code, CStorageWrapper::kDiskWriteFailed) << cache_mib;
        EXPECT_TRUE(t.wrapper->StoreFailed()) << cache_mib;
        EXPECT_EQ(t.statics->m_nStatus, kStatusStoreFailed) << cache_mib;
        int32_t b, l;
        EXPECT_FALSE(t.wrapper->Do_I_have_requests(0));
        EXPECT_FALSE(t.wrapper->Do_I_have_requests(1));
        EXPECT_FALSE(t.wrapper->NewRequest(piece_index{1}, b, l));
        const std::string log = read_file(d / "log/task.log");
        const size_t at = log.find("cannot store the data, the task stops");
        ASSERT_NE(at, std::string::npos) << cache_mib;
        EXPECT_NE(log.find("File name too long", at), std::string::npos) << cache_mib;
        EXPECT_EQ(log.find("cannot store the data", at + 1), std::string::npos) << "logged once";
    }
}

// A block that is not stored whole leaves its piece not had, on both paths,
// and is fetched again instead of being waited for forever.
TEST(WrapperDownload, AShortWriteLeavesThePieceNotHad) {
    for (uint32_t cache_mib : {0u, 1u}) {
        kavo_test::sandbox d;
        faulty_io io;
        const std::string a = random_bytes(40000, 6);
        task::options o;
        o.cache_mib = cache_mib;
        task t(d, make_torrent({{"a", a}}, 40000), o, io);
        ASSERT_TRUE(t.check());
        io.write_budget = 5000;  // the device fills up part way
        const int32_t code = t.deliver(0, a);
        EXPECT_EQ(code, CStorageWrapper::kDiskWriteFailed) << cache_mib;
        EXPECT_FALSE(t.wrapper->HasPiece(piece_index{0}));
        EXPECT_EQ(t.wrapper->m_lAmountLeft, 40000);
        EXPECT_EQ(t.root.finished_calls, 0);
        EXPECT_EQ(t.wrapper->BadDataSize(), 0);  // not the peer's fault
        EXPECT_TRUE(t.wrapper->Do_I_have_requests(0));
        io.write_budget = -1;
        // Whatever was handed back can be fetched and completes the piece.
        int32_t b, l, last = -1;
        while (t.wrapper->NewRequest(piece_index{0}, b, l))
            last = t.wrapper->Piece_Came_In(piece_index{0}, u8(a) + b, b, l);
        EXPECT_EQ(last, 0);
        EXPECT_TRUE(t.wrapper->HasPiece(piece_index{0}));
        t.storage->CloseAllFiles();
        EXPECT_TRUE(read_file(t.path_of("a")) == a);
    }
}

TEST(WrapperDownload, UnexpectedBlocksAreRefusedAndNothingIsStored) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string a = random_bytes(2 * 40000, 7);
    task t(d, make_torrent({{"a", a}}, 40000), {}, io);
    ASSERT_TRUE(t.check());
    int32_t b, l;
    ASSERT_TRUE(t.wrapper->NewRequest(piece_index{0}, b, l));
    struct refuse_case {
        int32_t piece, begin, length, code;
    };
    const std::vector<refuse_case> cases = {
        {2, 0, 100, CStorageWrapper::kCameBadIndex},
        {-1, 0, 100, CStorageWrapper::kCameBadIndex},
        {1, 0, 100, CStorageWrapper::kCameNotRequested},  // nothing asked of piece 1
        {0, -5, 100, CStorageWrapper::kCameBadBegin},
        {0, 39990, 100, CStorageWrapper::kCameBadBegin},  // would spill into piece 1
        {0, 0, 0, CStorageWrapper::kCameBadBegin},
    };
    for (const auto& k : cases)
        EXPECT_EQ(t.wrapper->Piece_Came_In(piece_index{k.piece}, u8(a), k.begin, k.length), k.code)
            << k.piece << " " << k.begin;
    EXPECT_EQ(io.writes, 0);
    EXPECT_EQ(t.wrapper->ActiveRequests(0), 1);
}

TEST(WrapperCheck, StartUpHashCheckFindsGoodAndBadPieces) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string a = random_bytes(3 * 16384, 8), b = random_bytes(16384 + 500, 9);
    std::string a_damaged = a;
    a_damaged[16384 + 7] ^= 1;  // piece 1
    torrent_tools::write_file(d / "data/a", a_damaged);
    torrent_tools::write_file(d / "data/b", b.substr(0, 16384));  // last piece missing its tail
    task t(d, make_torrent({{"a", a}, {"b", b}}, 16384), {}, io);
    ASSERT_TRUE(t.check());
    const std::vector<bool> expected = {true, false, true, true, false};
    EXPECT_EQ(t.wrapper->HaveBits(), expected);
    EXPECT_EQ(t.wrapper->m_lAmountLeft, 16384 + 500);
    EXPECT_EQ(t.statics->m_nStatus, kStatusDownloading);
    EXPECT_EQ(t.statics->m_vPieceStates, (std::vector<uint8_t>{2, 0, 2, 2, 0}));
    EXPECT_EQ(t.root.finished_calls, 0);
    EXPECT_EQ(t.root.end_game_releases, 1);  // the wanted set was settled once

    io.fail_reads = true;  // a disk that fails while checking stops the start
    kavo_test::sandbox d2;
    torrent_tools::write_file(d2 / "data/a", a);
    task t2(d2, make_torrent({{"a", a}}, 16384), {}, io);
    EXPECT_FALSE(t2.check());
}

TEST(WrapperCheck, EmptyOrCompleteTorrentsFinishAtOnce) {
    kavo_test::sandbox d;
    faulty_io io;
    task empty(d, make_torrent({{"e", ""}}, 16384), {}, io);
    ASSERT_TRUE(empty.check());
    EXPECT_EQ(empty.root.finished_calls, 1);

    kavo_test::sandbox d2;
    const std::string a = random_bytes(20000, 10);
    torrent_tools::write_file(d2 / "data/a", a);
    task full(d2, make_torrent({{"a", a}}, 16384), {}, io);
    ASSERT_TRUE(full.check());
    EXPECT_EQ(full.root.finished_calls, 1);
    EXPECT_EQ(full.wrapper->m_lAmountLeft, 0);
}

// A storage whose space was never allocated knows no files: checking
// against it would size the last piece from a length of 0.
TEST(WrapperCheck, AStorageThatDoesNotHoldTheTorrentStopsTheStart) {
    kavo_test::sandbox d;
    faulty_io io;
    task t(d, make_torrent({{"a", random_bytes(3 * 40000, 14)}}, 40000), {}, io);
    CStorage bare(&t.root, io);
    EXPECT_FALSE(t.wrapper->CheckFiles(&bare, t.torrent));
    EXPECT_FALSE(t.wrapper->CheckFiles(nullptr, t.torrent));
    EXPECT_EQ(t.root.finished_calls, 0);
    int32_t b, l;
    EXPECT_FALSE(t.wrapper->NewRequest(piece_index{2}, b, l));
    EXPECT_TRUE(t.check());  // the allocated storage is fine
    EXPECT_TRUE(t.wrapper->NewRequest(piece_index{2}, b, l));
    EXPECT_EQ(l, 16380);
}

TEST(WrapperProgress, PartialPiecesCountAgainstWhatIsLeft) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string a = random_bytes(2 * 40000, 11);
    task t(d, make_torrent({{"a", a}}, 40000), {}, io);
    ASSERT_TRUE(t.check());
    EXPECT_EQ(t.wrapper->GetNeededLeftWithPartial(), 80000);
    int32_t b, l;
    ASSERT_TRUE(t.wrapper->NewRequest(piece_index{1}, b, l));
    ASSERT_EQ(t.wrapper->Piece_Came_In(piece_index{1}, u8(a) + 40000 + b, b, l), 0);
    EXPECT_EQ(t.wrapper->GetNeededLeftWithPartial(), 80000 - l);
    EXPECT_LE(t.wrapper->GetNeededLeftWithPartial(), t.wrapper->m_lAmountLeft);
    ASSERT_EQ(t.deliver(1, a), 0);
    EXPECT_EQ(t.wrapper->GetNeededLeftWithPartial(), 40000);
}

TEST(WrapperProgress, BuffersCountOnlyFromTheTarget) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string a = random_bytes(8 * 40000, 12);
    task t(d, make_torrent({{"a", a}}, 40000), {}, io);
    ASSERT_TRUE(t.check());
    t.video->Arm(40000 + 16380);  // the second block of piece 1
    auto blocks = all_requests(*t.wrapper, 1);
    t.wrapper->Piece_Came_In(piece_index{1}, u8(a) + 40000, 0, 16380);  // wholly before the target
    EXPECT_EQ(t.video->Buffered(), 0);
    t.wrapper->Piece_Came_In(piece_index{1}, u8(a) + 40000 + 16380, 16380, 16380);  // at the target: in full
    EXPECT_EQ(t.video->Buffered(), 16380);
    // Even refused blocks count once they are at or past the target.
    t.wrapper->Piece_Came_In(piece_index{7}, u8(a), 0, CVideoBuffer::kBufferSize);
    EXPECT_FALSE(t.video->IsBuffering());
}

TEST(WrapperUpload, GetPieceReadsOnlyHadPiecesWithinBounds) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string a = random_bytes(40000 + 1000, 13);
    task t(d, make_torrent({{"a", a}}, 40000), {}, io);
    ASSERT_TRUE(t.check());
    ASSERT_EQ(t.deliver(1, a), 0);
    std::string buf(1000, '\0');
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    EXPECT_FALSE(t.wrapper->GetPiece(piece_index{0}, 0, p, 100));  // not had
    EXPECT_FALSE(t.wrapper->GetPiece(piece_index{1}, -1, p, 10));
    EXPECT_FALSE(t.wrapper->GetPiece(piece_index{1}, 500, p, 501));
    EXPECT_FALSE(t.wrapper->GetPiece(piece_index{2}, 0, p, 1));
    ASSERT_TRUE(t.wrapper->GetPiece(piece_index{1}, 0, p, 1000));
    EXPECT_TRUE(buf == a.substr(40000));
    EXPECT_EQ(t.wrapper->LastUploadTime(), t.root.clock.NowSec());
}

}  // namespace

namespace {

struct checked_piece {
    int32_t piece;
    int32_t code;
    bool operator==(const checked_piece&) const = default;
};

// Stops the task's worker and gives what it checked, in order.
std::vector<checked_piece> stop_worker(task& t) {
    std::vector<checked_piece> out;
    t.wrapper->StopWorker([&](int32_t piece, int32_t code) { out.push_back({piece, code}); });
    return out;
}

// With the worker, a piece that came in whole is not had until its result
// is taken, and then it is on disk, verified and counted, in either path.
TEST(WrapperWorker, PiecesAreHadOnlyOnceTheirResultIsTaken) {
    for (uint32_t cache_mib : {0u, 1u}) {
        kavo_test::sandbox d;
        faulty_io io;
        const std::string a = random_bytes(100000, 21);
        task::options o;
        o.cache_mib = cache_mib;
        task t(d, make_torrent({{"a", a}}, 32768), o, io);
        ASSERT_TRUE(t.check());
        t.wrapper->StartWorker(nullptr);
        const int32_t n = t.torrent.GetPieceCount();
        for (int32_t p = n - 1; p >= 0; --p) EXPECT_EQ(t.deliver(p, a), 0) << p;
        for (int32_t p = 0; p < n; ++p) EXPECT_FALSE(t.wrapper->HasPiece(piece_index{p})) << p;
        EXPECT_EQ(t.wrapper->m_lAmountLeft, 100000);
        EXPECT_EQ(t.root.finished_calls, 0);
        EXPECT_FALSE(t.wrapper->Do_I_have_requests(0));  // nothing is asked twice meanwhile
        std::vector<checked_piece> expected;
        for (int32_t p = n - 1; p >= 0; --p) expected.push_back({p, CStorageWrapper::kCameOk});
        EXPECT_EQ(stop_worker(t), expected) << cache_mib;
        for (int32_t p = 0; p < n; ++p) {
            EXPECT_TRUE(t.wrapper->HasPiece(piece_index{p}));
            EXPECT_EQ(t.statics->m_vPieceStates[static_cast<size_t>(p)], kPieceComplete);
        }
        EXPECT_EQ(t.wrapper->m_lAmountLeft, 0);
        EXPECT_EQ(t.root.finished_calls, 1);
        EXPECT_EQ(t.wrapper->QueuedBytes(), 0);
        t.storage->CloseAllFiles();
        EXPECT_TRUE(read_file(t.path_of("a")) == a);
    }
}

// A bad piece and a piece the disk would not take come back as the codes
// the inline check gives, with the same undo: requestable again, the bad
// bytes kept for the blame, the write failure not the senders' fault.
TEST(WrapperWorker, FailedPiecesComeBackRequestable) {
    for (uint32_t cache_mib : {0u, 1u}) {
        kavo_test::sandbox d;
        faulty_io io;
        const std::string a = random_bytes(65536, 22);
        task::options o;
        o.cache_mib = cache_mib;
        task t(d, make_torrent({{"a", a}}, 32768), o, io);
        ASSERT_TRUE(t.check());
        t.wrapper->StartWorker(nullptr);
        std::string bad = a;
        bad[100] ^= 0x55;
        EXPECT_EQ(t.deliver(0, bad), 0);
        const int32_t bad_code = cache_mib ? CStorageWrapper::kCacheCheckFailed : CStorageWrapper::kDiskCheckFailed;
        io.write_budget = 0;  // the disk is full
        EXPECT_EQ(t.deliver(1, a), 0);
        std::vector<checked_piece> got;
        std::string failed(32768, '\0');
        bool blame_readable = false;
        t.wrapper->StopWorker([&](int32_t piece, int32_t code) {
            got.push_back({piece, code});
            // Read as the peer side does, before the next result comes in.
            if (piece == 0)
                blame_readable = t.wrapper->FailedBytes(0, 0, 32768, reinterpret_cast<uint8_t*>(failed.data()));
        });
        io.write_budget = -1;
        EXPECT_EQ(got, (std::vector<checked_piece>{{0, bad_code}, {1, CStorageWrapper::kDiskWriteFailed}}))
            << cache_mib;
        EXPECT_TRUE(blame_readable);
        EXPECT_EQ(failed, bad.substr(0, 32768));
        EXPECT_EQ(t.wrapper->BadDataSize(), 32768);  // the full disk is nobody's fault
        for (int32_t p : {0, 1}) {
            EXPECT_FALSE(t.wrapper->HasPiece(piece_index{p}));
            EXPECT_TRUE(t.wrapper->Do_I_have_requests(p));
            EXPECT_EQ(t.statics->m_vPieceStates[static_cast<size_t>(p)], kPieceNone);
        }
        EXPECT_EQ(t.wrapper->m_lAmountLeft, 65536);
        EXPECT_EQ(t.wrapper->BytesNotRequested(), 65536);
        // Fetched again (inline now), both complete.
        EXPECT_EQ(t.deliver(0, a), 0);
        EXPECT_EQ(t.deliver(1, a), 0);
        EXPECT_TRUE(t.wrapper->HasPiece(piece_index{0}) && t.wrapper->HasPiece(piece_index{1}));
    }
}

// Closing with pieces queued: they are written and named in the state file
// the close saves, so the next start has them without fetching; a piece
// half in is not claimed.
TEST(WrapperWorker, CloseWithPiecesQueuedKeepsThemInTheState) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string a = random_bytes(4 * 32768, 23);
    const std::string torrent = make_torrent({{"a", a}}, 32768);
    {
        task t(d, torrent, {}, io);
        ASSERT_TRUE(t.check());
        t.wrapper->StartWorker(nullptr);
        EXPECT_EQ(t.deliver(0, a), 0);
        EXPECT_EQ(t.deliver(2, a), 0);
        // Piece 3: one block in, the rest still out.
        int32_t b, l;
        ASSERT_TRUE(t.wrapper->NewRequest(piece_index{3}, b, l));
        EXPECT_EQ(t.wrapper->Piece_Came_In(piece_index{3}, u8(a) + 3 * 32768 + b, b, l), 0);
        EXPECT_FALSE(t.wrapper->HasPiece(piece_index{0}));
    }  // the wrapper goes with its worker's queue
    task t(d, torrent, {}, io);
    ASSERT_TRUE(t.check());
    EXPECT_TRUE(t.wrapper->HasPiece(piece_index{0}));
    EXPECT_FALSE(t.wrapper->HasPiece(piece_index{1}));
    EXPECT_TRUE(t.wrapper->HasPiece(piece_index{2}));
    EXPECT_FALSE(t.wrapper->HasPiece(piece_index{3}));
}

// The bytes held for the worker stay under its bound: past it, pieces take
// the inline path and are had at once.
TEST(WrapperWorker, PastTheBoundPiecesAreCheckedInline) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string a = random_bytes(3 * 32768, 24);
    task t(d, make_torrent({{"a", a}}, 32768), {}, io);
    ASSERT_TRUE(t.check());
    t.wrapper->StartWorker(nullptr, 32768);
    EXPECT_EQ(t.deliver(0, a), 0);
    EXPECT_FALSE(t.wrapper->HasPiece(piece_index{0}));  // queued
    EXPECT_EQ(t.wrapper->QueuedBytes(), 32768);
    EXPECT_EQ(t.deliver(1, a), 0);
    EXPECT_TRUE(t.wrapper->HasPiece(piece_index{1}));  // no room: inline
    EXPECT_EQ(t.wrapper->QueuedBytes(), 32768);
    EXPECT_EQ(stop_worker(t), (std::vector<checked_piece>{{0, CStorageWrapper::kCameOk}}));
    EXPECT_EQ(t.wrapper->QueuedBytes(), 0);
    EXPECT_EQ(t.deliver(2, a), 0);
    EXPECT_TRUE(t.wrapper->HasPiece(piece_index{0}) && t.wrapper->HasPiece(piece_index{2}));
}

}  // namespace
