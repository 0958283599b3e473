/*
 * Tests the torrent reader CDecodeFile and the tracker-reply checker check_peers. Some torrents
 * come from outside makers; these are compared field by field with a separate show tool and with
 * piece hashes computed in Python. Others are hand-built with the local bencode writer, so key
 * order, types and hostile values are exactly as a test wants them. Refused input must leave the
 * reader empty and name a reason in GetError. Accepted input is checked through the getters for
 * tiers, nodes, texts, encodings, per-file hashes and times, and the hash-name setting read from a
 * task_settings. check_peers is run on decoded replies both with a log and without one.
 */
#include "engine/data/decode_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <numeric>

#include "foundation/bencode.h"
#include "foundation/mini_log.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "support/fake_data_mgr.h"
#include "support/torrent_tools.h"

namespace {

using namespace torrent_tools;

// A small bencode writer of its own, so hostile and oddly ordered torrents can
// be written exactly as a test wants them.
std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
// Integers are written in decimal between i and e, so negatives and values near INT64_MAX reach
// the reader exactly as given.
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }
// The items are already encoded, and L only wraps them, so a list may mix types.
std::string L(std::initializer_list<std::string> items) {
    return "l" + std::accumulate(items.begin(), items.end(), std::string()) + "e";
}
// Keys are written in the order given, never sorted, so a test can produce dictionaries a sorting
// encoder would not.
std::string D(std::initializer_list<std::pair<std::string, std::string>> kv) {
    std::string out = "d";
    for (const auto& [k, v] : kv) out += S(k) + v;
    return out + "e";
}
// n fake 20-byte hashes; the structural checks here depend only on their count.
std::string pieces(int n) { return S(std::string(20 * static_cast<size_t>(n), 'h')); }
// One files-list entry; the path elements become a list of strings, and an empty list is allowed.
std::string file(int64_t length, std::initializer_list<std::string> path) {
    std::string p = "l";
    for (const auto& e : path) p += S(e);
    return D({{"length", I(length)}, {"path", p + "e"}});
}
// The length, piece length and piece count are independent arguments, so they can be made to
// disagree for the refusal cases.
std::string single(int64_t length, int64_t piece_length, int n_pieces, std::string name = "f.bin") {
    return D({{"info", D({{"length", I(length)},
                          {"name", S(name)},
                          {"piece length", I(piece_length)},
                          {"pieces", pieces(n_pieces)}})}});
}
std::string multi(std::initializer_list<std::string> files, int64_t piece_length, int n_pieces,
                  std::string name = "top") {
    return D({{"info", D({{"files", L(files)},
                          {"name", S(name)},
                          {"piece length", I(piece_length)},
                          {"pieces", pieces(n_pieces)}})}});
}

// ---------------------------------------------------------------------------
// Torrents made by other programs: the reader must agree with
// transmission-show on the info hash, name, files, piece table and trackers,
// and its piece hashes must be those of the data.

struct made_torrent {
    const char* label;
    std::string command;  // makes `out` from the source tree under the temp dir
};

