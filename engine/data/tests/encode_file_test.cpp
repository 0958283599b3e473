/*
 * Tests how CEncodeFile builds torrents from a file or folder. Each case sets a path, options and
 * tracker tiers, then calls MakeTorrent. It then reads the result back through CDecodeFile, the
 * transmission-show tool, raw bencode decoding and Python hashlib piece hashes. The fixture builds
 * a sandbox tree with non-ASCII names, dot names and an empty file. A manual clock pins the
 * creation time. One maker can be reused by setting a new path and making again, and each make
 * uses whatever was set since the last one.
 */
#include "engine/data/encode_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/data/decode_file.h"
#include "foundation/bencode.h"
#include "foundation/text.h"
#include "platform/time/clock.h"
#include "support/torrent_tools.h"

namespace {

using namespace torrent_tools;

// CEncodeFile and CDecodeFile take wide strings, so every sandbox path and name passes through
// this UTF-8 conversion.
std::wstring W(const std::string& s) { return utf8_to_wide(s); }

// The 100 ns count since 1601 that "LTime"/"HTime" carry, from stat.
uint64_t file_time_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // 11644473600 is the number of seconds from 1601 to 1970, and the sum times 10^7 counts 100 ns
    // ticks. Nanoseconds are truncated to ticks, so an mtime of 1970-01-01 exactly gives
    // 116444736000000000.
    return (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

// SHA-1 of each file by Python's hashlib.
std::vector<std::string> python_file_hashes(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        // With one piece of 2^40 bytes, each file is a single piece, so the piece hash is the
        // whole file's SHA-1. An empty file yields no pieces at all, so the fixed hex digest is
        // used for it.
        const auto h = python_piece_hashes({f}, int64_t{1} << 40);
        out.push_back(h.empty() ? "da39a3ee5e6b4b0d3255bfef95601890afd80709" : h[0]);
    }
    return out;
}

// One make-and-verify case. expected_files holds "" for a single-file torrent, because the loop
// below records an empty path when the decoder reports IsFile.
struct make_case {
    const char* label;
    std::string source;  // below the temp dir
    int32_t piece_size;
    bool file_hash_and_time;
    std::vector<std::string> expected_files;  // below the source, scan order
};

// The three dot-named entries must never appear in a made torrent, while tree/empty must. The two
// 300000-byte files in pair together exceed one 512 KiB piece.
class Maker : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(d / "one/vidéo 日本.mp4", random_bytes(700001, 1));
        write_file(d / "tree/a.txt", "alpha\n");
        write_file(d / "tree/sub/b.bin", random_bytes(200000, 2));
        write_file(d / "tree/sub/ñ 日本/c.bin", random_bytes(70000, 3));
        write_file(d / "tree/empty", "");
        write_file(d / "tree/.hidden", "private");
        write_file(d / "tree/.git/config", "private");
        write_file(d / "tree/z/.dot/deep", "private");
        write_file(d / "pair/1.bin", random_bytes(300000, 4));
        write_file(d / "pair/2.bin", random_bytes(300000, 5));
    }
    kavo_test::sandbox d;
    // The decoded creation time is checked against these 1700000000 seconds, so the clock must not
    // advance during a make.
    kavo::manual_clock clock{std::chrono::seconds(1700000000)};
};

