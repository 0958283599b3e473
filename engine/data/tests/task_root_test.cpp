#include "engine/data/task_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "engine/data/measure.h"
#include "engine/data/piece_picker.h"
#include "support/storage_fixture.h"

namespace {

using namespace storage_fixture;
using torrent_tools::random_bytes;

// Before the task's components are built (and after teardown) every answer
// the peer side and the components get is "nothing": no piece had, nothing
// to ask, no meter. None of them may reach for a component that is not
// there, and none may start the end game or count a block as taken.
TEST(TaskRoot, AnswersNothingBeforeTheComponentsExist) {
    fake_data_mgr root;
    const piece_index p{0};
    int32_t begin = -1, length = -1;
    uint8_t byte = 0;
    std::vector<file_range> ranges(1);
    std::vector<piece_index> order{piece_index{7}};

    EXPECT_FALSE(root.HasPiece(p));
    EXPECT_TRUE(root.HaveBits().empty());
    EXPECT_FALSE(root.WantsBlocks(p));
    EXPECT_FALSE(root.NewRequest(p, begin, length));
    EXPECT_FALSE(root.AllRequested());
    EXPECT_NE(root.BlockCameIn(p, &byte, 0, 1), CStorageWrapper::kCameOk);
    EXPECT_FALSE(root.ReadBlock(p, 0, &byte, 1));
    EXPECT_FALSE(root.FailedBytes(p, 0, 1, &byte));
    EXPECT_FALSE(root.MapRange(0, 1, ranges));
    EXPECT_TRUE(ranges.empty());
    EXPECT_EQ(root.FirstFilePath(), L"");
    root.BuildPickOrder(order);
    EXPECT_EQ(order, std::vector<piece_index>{piece_index{7}});
    for (transfer way : {transfer::down, transfer::up}) {
        EXPECT_FALSE(root.Count(way, 10));
        EXPECT_FALSE(root.Rate(way).has_value());
        EXPECT_EQ(root.TimeUntilRate(way, 1.0f), 0);
        EXPECT_EQ(root.Total(way), 0);
    }
    EXPECT_EQ(root.UploadRate(), 0);
    EXPECT_EQ(root.DownloadRate(), 0);
    EXPECT_EQ(root.WebSeedRate(), 0);
    EXPECT_EQ(root.SecondsLeft(), -1);
    EXPECT_EQ(root.AmountLeft(), 0);
    EXPECT_EQ(root.TotalLength(), 0);
    // The calls that only report: nothing to report to.
    root.RequestLost(p, 0, 1);
    root.Downloaded(10);
    root.GotHave(p);
    root.LostHave(p);
    root.PieceStarted(p);
    root.PiecePassed(p);
    root.SetStatus(kStatusChecking);
    root.InitPieceStates(1);
    root.SetPieceState(0, kPieceNone);
    root.SetCheckProgress(0.5f);
    root.VideoBlockCameIn(0, 1);
    root.AddAmountLeft(1);
    root.PickerDebugInfo();
}

// The answers reach the component that owns them, with the arguments in
// the component's own order (the wrapper takes begin before the piece).
TEST(TaskRoot, ForwardsToTheComponentsInTheirOwnArgumentOrder) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string bytes = random_bytes(40000 + 100, 3);
    task t(d, make_torrent({{"a", bytes}}, 40000), {}, io);
    ASSERT_TRUE(t.check());
    CPiecePicker picker(nullptr, nullptr, t.torrent.GetPieceCount());
    CMeasure up(3, 1, t.root.clock), down(3, 1, t.root.clock);
    t.root.picker = &picker;
    t.root.up = &up;
    t.root.down = &down;
    fake_data_mgr& root = t.root;
    const piece_index p{0};

    // A block asked for and lost is asked for again, the same one.
    using block = std::pair<int32_t, int32_t>;
    int32_t b1 = -1, l1 = -1, b2 = -1, l2 = -1;
    ASSERT_TRUE(root.NewRequest(p, b1, l1));
    ASSERT_TRUE(root.NewRequest(p, b2, l2));
    root.RequestLost(p, b1, l1);
    std::vector<block> rest;
    for (int32_t b, l; root.NewRequest(p, b, l);) rest.emplace_back(b, l);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_NE(std::find(rest.begin(), rest.end(), block{b1, l1}), rest.end());
    EXPECT_FALSE(root.AllRequested());  // piece 1 is not asked for yet

    // The whole piece in: it is had, readable, and counted once per way.
    rest.emplace_back(b2, l2);
    for (auto [b, l] : rest) {
        EXPECT_EQ(root.BlockCameIn(p, reinterpret_cast<const uint8_t*>(bytes.data()) + b, b, l),
                  CStorageWrapper::kCameOk);
        root.Downloaded(l);
    }
    EXPECT_TRUE(root.HasPiece(p));
    EXPECT_FALSE(root.HasPiece(piece_index{1}));
    EXPECT_EQ(root.HaveBits(), (std::vector<bool>{true, false}));
    std::string back(100, '\0');
    ASSERT_TRUE(root.ReadBlock(p, 39900, reinterpret_cast<uint8_t*>(back.data()), 100));
    EXPECT_EQ(back, bytes.substr(39900, 100));
    EXPECT_EQ(root.Total(transfer::down), 40000);
    EXPECT_EQ(root.Total(transfer::up), 0);
    EXPECT_TRUE(root.Count(transfer::up, 5));
    EXPECT_EQ(root.Total(transfer::up), 5);
    EXPECT_EQ(root.AmountLeft(), 100);
    EXPECT_EQ(root.TotalLength(), 40100);

    // Sources and starts reach the picker.
    root.GotHave(piece_index{1});
    EXPECT_EQ(picker.Sources(piece_index{1}), 1);
    root.PieceStarted(piece_index{1});
    EXPECT_EQ(picker.Availability(piece_index{1}), -1);
    root.LostHave(piece_index{1});
    EXPECT_EQ(picker.Sources(piece_index{1}), 0);

    // Where the second piece lies in the files.
    std::vector<file_range> ranges;
    ASSERT_TRUE(root.MapRange(40000, 100, ranges));
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].begin, 40000);
    EXPECT_EQ(ranges[0].end, 40100);
}

}  // namespace