// Shares one source tree across the suite; the made torrents and the unsorted one are written into
// it too.
class ForeignTorrents : public ::testing::Test {
protected:
    // Builds the tree once for the suite: non-ASCII names, a folder with a space, an empty file,
    // and a single file of 300001 bytes so its last piece is short.
    static void SetUpTestSuite() {
        // Kept on the heap so the sandbox outlives each test and is removed only in
        // TearDownTestSuite.
        dir_ = new kavo_test::sandbox;
        const kavo_test::sandbox& d = *dir_;
        write_file(d / "src/a.bin", random_bytes(700000, 1));
        write_file(d / "src/sub dir/ñ/日本.txt", "x\n");
        write_file(d / "src/z/empty", "");
        write_file(d / "src/z/b.bin", random_bytes(100000, 2));
        write_file(d / "vidéo 日本.mp4", random_bytes(300001, 3));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static kavo_test::sandbox* dir_;
};
kavo_test::sandbox* ForeignTorrents::dir_ = nullptr;

TEST_F(ForeignTorrents, ReaderAgreesWithTransmissionShowAndTheData) {
    // All three outside tools are required before any torrent is made.
    for (const char* tool : {"mktorrent", "transmission-create", "transmission-show"}) require_tool(tool);
    const kavo_test::sandbox& d = *dir_;
    const std::string single_src = quote(d / "vidéo 日本.mp4"), multi_src = quote(d / "src");
    const std::vector<made_torrent> cases = {
        {"mktorrent, one non-ASCII file, two tiers, web seed",
         "mktorrent -l 15 -a http://127.0.0.1:1/a,http://127.0.0.1:2/b -a http://127.0.0.1:3/c "
         "-w http://127.0.0.1:4/seed -c 'comment é' -o OUT " +
             single_src},
        {"mktorrent, folder with an empty file and non-ASCII folders",
         "mktorrent -l 16 -a http://127.0.0.1:5/a -w http://127.0.0.1:4/seed -o OUT " + multi_src},
        {"mktorrent, private, no date", "mktorrent -p -d -l 17 -a http://127.0.0.1:6/a -o OUT " + multi_src},
        {"transmission-create, one file",
         "transmission-create -s 32 -t http://127.0.0.1:7/x -c note -o OUT " + single_src},
        {"transmission-create, folder, two trackers",
         "transmission-create -s 16 -t http://127.0.0.1:8/x -t http://127.0.0.1:9/y -o OUT " + multi_src},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = d / ("made" + std::to_string(n++) + ".torrent");
        std::string cmd = c.command;
        // Each command holds one OUT placeholder, which is replaced by the quoted output path.
        cmd.replace(cmd.find("OUT"), 3, quote(out));
        must_run(cmd);
        // The show tool's hash, name, piece figures, comment, file list and tiers are the
        // reference values for this torrent.
        const show_info shown = transmission_show(out);

        CDecodeFile t;
        ASSERT_TRUE(t.Open(utf8_to_wide(out))) << t.GetError();
        EXPECT_EQ(wide_to_utf8(t.GetHexInfoHash()), shown.hash);
        EXPECT_EQ(wide_to_utf8(t.GetTorrentName()), shown.name);
        EXPECT_EQ(t.GetPieceCount(), shown.piece_count);
        EXPECT_EQ(t.GetPieceSize(), shown.piece_size);
        // The comment is compared only when the show tool reports one.
        if (!shown.comment.empty()) {
            EXPECT_EQ(wide_to_utf8(t.GetComments()), shown.comment);
        }

        std::vector<std::string> ours;
        // For a folder torrent the reader's paths are relative to the top folder, while the show
        // tool lists them under the torrent name, so the name is prefixed before comparing.
        for (const auto& f : t.Files())
            ours.push_back(t.IsFile() ? wide_to_utf8(f.path) : shown.name + "/" + wide_to_utf8(f.path));
        EXPECT_EQ(ours, shown.files);

        std::vector<std::vector<std::string>> tiers;
        for (int tier = 0; tier < t.GetAnnouncesGroupCount(); ++tier) {
            std::vector<std::wstring> urls;
            t.GetAnnounces(tier, urls);
            tiers.emplace_back();
            for (const auto& u : urls) tiers.back().push_back(wide_to_utf8(u));
        }
        // A torrent with only a main announce reports no tiers, while the show tool lists it as
        // one tier of one URL, so it is wrapped the same way.
        if (tiers.empty()) tiers.push_back({wide_to_utf8(t.GetMainAnnounce())});
        EXPECT_EQ(tiers, shown.tiers);

        std::vector<std::string> data_files;
        int64_t total = 0;
        for (const auto& f : shown.files) {
            data_files.push_back(d / f);
            // The total of the real file sizes on disk, which the reader's length sum must match.
            total += static_cast<int64_t>(fs::file_size(d / f));
        }
        EXPECT_EQ(t.GetFileSize(), total);
        // Hashes are recomputed in Python from the files on disk with the reader's piece size, so
        // a wrong piece size or file order shows up as a hash mismatch.
        const auto expected = python_piece_hashes(data_files, t.GetPieceSize());
        ASSERT_EQ(static_cast<int>(expected.size()), t.GetPieceCount());
        for (int i = 0; i < t.GetPieceCount(); ++i) EXPECT_EQ(hex(t.GetPieceHash(i), 20), expected[i]) << "piece " << i;
        // One past the last piece must give nullptr rather than read beyond the table.
        EXPECT_EQ(t.GetPieceHash(t.GetPieceCount()), nullptr);
    }
}

TEST_F(ForeignTorrents, InfoHashIsThatOfTheBytesAsWritten) {
    // Keys out of order: a re-encoding would sort them and hash other bytes
    // than the ones peers and trackers hash.
    const std::string info = "d12:piece lengthi16384e4:name5:f.bin6:lengthi5e6:pieces" + pieces(1) + "e";
    const std::string text = "d8:announce19:http://127.0.0.1:1/4:info" + info + "e";
    const std::string path = *dir_ / "unsorted.torrent";
    write_file(path, text);
    CDecodeFile t;
    ASSERT_TRUE(t.Open(utf8_to_wide(path))) << t.GetError();
    // A second, independent reading of the info hash from a Python torrent library; its print ends
    // with a newline, hence the added one.
    const std::string script = "import libtorrent,sys; print(libtorrent.torrent_info(sys.argv[1]).info_hash())";
    EXPECT_EQ(wide_to_utf8(t.GetHexInfoHash()) + "\n",
              must_run("/usr/bin/python3 -c " + quote(script) + " " + quote(path)));
    // SHA-1 over the info value exactly as it stands in the text, including the unsorted key
    // order.
    const auto digest = sha1_of({reinterpret_cast<const uint8_t*>(info.data()), info.size()});
    EXPECT_EQ(wide_to_utf8(t.GetHexInfoHash()), hex(digest.data(), 20));
}

// ---------------------------------------------------------------------------
// Hostile and malformed torrents are refused with a reason, and leave the
// reader empty.

struct refused_case {
    const char* label;
    std::string text;
    const char* reason;  // part of GetError()
};

TEST(DecodeFile, RefusesHostileTorrentsWithAClearReason) {
    // 2^62 fits in int64 but needs 2^62 / 2^14 = 2^48 pieces at 16 KiB, so a single piece hash is
    // far too few.
    const int64_t big = int64_t{1} << 62;
    // Each reason is matched as a substring of GetError, so a case passes only when its own check
    // fires, not on any refusal. Worked counts: at piece length 16, a length of 100 needs
    // ceil(100/16) = 7 hashes, so both 6 and 8 give "need 7", and a length of 0 needs none. The
    // overflow case adds two INT64_MAX lengths, which must be refused rather than wrap.
    const std::vector<refused_case> cases = {
        {"not bencode", "hello", "should be Dictionary"},
        {"a list at the top", "le", "should be Dictionary"},
        {"no info", D({{"announce", S("x")}}), "Bad MetaInfo - not a Dictionary"},
        {"pieces not whole hashes",
         D({{"info", D({{"length", I(1)}, {"name", S("f")}, {"piece length", I(16)}, {"pieces", S("abc")}})}}),
         "Bad Metainfo - Bad Pieces Key"},
        {"piece length zero", single(10, 0, 1), "illegal piece length"},
        {"piece length negative", single(10, -16384, 1), "illegal piece length"},
        {"piece length 2 GiB", single(10, int64_t{1} << 31, 1), "illegal piece length"},
        {"piece length far too large", single(10, int64_t{1} << 40, 1), "illegal piece length"},
        {"empty name", single(10, 16, 1, ""), "bad name"},
        {"both length and files",
         D({{"info", D({{"files", L({file(1, {"a"})})},
                        {"length", I(1)},
                        {"name", S("n")},
                        {"piece length", I(16)},
                        {"pieces", pieces(1)}})}}),
         "single/multiple file mix"},
        {"neither length nor files",
         D({{"info", D({{"name", S("n")}, {"piece length", I(16)}, {"pieces", pieces(1)}})}}),
         "single/multiple file mix"},
        {"negative length", single(-1, 16, 0), "bad length"},
        {"file entry not a dictionary", multi({I(3)}, 16, 1), "bad file value"},
        {"path element not a string", multi({D({{"length", I(1)}, {"path", L({I(5)})}})}, 16, 1), "bad path dir"},
        {"too few pieces", single(100, 16, 6), "need 7"},
        {"too many pieces", single(100, 16, 8), "need 7"},
        {"pieces but no data", single(0, 16, 1), "need 0"},
        {"huge length with one piece", single(big, 16384, 1), "piece hashes"},
        {"lengths that overflow", multi({file(INT64_MAX, {"a"}), file(INT64_MAX, {"b"})}, 16384, 1),
         "total length too large"},
        {"parent folder", multi({file(1, {"..", "..", "etc", "passwd"})}, 16, 1), "unsafe path"},
        {"current folder", multi({file(1, {".", "a"})}, 16, 1), "unsafe path"},
        {"absolute path in one element", multi({file(1, {"/etc/passwd"})}, 16, 1), "separator"},
        {"backslashes in an element", multi({file(1, {"a\\..\\..\\b"})}, 16, 1), "separator"},
        {"drive prefix", multi({file(1, {"C:", "x"})}, 16, 1), "drive prefix"},
        {"drive-relative element", multi({file(1, {"c:evil.exe"})}, 16, 1), "drive prefix"},
        {"empty element", multi({file(1, {"a", ""})}, 16, 1), "empty element"},
        {"empty path list", multi({file(1, {})}, 16, 1), "empty path"},
        {"NUL inside an element", multi({file(1, {std::string("ok\0../x", 7)})}, 16, 1), "unsafe path"},
        {"control character", multi({file(1, {"a\nb"})}, 16, 1), "control character"},
        {"same path twice", multi({file(1, {"a", "b"}), file(1, {"a", "b"})}, 16, 1), "duplicate path"},
        {"a file that is also a folder", multi({file(1, {"a"}), file(1, {"a", "b"})}, 16, 1), "duplicate path"},
        {"a folder that is also a file", multi({file(1, {"a", "b"}), file(1, {"a"})}, 16, 1), "duplicate path"},
        {"a file that is also a folder, names sorting between",
         multi({file(1, {"a", "b"}), file(1, {"a b"}), file(1, {"a.txt"}), file(1, {"a"})}, 16, 1), "duplicate path"},
        {"top folder is the parent", multi({file(1, {"a"})}, 16, 1, ".."), "unsafe path in name"},
        {"single file name with a separator", single(1, 16, 1, "../../x"), "unsafe path in name"},
        {"single file name that is absolute", single(1, 16, 1, "/tmp/x"), "unsafe path in name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CDecodeFile t;
        // OpenBuffer parses text in memory; reading from disk is covered in a separate test.
        EXPECT_FALSE(t.OpenBuffer(c.text));
        EXPECT_NE(t.GetError().find(c.reason), std::string::npos) << t.GetError();
        EXPECT_EQ(t.GetFilesCount(), 0);
        EXPECT_EQ(t.GetPieceCount(), 0);
        EXPECT_TRUE(t.GetHexInfoHash().empty());
        EXPECT_TRUE(t.GetTorrentName().empty());
        std::wstring path = L"x";
        int64_t length = 0;
        EXPECT_FALSE(t.GetFileInfo(0, path, length));
    }
}

// kMaxPieceLength is accepted although 2^31 is refused. The odd names show that a dot or colon is
// refused only as a whole "." or ".." element or as a leading drive letter. The shared-beginning
// names must all be accepted, because none of those paths is a folder of another.
TEST(DecodeFile, AcceptsTheBoundaryCases) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file, no pieces", single(0, 16, 0)},
        {"exact multiple of the piece length", single(64, 16, 4)},
        {"one byte into the last piece", single(65, 16, 5)},
        {"largest piece length", single(1, kMaxPieceLength, 1)},
        {"empty files list", multi({}, 16, 0)},
        {"names that only look odd", multi({file(1, {"...", "a..b", "ab:c"}), file(2, {"..a"})}, 16, 1)},
        {"names that share a beginning",
         multi({file(1, {"a b"}), file(1, {"a", "b"}), file(1, {"a.b", "a"}), file(1, {"ab"})}, 16, 1)},
    };
    for (const auto& [label, text] : cases) {
        CDecodeFile t;
        EXPECT_TRUE(t.OpenBuffer(text)) << label << ": " << t.GetError();
    }
}

