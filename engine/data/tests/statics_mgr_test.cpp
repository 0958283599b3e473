/*
 * Tests CStaticsMgr, which gathers a download's figures from its owner on each Update: upload,
 * download and web-seed rates, the size held, run time, time left from the estimator, the peer and
 * seed counts and one record per connection. A fake_data_mgr owner supplies the clock, the
 * measures and the connection list, and fake_peer stands in for each connection, counting how
 * often it is sampled and how often its whole bitfield is copied. Each test calls Update and then
 * reads the manager's public fields directly, so every check depends on what the previous Update
 * left behind.
 */
#include "engine/data/statics_mgr.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/data/measure.h"
#include "engine/data/rate_measure.h"
#include "support/fake_data_mgr.h"

namespace {

// A connection whose figures the test sets; every sample extends its
// histories by one, as the real rate sampler does.
class fake_peer : public stat_peer {
public:
    // `pieces` sets the bitfield length, with every bit clear; the fixture always passes 8.
    fake_peer(uint32_t ip, uint16_t port, int32_t pieces) : ip_(ip), port_(port), have_(pieces, false) {}

    uint32_t Ip() const override { return ip_; }
    uint16_t Port() const override { return port_; }
    uint8_t FlagByte() const override { return 0x5a; }
    // Set bits over the bitfield length, e.g. 7 of 8 gives 0.875; an empty bitfield returns 0
    // before the division.
    float HaveFraction() const override {
        if (have_.empty()) return 0.0f;
        return static_cast<float>(std::count(have_.begin(), have_.end(), true)) / static_cast<float>(have_.size());
    }
    // The index moves before the slot is written, so the first sample fills slot 1 and reports 1,
    // the second reports 2. An up_rate of 4096 gives down_rate 8192 and a history entry of 4, and
    // the id bytes are the port's low byte.
    void Sample(peer_sample& out) override {
        ++samples;
        history_index_ = (history_index_ + 1) % 30;
        out.up_rate = up_rate;
        out.down_rate = 2 * up_rate;
        out.up_history[history_index_] = up_rate / 1024;
        out.history_index = history_index_;
        out.have_fraction = HaveFraction();
        out.peer_id.fill(static_cast<uint8_t>(port_));
    }
    // `copies` shows whether the manager rebuilt a record from the full bitfield or only applied
    // new announcements to a record it kept.
    void CopyHaveBits(std::vector<bool>& bits) override {
        ++copies;
        bits = have_;
    }
    // Hands over the pieces announced since the last call and empties the queue, so each
    // announcement reaches the manager once.
    void TakeNewHave(std::vector<int32_t>& pieces) override {
        pieces.swap(new_have_);
        new_have_.clear();
    }
    // The bit is set only for an index inside the bitfield, but every index is queued, so
    // out-of-range pieces still reach the manager.
    void Announce(int32_t piece) {
        if (piece >= 0 && static_cast<size_t>(piece) < have_.size()) have_[piece] = true;
        new_have_.push_back(piece);
    }
    // Sets every bit without queuing any announcement.
    void HaveAll() { have_.assign(have_.size(), true); }

    uint32_t up_rate = 4096;
    int samples = 0;
    int copies = 0;

private:
    uint32_t ip_;
    uint16_t port_;
    std::vector<bool> have_;
    std::vector<int32_t> new_have_;
    int32_t history_index_ = 0;
};

class StaticsMgrTest : public ::testing::Test {
protected:
    // The fake stays owned by peers_ while its raw pointer goes into the owner's list; SIZE_MAX
    // appends, any other value inserts at that index and shifts later entries back.
    fake_peer* AddPeer(uint16_t port, size_t at = SIZE_MAX) {
        peers_.push_back(std::make_unique<fake_peer>(0x7f000001, port, 8));
        auto pos = at == SIZE_MAX ? owner_.connections.end() : owner_.connections.begin() + static_cast<long>(at);
        owner_.connections.insert(pos, peers_.back().get());
        return peers_.back().get();
    }
    // Removes the pointer only; the fake lives on in peers_, so its counters stay readable.
    void DropPeer(size_t at) { owner_.connections.erase(owner_.connections.begin() + static_cast<long>(at)); }
    std::vector<uint16_t> RecordPorts(CStaticsMgr& s) {
        std::vector<uint16_t> ports;
        for (const auto& r : s.m_vPeers) ports.push_back(r.port);
        return ports;
    }

