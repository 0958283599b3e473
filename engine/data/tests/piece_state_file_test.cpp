/*
 * Tests the piece state file, which records which pieces are done so a restart can skip hashing.
 * The first test works on the byte image alone: build_piece_state and parse_piece_state
 * round-trip, and each form of damage or mismatch with the expected header is refused with a
 * reason. The other tests run whole tasks from storage_fixture in a sandbox with faulty_io. They
 * check that a state is trusted only when it matches and is intact, and that it never claims bytes
 * the files lack. Saves go through a temporary ".part" name, so a failed sync or a planted link
 * leaves older data alone. There is no state without a path or without pieces.
 */
#include "engine/data/piece_state_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "support/storage_fixture.h"

namespace {

using namespace storage_fixture;
using torrent_tools::random_bytes;
using torrent_tools::read_file;
using torrent_tools::write_file;
namespace fs = torrent_tools::fs;

TEST(PieceStateImage, OnlyAnIntactImageOfThisTorrentIsAccepted) {
    const piece_state_header h{123456, 16384, 8};
    const std::vector<uint8_t> pieces = {1, 0, 1, 1, 0, 0, 1, 1};
    const std::vector<uint8_t> good = build_piece_state(h, pieces);
    // A 44-byte header followed by one byte per piece; the cases below edit offsets 0, 20, 40 and
    // 45.
    ASSERT_EQ(good.size(), 44u + 8u);
    // h is the header the caller expects from its torrent; the image must match it as well as be
    // intact.
    auto parsed = parse_piece_state(good, h);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, pieces);

    struct damage_case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> damage;
        piece_state_header expect;
    };
    // No damage at all: these cases differ only in the expected header.
    const auto same = [](std::vector<uint8_t>&) {};
    const std::vector<damage_case> cases = {
        {"one byte short", [](auto& v) { v.pop_back(); }, h},
        {"one byte long", [](auto& v) { v.push_back(0); }, h},
        {"a piece byte edited", [](auto& v) { v[44 + 1] = 1; }, h},
        {"digest edited", [](auto& v) { v[20] ^= 1; }, h},
        {"magic", [](auto& v) { v[0] = 'X'; }, h},
        {"other total length", same, {123457, 16384, 8}},
        {"other piece length", same, {123456, 32768, 8}},
        {"other piece count", same, {123456, 16384, 7}},
        {"count field differs from the torrent", [](auto& v) { v[40] = 9; }, h},
    };
    for (const auto& k : cases) {
        std::vector<uint8_t> image = good;
        k.damage(image);
        std::string why;
        // Each refusal must also fill in a reason.
        EXPECT_FALSE(parse_piece_state(image, k.expect, &why)) << k.label;
        EXPECT_FALSE(why.empty()) << k.label;
    }
    // A byte other than 0 or 1 is damage even under a matching digest.
    std::vector<uint8_t> odd = pieces;
    odd[3] = 2;
    // The image is rebuilt around the odd byte, so its digest matches, and it is still refused.
    EXPECT_FALSE(parse_piece_state(build_piece_state(h, odd), h));
}

// Data of eight pieces in two files; the state file lives beside it.
class Resume : public ::testing::Test {
protected:
    // a is 49252 bytes and b 80820, 130072 in all, so there are 8 pieces. Piece 3 starts at 49152,
    // inside a's last 100 bytes.
    Resume() : a(random_bytes(3 * 16384 + 100, 1)), b(random_bytes(5 * 16384 - 1100, 2)), all(a + b) {
        bytes = make_torrent({{"a", a}, {"b", b}}, 16384);
    }
    std::string state_path() const { return d / "state/task.dat"; }
    // Starts a task against the sandbox, records whether its state file was trusted, and returns
    // which pieces it holds.
    std::vector<bool> had_after_start(faulty_io& io, task::options o = {}) {
        task t(d, bytes, o, io);
        EXPECT_TRUE(t.check());
        trusted = t.wrapper->StateFile().Trusted();
        return t.wrapper->HaveBits();
    }
    kavo_test::sandbox d;
    std::string a, b, all, bytes;
    bool trusted = false;
};