TEST(DecodeFile, ReadsFilesWithASizeCapAndRefusesMissingOrEmptyOnes) {
    kavo_test::sandbox d;
    CDecodeFile t;
    EXPECT_FALSE(t.Open(utf8_to_wide(d / "missing.torrent")));
    write_file(d / "empty.torrent", "");
    EXPECT_FALSE(t.Open(utf8_to_wide(d / "empty.torrent")));
    // An empty file is refused with a reason that mentions it.
    EXPECT_NE(t.GetError().find("empty"), std::string::npos);
    // A sparse file past the cap is refused before anything is read.
    const std::string huge = d / "huge.torrent";
    write_file(huge, single(1, 16, 1));
    fs::resize_file(huge, static_cast<uintmax_t>(kMaxTorrentFileSize) + 1);
    EXPECT_FALSE(t.Open(utf8_to_wide(huge)));
    EXPECT_NE(t.GetError().find("larger than"), std::string::npos) << t.GetError();
    // The same content below the cap, with trailing bytes, is read.
    fs::resize_file(huge, single(1, 16, 1).size() + 10);
    EXPECT_TRUE(t.Open(utf8_to_wide(huge))) << t.GetError();
    // The trailing bytes after the dictionary are ignored, and the one-byte length is read.
    EXPECT_EQ(t.GetFileSize(), 1);
    // A failed open after a good one leaves nothing of the good one.
    EXPECT_FALSE(t.Open(utf8_to_wide(d / "empty.torrent")));
    EXPECT_EQ(t.GetFilesCount(), 0);
    EXPECT_EQ(t.GetFileSize(), 0);
}