    fake_data_mgr owner_;
    std::vector<std::unique_ptr<fake_peer>> peers_;
};

// Indexes -1, 5 and 1<<30 fall outside the 5-entry table and change nothing. A buffer of the wrong
// size is left untouched, yet the table size is still returned; a negative count leaves an empty
// table.
TEST_F(StaticsMgrTest, PieceStatesStayInsideTheTable) {
    CStaticsMgr s(&owner_);
    s.InitPieceStates(5);
    s.SetPieceState(1, kPieceRequested);
    s.SetPieceState(4, kPieceComplete);
    for (int32_t bad : {-1, 5, 1 << 30}) s.SetPieceState(bad, kPieceComplete);
    std::vector<uint8_t> out(5, 0xff);
    EXPECT_EQ(s.CopyPieceStates(out), 5);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 0, 0, 2}));

    std::vector<uint8_t> wrong(4, 0xee);
    EXPECT_EQ(s.CopyPieceStates(wrong), 5);
    EXPECT_EQ(wrong, std::vector<uint8_t>(4, 0xee));

    s.InitPieceStates(3);  // a new check starts from nothing
    std::vector<uint8_t> three(3, 0xff);
    EXPECT_EQ(s.CopyPieceStates(three), 3);
    EXPECT_EQ(three, std::vector<uint8_t>(3, 0));
    s.InitPieceStates(-2);
    EXPECT_EQ(s.CopyPieceStates({}), 0);
}