// Pieces held in memory while streaming are written out (and kept) before
// the state is saved, so a crash right after a save loses none of them.
TEST(ResumeStreaming, ACrashAfterASaveKeepsEveryCheckedPiece) {
    kavo_test::sandbox d, crashed;
    faulty_io io;
    // 14 pieces, the last one 5 bytes short.
    const std::string all = random_bytes(14 * 16384 - 5, 3);
    const std::string bytes = make_torrent({{"a", all.substr(0, 20000)}, {"b", all.substr(20000)}}, 16384);
    {
        task::options o;
        o.cache_mib = 1;
        // A 1 MiB cache in sequential mode keeps delivered pieces in memory.
        o.seq_picker = true;  // the last ten pieces stay in memory
        task t(d, bytes, o, io);
        ASSERT_TRUE(t.check());
        for (int32_t p : {0, 12, 13}) ASSERT_EQ(t.deliver(p, all), 0);
        EXPECT_TRUE(t.wrapper->SaveState());
        // A successful save leaves nothing at the temporary name.
        EXPECT_FALSE(fs::exists(d / "state/task.dat.part"));
        std::vector<int32_t> in_memory;
        t.cache->GetDonePieces(in_memory);
        EXPECT_EQ(in_memory, (std::vector<int32_t>{12, 13}));  // still served from memory
        // The process dies here: what is on disk now is all there is.
        fs::copy(d.path(), crashed.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    // With every read failing, the resumed task can learn its pieces only from the state file, not
    // by hashing.
    io.fail_reads = true;  // resuming reads no data at all
    task again(crashed, bytes, {}, io);
    ASSERT_TRUE(again.check());
    EXPECT_TRUE(again.wrapper->StateFile().Trusted());
    std::vector<bool> expected(14, false);
    expected[0] = expected[12] = expected[13] = true;
    EXPECT_EQ(again.wrapper->HaveBits(), expected);
    io.fail_reads = false;
    std::string back(16384, '\0');
    // Reading piece 12 back from the copied disk state proves it was written before the save, even
    // though it was still cached.
    ASSERT_TRUE(again.wrapper->GetPiece(piece_index{12}, 0, reinterpret_cast<uint8_t*>(back.data()), 16384));
    EXPECT_TRUE(back == all.substr(12 * 16384, 16384));
}

TEST_F(Resume, AMismatchedOrDamagedStateIsRefusedAndTheDataHashed) {
    write_file(d / "data/a", a);
    write_file(d / "data/b", b);
    const std::vector<uint8_t> claim_all(8, 1);
    struct bad_state {
        const char* label;
        std::vector<uint8_t> image;
    };
    const int64_t total = static_cast<int64_t>(all.size());
    std::vector<uint8_t> edited = build_piece_state({total, 16384, 8}, std::vector<uint8_t>(8, 0));
    // The image is changed after its digest was computed, so the digest no longer matches.
    edited[44] = 1;
    const std::vector<bad_state> cases = {
        {"other piece length", build_piece_state({total, 32768, 8}, std::vector<uint8_t>(8, 0))},
        {"other total length", build_piece_state({total + 1, 16384, 8}, std::vector<uint8_t>(8, 0))},
        {"other piece count", build_piece_state({total, 16384, 9}, std::vector<uint8_t>(9, 0))},
        {"edited piece byte", edited},
        {"truncated", std::vector<uint8_t>(edited.begin(), edited.end() - 1)},
    };
    for (const auto& k : cases) {
        write_file(state_path(), std::string(k.image.begin(), k.image.end()));
        faulty_io io;
        const auto had = had_after_start(io);
        EXPECT_FALSE(trusted) << k.label;
        // The data files are intact, so hashing finds all 8 pieces once the state is refused.
        EXPECT_EQ(had, std::vector<bool>(8, true)) << k.label;  // found by hash
    }
}

TEST_F(Resume, AStateNeverClaimsBytesTheFilesDoNotHold) {
    write_file(d / "data/a", a);
    // Data now ends at 49252 + 16384 = 65636. Piece 3 (49152 to 65536) fits, but piece 4 (65536 to
    // 81920) does not.
    write_file(d / "data/b", b.substr(0, 16384));  // b's later pieces are gone
    const int64_t total = static_cast<int64_t>(all.size());
    const auto image = build_piece_state({total, 16384, 8}, std::vector<uint8_t>(8, 1));
    write_file(state_path(), std::string(image.begin(), image.end()));
    faulty_io io;
    const auto had = had_after_start(io);
    EXPECT_TRUE(trusted);
    // Piece 3 spans a's end and b's start; pieces 4.. need more of b.
    EXPECT_EQ(had, (std::vector<bool>{true, true, true, true, false, false, false, false}));
}

TEST_F(Resume, StateOfUnfinishedFilesUnderTheirExtensionIsNotTrusted) {
    // With add_ext the files carry a ".bt!" suffix; a state written for them is refused, and
    // hashing finds all 8 pieces.
    write_file(d / "data/a.bt!", a);
    write_file(d / "data/b.bt!", b);
    const int64_t total = static_cast<int64_t>(all.size());
    const auto image = build_piece_state({total, 16384, 8}, std::vector<uint8_t>(8, 0));
    write_file(state_path(), std::string(image.begin(), image.end()));
    faulty_io io;
    task::options o;
    o.add_ext = true;
    const auto had = had_after_start(io, o);
    EXPECT_FALSE(trusted);
    EXPECT_EQ(had, std::vector<bool>(8, true));
}

TEST_F(Resume, AFailedSyncKeepsTheOlderState) {
    faulty_io io;
    task t(d, bytes, {}, io);
    ASSERT_TRUE(t.check());
    ASSERT_EQ(t.deliver(0, all), 0);
    ASSERT_TRUE(t.wrapper->SaveState());
    const std::string before = read_file(state_path());
    ASSERT_EQ(t.deliver(1, all), 0);
    io.fail_sync = true;
    EXPECT_FALSE(t.wrapper->SaveState());
    // The failed save must leave the previous file byte for byte.
    EXPECT_TRUE(read_file(state_path()) == before);
    io.fail_sync = false;
    EXPECT_TRUE(t.wrapper->SaveState());
    EXPECT_FALSE(read_file(state_path()) == before);
}

// A link planted at the state's temporary name (its folder may be one
// others write) is replaced, never written through: its target keeps its
// bytes and the state is saved.
TEST_F(Resume, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    faulty_io io;
    task t(d, bytes, {}, io);
    ASSERT_TRUE(t.check());
    ASSERT_EQ(t.deliver(0, all), 0);
    const std::string victim = d / "victim";
    torrent_tools::write_file(victim, "nineteen bytes here");
    fs::create_directories(d / "state");
    ASSERT_EQ(::symlink(victim.c_str(), (state_path() + ".part").c_str()), 0);
    EXPECT_TRUE(t.wrapper->SaveState());
    EXPECT_EQ(read_file(victim), "nineteen bytes here");
    // symlink_status checks the name itself, so a link left behind would count even if dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state_path() + ".part")));
}

TEST_F(Resume, AFailedLastSaveIsLoggedAndTheNextStartHashes) {
    faulty_io io;
    {
        task t(d, bytes, {}, io);
        ASSERT_TRUE(t.check());
        for (int32_t p : {0, 1}) ASSERT_EQ(t.deliver(p, all), 0);
        ASSERT_TRUE(t.wrapper->SaveState());
        ASSERT_TRUE(fs::exists(state_path()));
        ASSERT_EQ(t.deliver(2, all), 0);
        // The failed sync makes the save when t is destroyed fail.
        io.fail_sync = true;  // the save as the task ends fails
    }
    io.fail_sync = false;
    // No state file remains, so the earlier state without piece 2 cannot be used.
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_NE(read_file(d / "log/task.log").find("save status file failed"), std::string::npos);

    const auto had = had_after_start(io);
    EXPECT_FALSE(trusted);
    std::vector<bool> expected(8, false);
    // Piece 2 was written after the last good save, and hashing still finds it.
    expected[0] = expected[1] = expected[2] = true;  // found by hash
    EXPECT_EQ(had, expected);
}

TEST(PieceStateUse, NoPathOrNoPiecesMeansNoFile) {
    kavo_test::sandbox d;
    faulty_io io;
    task::options o;
    // Without a state path, the state is not in use and SaveState reports false.
    o.state_file = false;
    task without(d, make_torrent({{"a", random_bytes(100, 1)}}, 16384), o, io);
    ASSERT_TRUE(without.check());
    EXPECT_FALSE(without.wrapper->StateFile().InUse());
    EXPECT_FALSE(without.wrapper->SaveState());

    kavo_test::sandbox d2;
    // A torrent of one empty file has no pieces, so no state is kept or written.
    task empty(d2, make_torrent({{"e", ""}}, 16384), {}, io);
    ASSERT_TRUE(empty.check());
    EXPECT_FALSE(empty.wrapper->StateFile().InUse());
    EXPECT_FALSE(empty.wrapper->SaveState());
    EXPECT_FALSE(fs::exists(d2 / "state/task.dat"));
}

}  // namespace