// ---------------------------------------------------------------------------
// Fields and getters.

TEST(DecodeFile, AnnounceTiersNodesAndRootTexts) {
    // The announce-list mixes good tiers, a bare string, an empty tier and a tier holding an
    // integer. The nodes list mixes good pairs, a repeated host, wrong types, a plain string and a
    // pair without a port.
    const std::string text = D({
        {"announce", S("http://127.0.0.1/main")},
        {"announce-list", L({L({S("a"), S("b")}), S("x"), L({}), L({S("c"), I(7)})})},
        {"codepage", I(65001)},
        {"comment", S("hello")},
        {"created by", S("maker 1")},
        {"creation date", I(1234567890123)},
        {"info", D({{"length", I(20)},
                    {"name", S("v.mp4")},
                    {"piece length", I(16)},
                    {"pieces", pieces(2)},
                    {"publisher", S("pub")},
                    {"publisher-url", S("http://127.0.0.1/p")}})},
        {"nodes", L({L({S("127.0.0.2"), I(6881)}), L({S("127.0.0.3"), I(6882)}), L({S("127.0.0.2"), I(9999)}),
                     L({I(1), S("bad")}), S("skip"), L({S("127.0.0.4")})})},
    });
    CDecodeFile t;
    // 950 is the code page passed in, kept only when the torrent has no codepage key; here the
    // torrent's 65001 wins.
    ASSERT_TRUE(t.OpenBuffer(text, 950)) << t.GetError();
    EXPECT_EQ(t.GetMainAnnounce(), L"http://127.0.0.1/main");
    EXPECT_EQ(t.GetLanCodePage(), 65001);
    EXPECT_EQ(t.GetComments(), L"hello");
    EXPECT_EQ(t.GetCreatedBy(), L"maker 1");
    EXPECT_EQ(t.GetCreateTime(), 1234567890123);
    EXPECT_EQ(t.GetPublisher(), L"pub");
    EXPECT_EQ(t.GetPublisherUrl(), L"http://127.0.0.1/p");
    EXPECT_TRUE(t.IsFile());
    // 20 bytes at 16 per piece: piece 0 holds 16, piece 1 holds the last 4, and piece 2 is past
    // the end and gives 0.
    EXPECT_EQ(t.GetPieceLength(0), 16);
    EXPECT_EQ(t.GetPieceLength(1), 4);
    EXPECT_EQ(t.GetPieceLength(2), 0);

    // Three tiers: the bare string "x" is dropped as not a tier, while the empty tier is kept with
    // size 0.
    ASSERT_EQ(t.GetAnnouncesGroupCount(), 3);
    EXPECT_EQ(t.GetAnnounceSize(0), 2);
    EXPECT_EQ(t.GetAnnounceSize(1), 0);
    EXPECT_EQ(t.GetAnnounceSize(2), 2);  // every element counts, the integer too
    EXPECT_EQ(t.GetAnnounceSize(3), 0);
    EXPECT_EQ(t.GetAnnounceSize(-1), 0);
    std::vector<std::wstring> urls{L"stale"};
    // GetAnnounces replaces the old contents and keeps only strings, so tier 2 yields just c even
    // though its size counts 2.
    t.GetAnnounces(2, urls);
    EXPECT_EQ(urls, std::vector<std::wstring>{L"c"});
    // An out-of-range tier leaves the vector empty, not stale.
    t.GetAnnounces(5, urls);
    EXPECT_TRUE(urls.empty());
    // Flattens the tiers in order and keeps strings only; the main announce is not included.
    EXPECT_EQ(t.GetAllAnnounces(), (std::vector<std::wstring>{L"a", L"b", L"c"}));
    EXPECT_EQ(t.GetAllAnnounceSize(), 3);

    EXPECT_EQ(t.GetNodesCount(), 2);
    EXPECT_EQ(t.GetNodes().at(L"127.0.0.2"), 6881);
    EXPECT_EQ(t.GetNodes().at(L"127.0.0.3"), 6882);

    // Without a "codepage" key the code page given to Open stays.
    ASSERT_TRUE(t.OpenBuffer(single(1, 16, 1), 950));
    EXPECT_EQ(t.GetLanCodePage(), 950);
}