// The size held is total length minus amount left, 100000 − 40000 = 60000. Two blocks of 1000 over
// the estimator's two-second head start give 500 B/s, and 40000 / 500 = 80 s.
TEST_F(StaticsMgrTest, UpdateGathersRatesSizesAndTimeLeft) {
    CMeasure up(3, 1, owner_.clock), down(3, 1, owner_.clock);
    owner_.up = &up;
    owner_.down = &down;
    owner_.total_length = 100'000;
    owner_.amount_left = 40'000;
    CStaticsMgr s(&owner_);
    EXPECT_EQ(s.m_nStatus, kStatusCreated);

    up.UpdateRate(1500);
    down.UpdateRate(7000);
    s.Update();
    EXPECT_EQ(s.m_nUploadRate, 1500);
    EXPECT_EQ(s.m_nDownloadRate, 7000);
    EXPECT_EQ(s.m_nHttpDownloadRate, 0);  // no web seeds running
    EXPECT_EQ(s.m_lHaveSize, 60'000);
    EXPECT_EQ(s.m_lTimeLeft, -1);  // no estimator yet

    CMeasure web(3, 1, owner_.clock);
    web.UpdateRate(999);
    owner_.web = &web;
    owner_.needed_left_with_partial = 40'000;
    CRateMeasure left(&owner_, nullptr, 40'000);
    owner_.time_left = &left;
    left.DataCameIn(1000);
    left.DataCameIn(1000);  // 500 B/s
    s.Update();
    EXPECT_EQ(s.m_nHttpDownloadRate, 999);
    EXPECT_EQ(s.m_lTimeLeft, 80);

    // Rates are refreshed on every update, so they fall while idle.
    owner_.clock.Advance(std::chrono::seconds(10));
    // Ten idle seconds reach the measures through Update, so both rates now fall below their fed
    // values.
    s.Update();
    EXPECT_LT(s.m_nUploadRate, 1500);
    EXPECT_LT(s.m_nDownloadRate, 7000);
}

// Run time is measured from construction; a clock set 60 s back would make it negative, so it
// restarts at 0 and counts from the new time.
TEST_F(StaticsMgrTest, RunTimeRestartsWhenTheClockGoesBack) {
    CStaticsMgr s(&owner_);
    owner_.clock.Advance(std::chrono::seconds(10));
    s.Update();
    EXPECT_EQ(s.m_lRunTime, 10);
    owner_.clock.Advance(std::chrono::seconds(-60));
    s.Update();
    EXPECT_EQ(s.m_lRunTime, 0);
    owner_.clock.Advance(std::chrono::seconds(5));
    s.Update();
    EXPECT_EQ(s.m_lRunTime, 5);
}

// A seed needs all 8 bits: `almost` holds 7 until piece 7 is announced.
TEST_F(StaticsMgrTest, SeedsHaveEveryPiece) {
    CStaticsMgr s(&owner_);
    fake_peer* full = AddPeer(1);
    fake_peer* almost = AddPeer(2);
    AddPeer(3);
    full->HaveAll();
    for (int32_t i = 0; i < 7; ++i) almost->Announce(i);
    s.Update();
    EXPECT_EQ(s.m_nPeerCount, 3);
    EXPECT_EQ(s.m_nSeedCount, 1);
    almost->Announce(7);
    s.Update();
    EXPECT_EQ(s.m_nSeedCount, 2);
}

TEST_F(StaticsMgrTest, RecordsFollowTheConnectionList) {
    CStaticsMgr s(&owner_);
    fake_peer* a = AddPeer(1);
    fake_peer* b = AddPeer(2);
    fake_peer* c = AddPeer(3);
    a->Announce(0);
    s.Update();
    ASSERT_EQ(RecordPorts(s), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(s.m_vPeers[0].flag, 0x5a);
    EXPECT_TRUE(s.m_vPeers[0].have[0]);
    EXPECT_EQ(s.m_vPeers[1].sample.peer_id[0], 2);
    EXPECT_EQ(s.m_vPeers[1].sample.down_rate, 8192u);

    // A second pass keeps the records and extends their histories.
    b->Announce(5);
    s.Update();
    EXPECT_EQ(RecordPorts(s), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(s.m_vPeers[1].sample.history_index, 2);
    EXPECT_TRUE(s.m_vPeers[1].have[5]);
    // One copy after two updates: the second pass took piece 5 through TakeNewHave rather than
    // copying the bitfield again.
    EXPECT_EQ(b->copies, 1);
    EXPECT_EQ(b->samples, 2);

    // The first drops: the two others keep theirs.
    DropPeer(0);
    s.Update();
    EXPECT_EQ(RecordPorts(s), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(b->copies, 1);
    EXPECT_EQ(c->copies, 1);
    // b's record, now first, still holds the piece it learned before the drop.
    EXPECT_TRUE(s.m_vPeers[0].have[5]);

    // One inserted in front: the records behind it start afresh.
    AddPeer(9, 0);
    s.Update();
    EXPECT_EQ(RecordPorts(s), (std::vector<uint16_t>{9, 2, 3}));
    EXPECT_EQ(b->copies, 2);
    EXPECT_EQ(c->copies, 2);

    // The last drops; then all of them.
    DropPeer(2);
    s.Update();
    EXPECT_EQ(RecordPorts(s), (std::vector<uint16_t>{9, 2}));
    owner_.connections.clear();
    s.Update();
    EXPECT_TRUE(s.m_vPeers.empty());
    EXPECT_EQ(s.m_nPeerCount, 0);
}

// The bad indexes arrive after the record exists; the record keeps its 8 bits and still applies
// piece 3.
TEST_F(StaticsMgrTest, AnnouncedPiecesOutsideTheBitfieldAreIgnored) {
    CStaticsMgr s(&owner_);
    fake_peer* a = AddPeer(1);
    s.Update();
    for (int32_t bad : {-1, 8, 1 << 30}) a->Announce(bad);
    a->Announce(3);
    s.Update();
    ASSERT_EQ(s.m_vPeers[0].have.size(), 8u);
    EXPECT_TRUE(s.m_vPeers[0].have[3]);
}

}  // namespace
