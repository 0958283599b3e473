/*
 * Tests check_pieces on a torrent built by an external tool from random data. The fixture writes
 * four files, one of them empty, creates a torrent with 16 KiB pieces, opens it in CDecodeFile and
 * records the data folder. Each case damages the files one way. It then runs check_pieces with 1,
 * 3 and 0 threads. The per-piece 0/1 vector must equal what all_good_but derives from the damaged
 * byte range. A second test checks that a torrent whose total length is zero yields an empty
 * result.
 */
#include "engine/data/piece_check.h"

#include <gtest/gtest.h>

#include "engine/data/decode_file.h"
#include "foundation/text.h"
#include "support/torrent_tools.h"

namespace {

using namespace torrent_tools;

// Pieces of 16 KiB over files of odd sizes, so pieces span file ends and
// empty files sit between others.
class PieceCheck : public ::testing::Test {
protected:
    void SetUp() override {
        require_tool("transmission-create");
        write_file(d / "data/set/a.bin", random_bytes(40000, 1));
        write_file(d / "data/set/b/empty", "");
        write_file(d / "data/set/b/c.bin", random_bytes(5000, 2));
        write_file(d / "data/set/d.bin", random_bytes(70001, 3));
        must_run("transmission-create -s 16 -o " + quote(d / "set.torrent") + " " + quote(d / "data/set"));
        ASSERT_TRUE(t.Open(utf8_to_wide(d / "set.torrent"))) << t.GetError();
        folder = utf8_to_wide(d / "data/set/");
    }
    // Pieces that hold any byte of [begin, end) of the torrent's byte space.
    std::vector<uint8_t> all_good_but(int64_t begin, int64_t end) const {
        // Every piece starts as good (1); one byte per piece.
        std::vector<uint8_t> v(static_cast<size_t>(t.GetPieceCount()), 1);
        // The first piece is begin / piece size, and the loop stops once a piece starts at or
        // after end. With 16384-byte pieces, [40010, 40011) marks only piece 2, and [0, 0) marks
        // nothing. [65000, 115001) marks pieces 3 to 7, and 7 is the last, short piece of the
        // 115001 bytes.
        for (int64_t p = begin / t.GetPieceSize(); p * t.GetPieceSize() < end && p < t.GetPieceCount(); ++p)
            v[static_cast<size_t>(p)] = 0;
        return v;
    }
    kavo_test::sandbox d;
    CDecodeFile t;
    std::wstring folder;
};

TEST_F(PieceCheck, FindsExactlyThePiecesThatAreMissingOrDamaged) {
    const std::string a = d / "data/set/a.bin", c = d / "data/set/b/c.bin", dd = d / "data/set/d.bin";
    // Byte space: a [0, 40000), empty, c [40000, 45000), d [45000, 115001).
    struct damage_case {
        const char* label;
        std::function<void()> damage;
        std::vector<uint8_t> expected;
    };
    // Snapshots of the intact contents, so each case can start from undamaged data.
    const std::string a_bytes = read_file(a), c_bytes = read_file(c), d_bytes = read_file(dd);
    auto restore = [&] {
        write_file(a, a_bytes);
        write_file(c, c_bytes);
        write_file(dd, d_bytes);
    };
    // Flips the lowest bit of one byte, so the file keeps its length but that piece's hash no
    // longer matches.
    auto flip = [](const std::string& path, size_t at) {
        std::string s = read_file(path);
        s[at] ^= 1;
        write_file(path, s);
    };
    // Offsets traced: flipping d at 30000 is torrent byte 75000, in piece 4. Flipping c at 10 is
    // byte 40010, in piece 2 (32768 to 49152), which covers a's tail, the empty file, all of c and
    // d's start. Cutting d to 20000 bytes loses bytes 65000 on, pieces 3 to 7. Extra bytes past
    // d's listed length leave every piece good.
    const std::vector<damage_case> cases = {
        {"intact", [] {}, all_good_but(0, 0)},
        {"one byte in the middle of a piece", [&] { flip(dd, 30000); }, all_good_but(75000, 75001)},
        {"one byte in a piece that spans three files", [&] { flip(c, 10); }, all_good_but(40010, 40011)},
        {"last byte of the last, short piece", [&] { flip(dd, 70000); }, all_good_but(115000, 115001)},
        {"a file cut short", [&] { fs::resize_file(dd, 20000); }, all_good_but(65000, 115001)},
        {"a file missing", [&] { fs::remove(c); }, all_good_but(40000, 45000)},
        {"a file longer than listed", [&] { write_file(dd, d_bytes + "tail"); }, all_good_but(0, 0)},
        {"every file missing", [&] { fs::remove_all(d / "data"); }, all_good_but(0, 115001)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        // Undoes the previous case's damage before this case applies its own.
        restore();
        k.damage();
        // Every thread count, 0 included, must give the same vector.
        for (unsigned threads : {1u, 3u, 0u}) EXPECT_EQ(check_pieces(t, folder, threads), k.expected) << threads;
    }
}

TEST_F(PieceCheck, EmptyTorrentHasNothingToCheck) {
    CDecodeFile empty;
    // A single-file torrent whose length is zero and whose pieces string is empty.
    ASSERT_TRUE(empty.OpenBuffer("d4:infod6:lengthi0e4:name1:f12:piece lengthi16e6:pieces0:ee"));
    EXPECT_TRUE(check_pieces(empty, folder).empty());
}

}  // namespace