// The test sets KAVO_ACP to CP1252, the code page the reader uses as the local one, so that UTF-8
// bytes decode to different characters in it.
TEST(DecodeFile, EncodingDecidesHowTextsAreDecoded) {
    // A code page in which UTF-8 bytes read differently.
    setenv("KAVO_ACP", "CP1252", 1);
    const std::string e_acute = "\xC3\xA9";  // é in UTF-8, "Ã©" in CP1252
    struct encoding_case {
        const char* encoding;
        const wchar_t* name;
        const wchar_t* comment;
    };
    // Exactly "UTF-8" decodes every text as UTF-8. Lowercase "utf-8" decodes the name and paths as
    // UTF-8 but the comment in the code page. With GBK all texts decode in the code page, giving
    // two characters for the two bytes.
    for (const auto& c :
         {encoding_case{"UTF-8", L"\u00e9", L"\u00e9"}, encoding_case{"utf-8", L"\u00e9", L"\u00c3\u00a9"},
          encoding_case{"GBK", L"\u00c3\u00a9", L"\u00c3\u00a9"}}) {
        SCOPED_TRACE(c.encoding);
        const std::string text = D({{"comment", S(e_acute)},
                                    {"encoding", S(c.encoding)},
                                    {"info", D({{"files", L({file(1, {e_acute, e_acute})})},
                                                {"name", S(e_acute)},
                                                {"piece length", I(16)},
                                                {"pieces", pieces(1)}})}});
        CDecodeFile t;
        ASSERT_TRUE(t.OpenBuffer(text)) << t.GetError();
        EXPECT_EQ(t.GetTorrentName(), c.name);
        EXPECT_EQ(t.GetComments(), c.comment);
        EXPECT_EQ(t.Files()[0].path, std::wstring(c.name) + L"/" + c.name);
    }
    // Unset so no later test in the process inherits CP1252.
    unsetenv("KAVO_ACP");
}