TEST_F(Maker, TransmissionAndHashlibAgreeWithMadeTorrents) {
    require_tool("transmission-show");
    // Piece sizes are 64 KiB, 32 KiB and 512 KiB. For pair, 600000 bytes at 524288 per piece gives
    // two pieces, and the first one spans both files.
    const std::vector<make_case> cases = {
        {"one non-ASCII file", "one/vidéo 日本.mp4", 65536, false, {""}},
        {"folder tree, breadth first, dot names left out",
         "tree",
         32768,
         true,
         {"a.txt", "empty", "sub/b.bin", "sub/ñ 日本/c.bin"}},
        {"two files across one piece boundary", "pair", 0x80000, false, {"1.bin", "2.bin"}},
    };
    // Every case writes the same made.torrent, so each one is checked before the next overwrites
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CEncodeFile maker(&clock);
        maker.SetPath(W(d / c.source));
        maker.SetPieceSize(c.piece_size);
        maker.SetFileHash(c.file_hash_and_time);
        maker.SetFileTime(c.file_hash_and_time);
        maker.SetComments(L"made é");
        maker.SetMainAnnounceUrl(L"http://127.0.0.1:1/main");
        maker.AddAnnounceList({L"http://127.0.0.1:2/a", L"http://127.0.0.1:3/b"});
        // Each AddAnnounceList call adds one tier. The main announce URL is not part of the tiers
        // the tool lists below.
        maker.AddAnnounceList({L"http://127.0.0.1:4/c"});
        ASSERT_TRUE(maker.MakeTorrent()) << maker.GetError();
        EXPECT_EQ(maker.GetMakeProgress(), 100.0);
        const std::string path = d / "made.torrent";
        ASSERT_TRUE(maker.SaveToTorrentFile(W(path)));

        const show_info shown = transmission_show(path);
        EXPECT_EQ(shown.hash, wide_to_utf8(maker.GetHexInfoHash()));
        EXPECT_EQ(shown.comment, "made é");
        EXPECT_EQ(shown.tiers, (std::vector<std::vector<std::string>>{{"http://127.0.0.1:2/a", "http://127.0.0.1:3/b"},
                                                                      {"http://127.0.0.1:4/c"}}));

        CDecodeFile t;
        ASSERT_TRUE(t.Open(W(path))) << t.GetError();
        EXPECT_EQ(t.GetHexInfoHash(), maker.GetHexInfoHash());
        EXPECT_EQ(t.GetCreateTime(), 1700000000);
        EXPECT_EQ(t.GetCreatedBy(), L"HarnfoldAPI/2.0");
        EXPECT_EQ(t.GetLanCodePage(), 936);
        EXPECT_EQ(t.GetPieceSize(), c.piece_size);
        std::vector<std::string> files, data;
        // For a single file the data path is the source itself. For a folder, each relative
        // torrent path is joined under the source.
        for (const auto& f : t.Files()) {
            files.push_back(t.IsFile() ? "" : wide_to_utf8(f.path));
            data.push_back(t.IsFile() ? d / c.source : d / c.source + "/" + wide_to_utf8(f.path));
        }
        EXPECT_EQ(files, c.expected_files);
        int64_t total = 0;
        for (const auto& f : data) total += static_cast<int64_t>(fs::file_size(f));
        EXPECT_EQ(maker.GetFileSize(), total);
        EXPECT_EQ(t.GetFileSize(), total);

        // Python hashes the files concatenated in torrent order at the same piece size. Only that
        // matches pieces that cross file boundaries.
        const auto pieces = python_piece_hashes(data, c.piece_size);
        ASSERT_EQ(static_cast<int>(pieces.size()), t.GetPieceCount());
        for (int i = 0; i < t.GetPieceCount(); ++i) EXPECT_EQ(hex(t.GetPieceHash(i), 20), pieces[i]) << i;

        // Per-file hashes and times appear only for folder torrents with the option on, never for
        // a single file.
        EXPECT_EQ(t.HasFileHash(), c.file_hash_and_time && !t.IsFile());
        if (t.HasFileHash()) {
            const auto hashes = python_file_hashes(data);
            for (int i = 0; i < t.GetFilesCount(); ++i) {
                uint8_t h[20];
                ASSERT_TRUE(t.GetFileSHA1(i, h));
                EXPECT_EQ(hex(h, 20), hashes[i]) << files[i];
                uint32_t low = 0, high = 0;
                ASSERT_TRUE(t.GetFileLastWriteTime(i, low, high));
                // The time is split into two 32-bit halves. Rejoined, it must equal the stat mtime
                // at 100 ns resolution.
                EXPECT_EQ((uint64_t{high} << 32) | low, file_time_of(data[i])) << files[i];
            }
        }
    }
}

TEST_F(Maker, FolderPathsNamesAndPieceSplit) {
    CEncodeFile maker(&clock);
    maker.SetPath(W(d / "pair"));
    ASSERT_FALSE(maker.IsSingleFile());
    // No piece size is set here, and the comment below shows the make still settles on 524288 for
    // pair.
    ASSERT_TRUE(maker.MakeTorrent());
    // 600,000 bytes in pieces of 524,288: the second piece is the last 75,712.
    CDecodeFile t;
    ASSERT_TRUE(t.OpenBuffer(maker.GetTorrentText()));
    EXPECT_EQ(t.GetPieceCount(), 2);
    EXPECT_EQ(t.GetPieceLength(1), 75712);
    EXPECT_EQ(t.GetTorrentName(), L"pair");  // the folder's own name
    EXPECT_EQ(maker.GetRealName(), L"pair");

    // The trailing slash must not leave an empty torrent name. The display name set next replaces
    // the folder name for folder torrents.
    maker.SetPath(W(d / "tree/"));
    maker.SetRealName(L"Shown Name");
    ASSERT_TRUE(maker.MakeTorrent());
    ASSERT_TRUE(t.OpenBuffer(maker.GetTorrentText()));
    EXPECT_EQ(t.GetTorrentName(), L"Shown Name");
    const auto root = bencode_decode(maker.GetTorrentText());
    // The files are in breadth-first order, so index 2 is sub/b.bin. Its path is stored as one
    // string per component, not as one joined string.
    const auto* files = static_cast<const CAtomDicti&>(*root).FindDicti("info")->FindList("files");
    ASSERT_EQ(files->Size(), 4u);
    const auto* path = static_cast<const CAtomDicti*>(files->At(2))->FindList("path");
    ASSERT_EQ(path->Size(), 2u);
    EXPECT_EQ(static_cast<const CAtomString*>(path->At(0))->GetValue(), "sub");
    EXPECT_EQ(static_cast<const CAtomString*>(path->At(1))->GetValue(), "b.bin");
    EXPECT_EQ(maker.Files()[2].full_path, W(d / "tree/sub/b.bin"));

    // A single file is named after itself whatever display name was set.
    maker.SetPath(W(d / "tree/a.txt"));
    ASSERT_TRUE(maker.IsSingleFile());
    ASSERT_TRUE(maker.MakeTorrent());
    ASSERT_TRUE(t.OpenBuffer(maker.GetTorrentText()));
    EXPECT_EQ(t.GetTorrentName(), L"a.txt");
    // A path that is neither keeps the earlier choice, and that make fails.
    maker.SetPath(W(d / "nothing here"));
    // IsSingleFile still reports the previous file choice, and the failed make leaves no torrent
    // text behind.
    EXPECT_TRUE(maker.IsSingleFile());
    EXPECT_FALSE(maker.MakeTorrent());
    EXPECT_TRUE(maker.GetTorrentText().empty());
}