TEST(DecodeFile, PerFileHashesTimesAndRecords) {
    // h2 is five bytes, shorter than a 20-byte SHA-1.
    const std::string h1(20, '\x11'), h2 = "short";
    const std::string text = D({{"info", D({{"files", L({D({{"HTime", I(7)},
                                                            {"LTime", I(-2)},
                                                            {"filehash", S(h1)},
                                                            {"length", I(10)},
                                                            {"path", L({S("d"), S("a")})}}),
                                                         D({{"length", I(5)}, {"path", L({S("b")})}}),
                                                         D({{"HTime", I(1)},
                                                            {"LTime", I(2)},
                                                            {"SHA1", S(h1)},
                                                            {"filehash", S(h2)},
                                                            {"length", I(1)},
                                                            {"path", L({S(std::string(600, 'p'))})}})})},
                                            {"name", S("top")},
                                            {"piece length", I(16)},
                                            {"pieces", pieces(1)}})}});
    CDecodeFile t;
    ASSERT_TRUE(t.OpenBuffer(text)) << t.GetError();
    ASSERT_EQ(t.GetFilesCount(), 3);
    EXPECT_FALSE(t.IsFile());
    // Both flags are set because some file carries a hash and times, even though the second file
    // has neither.
    EXPECT_TRUE(t.HasFileHash());
    EXPECT_TRUE(t.HasFileTime());
    uint8_t hash[20];
    ASSERT_TRUE(t.GetFileSHA1(0, hash));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hash), 20), h1);
    ASSERT_TRUE(t.GetFileSHA1(1, hash));  // no key: zero
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hash), 20), std::string(20, '\0'));
    ASSERT_TRUE(t.GetFileSHA1(2, hash));  // "filehash" wins; short values are zero-padded
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hash), 20), h2 + std::string(15, '\0'));
    EXPECT_FALSE(t.GetFileSHA1(3, hash));

    uint32_t low = 0, high = 0;
    ASSERT_TRUE(t.GetFileLastWriteTime(0, low, high));
    // LTime -2 is stored as its low 32 bits, 0xFFFFFFFE, and HTime 7 becomes the high half.
    EXPECT_EQ(low, 0xFFFFFFFEu);
    EXPECT_EQ(high, 7u);
    EXPECT_FALSE(t.GetFileLastWriteTime(-1, low, high));

    std::wstring path;
    int64_t length = 0;
    ASSERT_TRUE(t.GetFileInfo(0, path, length));
    EXPECT_EQ(path, L"d/a");
    EXPECT_EQ(length, 10);
    // A bad index returns false and resets the outputs to an empty path and a length of -1.
    for (int bad : {-1, 3}) {
        EXPECT_FALSE(t.GetFileInfo(bad, path, length));
        EXPECT_TRUE(path.empty());
        EXPECT_EQ(length, -1);
    }

    // Four slots for three files, so only three are filled.
    std::vector<BT_FILE_ITEM_W> w(4);
    std::vector<BT_FILE_ITEM_A> a(2);
    EXPECT_EQ(t.GetFilesW(w), 3);
    EXPECT_EQ(t.GetFilesA(a), 2);  // never past the caller's array
    EXPECT_EQ(std::wstring(w[0].path), L"d/a");
    EXPECT_EQ(std::string(a[1].path), "b");
    EXPECT_EQ(w[0].LTime, 0xFFFFFFFEu);
    EXPECT_EQ(w[0].HTime, 7u);
    EXPECT_EQ(a[0].length, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w[0].sha1), 20), h1);
    EXPECT_EQ(std::wstring(w[2].path), std::wstring(511, L'p'));  // cut, terminated
    static_assert(sizeof(BT_FILE_ITEM_A) == 548);
}