// Both inputs give zero pieces and zero bytes. The single empty file still counts as one file,
// while the folder holding only a dot directory has none.
TEST_F(Maker, EmptyInputsMakeTorrentsWithoutPieces) {
    write_file(d / "zero.bin", "");
    fs::create_directories(d / "bare/.only-dots");
    for (const char* source : {"zero.bin", "bare"}) {
        CEncodeFile maker(&clock);
        maker.SetPath(W(d / source));
        ASSERT_TRUE(maker.MakeTorrent()) << source << ": " << maker.GetError();
        CDecodeFile t;
        ASSERT_TRUE(t.OpenBuffer(maker.GetTorrentText())) << t.GetError();
        EXPECT_EQ(t.GetPieceCount(), 0) << source;
        EXPECT_EQ(t.GetFileSize(), 0) << source;
        EXPECT_EQ(t.GetFilesCount(), std::string(source) == "bare" ? 0 : 1);
    }
}

TEST_F(Maker, NeverLoopsOnBadPieceSizesLinksOrPipes) {
    // Zero, negative and oversized piece sizes are all refused before hashing starts. GetPieceSize
    // still returns the rejected value.
    for (int32_t bad : {0, -1, -524288, static_cast<int32_t>(kMaxPieceLength + 1)}) {
        CEncodeFile maker(&clock);
        maker.SetPath(W(d / "pair"));
        maker.SetPieceSize(bad);
        EXPECT_FALSE(maker.MakeTorrent()) << bad;
        EXPECT_NE(maker.GetError().find("piece size"), std::string::npos);
        EXPECT_EQ(maker.GetPieceSize(), bad);
    }
    // Links back up the tree, a link to a file and a named pipe.
    ASSERT_EQ(symlink(".", (d / "tree/sub/again").c_str()), 0);
    ASSERT_EQ(symlink((d / "tree").c_str(), (d / "tree/z/up").c_str()), 0);
    ASSERT_EQ(symlink("../a.txt", (d / "tree/z/alias.txt").c_str()), 0);
    ASSERT_EQ(symlink("missing", (d / "tree/z/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "tree/z/pipe").c_str(), 0600), 0);
    CEncodeFile maker(&clock);
    maker.SetPath(W(d / "tree"));
    ASSERT_TRUE(maker.MakeTorrent()) << maker.GetError();
    std::vector<std::wstring> paths;
    CDecodeFile t;
    ASSERT_TRUE(t.OpenBuffer(maker.GetTorrentText())) << t.GetError();
    for (const auto& f : t.Files()) paths.push_back(f.path);
    // Only the link to a file is kept, as z/alias.txt, and the other new entries are dropped.
    // Breadth-first order puts z/alias.txt at depth 2 ahead of the depth-3 c.bin.
    EXPECT_EQ(paths,
              (std::vector<std::wstring>{L"a.txt", L"empty", L"sub/b.bin", L"z/alias.txt", L"sub/ñ 日本/c.bin"}));

    // A pipe named as the single file is refused, not waited on.
    maker.SetPath(W(d / "tree/z/pipe"));
    // The piece size is set here because the earlier loop left this maker at its default.
    maker.SetPieceSize(16384);
    EXPECT_FALSE(maker.MakeTorrent());
    EXPECT_NE(maker.GetError().find("not a regular file"), std::string::npos) << maker.GetError();
}

// Names a Linux folder may hold but a torrent path may not: the make fails
// and says which, instead of writing a torrent that no reader accepts.
TEST_F(Maker, NamesTheReaderRefusesStopTheMake) {
    // Each name is legal on Linux but refused in a torrent path. The expected word must appear in
    // the error. A backslash in a folder name fails the same way as one in a file name.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"back\\slash.bin", "separator"},
        {"line\nbreak.bin", "control character"},
        {"c:drive.bin", "drive prefix"},
        {"dir\\name/inside.bin", "separator"},  // a folder's name counts too
    };
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        // A fresh sandbox per case keeps one bad name from hiding the next. fine.bin shows that a
        // single bad entry is enough to fail.
        kavo_test::sandbox src;
        write_file(src / "fine.bin", "ok");
        write_file(src / name, "data");
        CEncodeFile maker(&clock);
        maker.SetPath(W(src.path().string()));
        EXPECT_FALSE(maker.MakeTorrent());
        EXPECT_TRUE(maker.GetTorrentText().empty());
        EXPECT_NE(maker.GetError().find(why), std::string::npos) << maker.GetError();
    }
}

TEST_F(Maker, FileTimeHalvesAreSignedAndTiersAreUsedUp) {
    // A last-write time whose low half has its top bit set.
    const std::string file = d / "tree/a.txt";
    int64_t sec = 1600000000;
    while (((static_cast<uint64_t>(sec) + 11644473600ull) * 10000000ull & 0x80000000u) == 0) ++sec;
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    CEncodeFile maker(&clock);
    maker.SetPath(W(d / "tree"));
    maker.SetFileTime(true);
    maker.AddAnnounceList({L"http://127.0.0.1:9/x"});
    maker.AddAnnounceList({});
    ASSERT_TRUE(maker.MakeTorrent());
    auto root = bencode_decode(maker.GetTorrentText());
    const auto& dict = static_cast<const CAtomDicti&>(*root);
    const auto* first = static_cast<const CAtomDicti*>(dict.FindDicti("info")->FindList("files")->At(0));
    const uint64_t t = (static_cast<uint64_t>(sec) + 11644473600ull) * 10000000ull;
    // LTime is stored as a signed 32-bit value, so a low half of 0x80000000 is written as
    // -2147483648. That is the unsigned value minus 2^32.
    EXPECT_EQ(first->FindLong("LTime")->GetValue(),
              static_cast<int64_t>(static_cast<uint32_t>(t)) - (int64_t{1} << 32));
    EXPECT_EQ(first->FindLong("HTime")->GetValue(), static_cast<int64_t>(t >> 32));
    // File hashing was not enabled, so file times are written without a filehash.
    EXPECT_EQ(first->Find("filehash"), nullptr);
    ASSERT_NE(dict.FindList("announce-list"), nullptr);
    EXPECT_EQ(dict.FindList("announce-list")->Size(), 2u);   // the empty tier too
    EXPECT_EQ(dict.FindString("announce")->GetValue(), "");  // written even when empty
    EXPECT_EQ(dict.Find("comment"), nullptr);

    // A make uses up the tiers added before it, so a second make with none added writes no
    // announce-list.
    ASSERT_TRUE(maker.MakeTorrent());  // no tiers added again: none written
    root = bencode_decode(maker.GetTorrentText());
    EXPECT_EQ(static_cast<const CAtomDicti&>(*root).Find("announce-list"), nullptr);
    maker.AddAnnounceList({L"http://127.0.0.1:9/y"});
    // Clearing drops tiers that were added but not yet used by a make.
    maker.ClearAnnounceList();
    ASSERT_TRUE(maker.MakeTorrent());
    root = bencode_decode(maker.GetTorrentText());
    EXPECT_EQ(static_cast<const CAtomDicti&>(*root).Find("announce-list"), nullptr);
}

TEST_F(Maker, BinaryInfoHashNeedsRoom) {
    CEncodeFile maker(&clock);
    maker.SetPath(W(d / "tree/a.txt"));
    ASSERT_TRUE(maker.MakeTorrent());
    uint8_t buf[20];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    // The binary hash needs a non-null buffer of at least 20 bytes. Both failing calls must leave
    // the buffer untouched, which the 0xEE fill shows.
    EXPECT_FALSE(maker.GetBinInfoHash(buf, 19));
    EXPECT_FALSE(maker.GetBinInfoHash(nullptr, 20));
    EXPECT_EQ(buf[0], 0xEE);
    ASSERT_TRUE(maker.GetBinInfoHash(buf, 20));
    EXPECT_EQ(W(hex(buf, 20)), maker.GetHexInfoHash());
}

}  // namespace