TEST(DecodeFile, HashNameFromTheTaskSettings) {
    fake_settings settings;
    // With use_hash_name the stored file is named by the hex info hash plus the name's part from
    // its last dot. So "movie.part1.mkv" gets ".mkv", a name without a dot gets no extension, and
    // the torrent name itself is unchanged.
    settings.use_hash_name = true;

    struct hash_name_case {
        std::string name;
        std::wstring ext;
    };
    for (const auto& c : {hash_name_case{"movie.part1.mkv", L".mkv"}, hash_name_case{"noext", L""}}) {
        CDecodeFile t(&settings);
        ASSERT_TRUE(t.OpenBuffer(single(3, 16, 1, c.name))) << t.GetError();
        EXPECT_EQ(t.Files()[0].path, t.GetHexInfoHash() + c.ext);
        EXPECT_EQ(t.GetTorrentName(), utf8_to_wide(c.name));
        CDecodeFile plain;  // no owner: the name itself
        ASSERT_TRUE(plain.OpenBuffer(single(3, 16, 1, c.name)));
        EXPECT_EQ(plain.Files()[0].path, utf8_to_wide(c.name));
    }
}

// ---------------------------------------------------------------------------
// Tracker replies.

TEST(CheckPeers, AcceptsGoodRepliesAndRefusesMalformedOnes) {
    // A well-formed peer with an ip, a 20-byte peer id and a port. Extra keys are added inside
    // this peer dictionary, and the interval, tracker id and num peers cases rely on that.
    const std::string id20(20, 'p');
    auto peer = [&](std::initializer_list<std::pair<std::string, std::string>> extra) {
        std::vector<std::pair<std::string, std::string>> kv = {
            {"ip", S("127.0.0.1")}, {"peer id", S(id20)}, {"port", I(6881)}};
        kv.insert(kv.end(), extra.begin(), extra.end());
        std::string out = "d";
        for (const auto& [k, v] : kv) out += S(k) + v;
        return out + "e";
    };
    struct reply_case {
        const char* label;
        std::string reply;  // empty: no reply at all
        bool compact;
        bool ok;
        const char* line;  // what the log gets
    };
    // compact true wants the peers value as a string, and false wants a list of dictionaries. A
    // failure reason alone counts as a good reply, and an empty line means nothing may be logged.
    const std::vector<reply_case> cases = {
        {"no reply", "", false, false, "bad metainfo - not a dictionary"},
        {"not a dictionary", "le", false, false, "bad metainfo - not a dictionary"},
        {"failure reason", D({{"failure reason", S("nope")}}), false, true, ""},
        {"failure reason not text", D({{"failure reason", I(1)}}), false, false, "failure reason not a string"},
        {"no peers", D({{"interval", I(5)}}), false, false, "bad metainfo - have not peers"},
        {"compact string", D({{"peers", S("abcdef")}}), true, true, "compact len = 6"},
        {"compact wants a string", D({{"peers", L({})}}), true, false, "bad metainfo - peers not alist"},
        {"empty list", D({{"peers", L({})}}), false, true, ""},
        {"list wanted", D({{"peers", S("abcdef")}}), false, false, "bad metainfo - peers not alist"},
        {"good peer", D({{"peers", L({peer({})})}}), false, true, ""},
        {"peer not a dictionary", D({{"peers", L({S("x")})}}), false, false, "bad metainfo - not a map"},
        {"no ip", D({{"peers", L({D({{"peer id", S(id20)}, {"port", I(1)}})})}}), false, false, "have no ip value"},
        {"negative port", D({{"peers", L({D({{"ip", S("a")}, {"peer id", S(id20)}, {"port", I(-1)}})})}}), false, false,
         "bad metainfo - ip value not long"},
        {"peer id of 19 bytes",
         D({{"peers", L({D({{"ip", S("a")}, {"peer id", S(std::string(19, 'p'))}, {"port", I(1)}})})}}), false, false,
         "2,bad metainfo - peer id value not string, Length = 19"},
        {"negative interval", D({{"peers", L({peer({{"interval", I(-1)}})})}}), false, false, "4,bad metainfo"},
        {"min interval text", D({{"peers", L({peer({{"min interval", S("1")}})})}}), false, false,
         "min interval value"},
        {"tracker id number", D({{"peers", L({peer({{"tracker id", I(1)}})})}}), false, false,
         "tracker id value not string"},
        {"negative num peers", D({{"peers", L({peer({{"num peers", I(-3)}})})}}), false, false, "'num peers value"},
        {"all optional keys good",
         D({{"peers", L({peer({{"interval", I(1)}, {"last", I(0)}, {"tracker id", S("t")}})})}}), false, true, ""},
    };
    kavo_test::sandbox d;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string log_path = d / ("log" + std::to_string(n++) + ".txt");
        const auto reply = c.reply.empty() ? nullptr : bencode_decode(c.reply);
        // Every non-empty reply must decode, so each case tests check_peers and not the decoder.
        ASSERT_TRUE(c.reply.empty() || reply);
        {
            // The scope ends the log before its file is read back below.
            mini_log log(utf8_to_wide(log_path), true);
            EXPECT_EQ(check_peers(reply.get(), &log, c.compact), c.ok);
        }
        const std::string logged = read_file(log_path);
        if (*c.line) {
            EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
        // The same verdict is required with a null log.
        EXPECT_EQ(check_peers(reply.get(), nullptr, c.compact), c.ok);  // no log given
    }
}

}  // namespace
