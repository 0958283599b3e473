// The torrent-file and maker exports against torrents made and read by
// outside tools: mktorrent, transmission-create/-show and python3-libtorrent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "engine/api/brannock.h"
#include "engine/data/tests/support/torrent_tools.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "tests/support/file_names.h"

using namespace torrent_tools;

namespace {

// The ...W exports take wide strings, while the test builds its paths in UTF-8.
std::wstring W(const std::string& utf8) { return utf8_to_wide(utf8); }

// Opens with 0 and nullptr for the other two arguments, and closes the handle when the scope ends,
// even after an ASSERT returns early. h is null when the open fails.
struct file_handle {
    explicit file_handle(const std::string& path) : h(BT_File_OpenW(W(path).c_str(), 0, nullptr)) {}
    ~file_handle() { BT_File_Close(h); }
    BT_FILE_HANDLE h;
};

// Works with any wide-text getter. Text longer than 1024 characters comes back cut to what the
// getter writes.
std::string text_w(BT_FILE_HANDLE h, void (*get)(BT_FILE_HANDLE, wchar_t*, int32_t)) {
    wchar_t buf[1024];
    get(h, buf, 1024);
    return wide_to_utf8(buf);
}

// The URL list of one tier as the double-terminator export writes it.
std::vector<std::string> tier_w(BT_FILE_HANDLE h, int tier) {
    // Filled with 'x' rather than zeros, so the walk below stops only at terminators the export
    // wrote. Each URL ends in one zero, and an empty string (a second zero) ends the list. The
    // number of URLs walked must equal the count the export returns.
    std::vector<wchar_t> buf(4096, L'x');
    const int n = BT_File_GetAnnouncesW(h, tier, buf.data(), static_cast<int32_t>(buf.size()));
    std::vector<std::string> urls;
    for (const wchar_t* p = buf.data(); *p; p += wcslen(p) + 1) urls.push_back(wide_to_utf8(p));
    EXPECT_EQ(static_cast<int>(urls.size()), n);
    return urls;
}

int64_t created_on(const std::string& text) {
    std::tm tm{};
    // Parses transmission-show's "Created on" text; text that does not parse gives -1.
    if (!strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) return -1;
    // -1 lets mktime decide daylight saving, so the local time converts to the same epoch seconds
    // the torrent stores.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

// A folder of two files, one of them with a name outside ASCII.
struct sample_folder {
    kavo_test::sandbox dir;
    // The space and the accented letter make every tool's quoting and the UTF-8 to wide
    // conversions carry non-ASCII bytes.
    std::string root = dir.dir() + "vid éo";
    // The lengths give totals of 300000 for the single-file case and 301000 for the folder, which
    // later checks expect.
    std::vector<std::pair<std::string, std::string>> files{
        {"a.bin", random_bytes(300000, 1)},
        {"sub/中文 файл.txt", random_bytes(1000, 2)},
    };
    sample_folder() {
        for (const auto& [name, bytes] : files) write_file(root + "/" + name, bytes);
    }
};

// Every field the exports give equals what transmission-show prints (and
// the lengths on disk).
void expect_matches_show(const std::string& torrent, bool single, const std::string& top,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& main_announce = {}) {
    const show_info show = transmission_show(torrent);
    file_handle f(torrent);
    ASSERT_NE(f.h, nullptr) << torrent;
    EXPECT_EQ(text_w(f.h, BT_File_GetTorrentNameW), show.name);
    EXPECT_EQ(text_w(f.h, BT_File_GetHexInfoHashW), show.hash);
    EXPECT_EQ(text_w(f.h, BT_File_GetCommentsW), show.comment);
    EXPECT_EQ(text_w(f.h, BT_File_GetCreatedByW), show.created_by);
    EXPECT_EQ(BT_File_GetCreateTime(f.h), created_on(show.created_on));
    EXPECT_EQ(BT_File_GetPieceCount(f.h), show.piece_count);
    EXPECT_EQ(BT_File_GetPieceSize(f.h), show.piece_size);
    EXPECT_EQ(BT_File_IsFile(f.h), single);
    // The 20 raw bytes from BT_File_GetInfoHash must hex to the same text as the wide hex getter
    // and transmission-show.
    EXPECT_EQ(hex(BT_File_GetInfoHash(f.h), 20), show.hash);

    // ASSERT rather than EXPECT, so the tier loop below never reads past the tiers the export has.
    ASSERT_EQ(BT_File_GetAnnouncesGroupCount(f.h), static_cast<int>(show.tiers.size()));
    size_t all = 0;
    for (size_t t = 0; t < show.tiers.size(); ++t) {
        EXPECT_EQ(tier_w(f.h, static_cast<int>(t)), show.tiers[t]) << "tier " << t;
        EXPECT_EQ(BT_File_GetAnnounceSize(f.h, static_cast<int>(t)), static_cast<int>(show.tiers[t].size()));
        all += show.tiers[t].size();
    }
    // all sums the per-tier counts. For tiers of 2 and 1 URLs, GetAllAnnounceSize must answer 3.
    EXPECT_EQ(BT_File_GetAllAnnounceSize(f.h), static_cast<int>(all));
    // The outside makers write their first tracker as the main one.
    if (!main_announce.empty()) {
        EXPECT_EQ(text_w(f.h, BT_File_GetMainAnnounceW), main_announce);
    } else if (!show.tiers.empty()) {
        // With no main URL given, the first URL of the first tier is expected as the main one.
        EXPECT_EQ(text_w(f.h, BT_File_GetMainAnnounceW), show.tiers[0][0]);
    }

    ASSERT_EQ(BT_File_GetFilesCount(f.h), static_cast<int>(show.files.size()));
    // The caller sizes the array from the file count. BT_File_GetFilesW fills it and returns how
    // many records it wrote.
    std::vector<BT_FILE_ITEM_W> items(show.files.size());
    EXPECT_EQ(BT_File_GetFilesW(f.h, items.data()), static_cast<int>(items.size()));
    int64_t total = 0;
    for (size_t i = 0; i < show.files.size(); ++i) {
        BT_FILE_INFO_W info;
        ASSERT_TRUE(BT_File_GetFileInfoW(f.h, static_cast<int>(i), &info));
        const std::string path = wide_to_utf8(info.path);
        // In a folder torrent the export gives paths below the top folder, while transmission-show
        // prints "top/path". A single file is just its name in both.
        EXPECT_EQ(single ? path : top + "/" + path, show.files[i]);
        EXPECT_EQ(wide_to_utf8(items[i].path), path);
        // Packed fields are copied out before gtest takes them by reference.
        const int64_t length = info.length, item_length = items[i].length;
        EXPECT_EQ(length, static_cast<int64_t>(files[i].second.size()));
        EXPECT_EQ(item_length, length);
        BT_FILE_INFO_A info_a;
        ASSERT_TRUE(BT_File_GetFileInfoA(f.h, static_cast<int>(i), &info_a));
        EXPECT_EQ(std::string(info_a.path), path);  // the ANSI code page is UTF-8 here
        total += length;
    }
    // The torrent's total size must equal the sum of the per-file lengths checked above.
    EXPECT_EQ(BT_File_GetFileSize(f.h), total);
}

TEST(FileExports, TorrentsOfOutsideMakersReadAsTransmissionShowsThem) {
    require_tool("mktorrent");
    require_tool("transmission-create");
    require_tool("transmission-show");
    sample_folder s;
    const std::string single_file = s.root + "/a.bin";
    struct made {
        const char* what;
        std::string command;
        bool single;
    };
    // Each output path sits at the same index as its command in cases, as outputs below requires.
    const std::string m1 = s.dir.dir() + "mk-multi.torrent", m2 = s.dir.dir() + "mk-single.torrent";
    const std::string t1 = s.dir.dir() + "tr-multi.torrent", t2 = s.dir.dir() + "tr-single.torrent";
    // mktorrent's comma-joined -a URLs form one tier and a second -a adds the next tier. Its -l is
    // the power of two of the piece length. transmission-create's -s is the piece size in KiB.
    const std::vector<made> cases{
        {"mktorrent, folder, two tiers, web seed, comment",
         "mktorrent -a http://t1.example/announce,http://t1b.example/announce -a http://t2.example:6969/announce"
         " -c " +
             quote("commentaire ✓ 注释") + " -w http://seed.example/files -l 15 -o " + quote(m1) + " " + quote(s.root),
         false},
        {"mktorrent, one file, no tracker", "mktorrent -l 16 -o " + quote(m2) + " " + quote(single_file), true},
        {"transmission-create, folder, three trackers, web seed",
         "transmission-create -o " + quote(t1) +
             " -t http://a.example/announce -t http://b.example/announce -t udp://c.example:80 -c " + quote("über") +
             " -s 32 -w http://ws.example/x " + quote(s.root),
         false},
        {"transmission-create, one file", "transmission-create -o " + quote(t2) + " -s 16 " + quote(single_file), true},
    };
    const std::vector<std::string> outputs{m1, m2, t1, t2};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        must_run(cases[i].command);
        // Single-file cases pass only a.bin, so its 300000 bytes are the one expected length.
        // Folder cases expect the top folder "vid éo".
        if (cases[i].single)
            expect_matches_show(outputs[i], true, "", {s.files[0]});
        else
            expect_matches_show(outputs[i], false, "vid éo", s.files);
    }
}

TEST(FileExports, MadeTorrentsAreReadAlikeByTransmissionAndLibtorrent) {
    require_tool("transmission-show");
    sample_folder s;
    for (bool single : {false, true}) {
        SCOPED_TRACE(single ? "single file" : "folder");
        BT_MAKE_HANDLE m = BT_Make_Open();
        ASSERT_NE(m, nullptr);
        // The same maker makes a single-file torrent from a.bin and a folder torrent from the
        // whole sample folder.
        BT_Make_SetPathW(m, W(single ? s.root + "/a.bin" : s.root).c_str());
        BT_Make_SetMainAnnounceUrlW(m, L"http://main.example/announce");
        const wchar_t* tier[] = {L"http://t1.example/announce", L"http://t1b.example/announce"};
        BT_Make_AddAnnounceListW(m, tier, 2);
        BT_Make_AddAnnounceList2W(m, L"http://t2.example/announce;http://t3.example/announce;http://dropped.example");
        BT_Make_SetCommentsW(m, L"made here ✓");
        BT_Make_SetPieceSize(m, 32768);
        ASSERT_TRUE(BT_Make_MakeTorrent(m));
        // Once MakeTorrent has returned true, progress must read exactly 100.
        EXPECT_EQ(BT_Make_GetMakeProgress(m), 100.0);
        const std::string out = s.dir.dir() + (single ? "single.torrent" : "multi.torrent");
        ASSERT_TRUE(BT_Make_SaveToTorrentFileW(m, W(out).c_str(), nullptr));
        // 40 hex digits plus a terminator. The buffer starts zeroed, so it is terminated even if
        // the export writes less.
        char hex_hash[41] = {};
        BT_Make_GetHexInfoHashA(m, hex_hash, 41);
        uint8_t bin[20];
        ASSERT_TRUE(BT_Make_GetBinInfoHash(m, bin, 20));
        EXPECT_EQ(hex(bin, 20), hex_hash);
        // 300000 for a.bin alone, or 300000 + 1000 for the folder.
        EXPECT_EQ(BT_Make_GetFileSize(m), single ? 300000 : 301000);
        BT_Make_Close(m);

        const show_info show = transmission_show(out);
        EXPECT_EQ(show.hash, hex_hash);
        ASSERT_EQ(show.tiers.size(), 2u);  // the announce list replaces the main URL
        EXPECT_EQ(show.tiers[1],
                  (std::vector<std::string>{"http://t2.example/announce", "http://t3.example/announce"}));
        EXPECT_EQ(show.comment, "made here ✓");
        EXPECT_EQ(show.piece_size, 32768);
        // libtorrent prints the v1 hash first, then "path size" per file. So the first 40
        // characters are the hash, and one line must match the expected file.
        const std::string lt =
            must_run("/usr/bin/python3 -c " +
                     quote("import libtorrent as lt,sys\n"
                           "t=lt.torrent_info(sys.argv[1])\n"
                           "print(str(t.info_hashes().v1))\n"
                           "fs=t.files()\n"
                           "for i in range(fs.num_files()): print(fs.file_path(i), fs.file_size(i))\n") +
                     " " + quote(out));
        EXPECT_EQ(lt.substr(0, 40), hex_hash);
        const char* want = single ? "a.bin 300000" : "vid éo/sub/中文 файл.txt 1000";
        EXPECT_NE(lt.find(want), std::string::npos) << lt;
        // The main URL is passed explicitly: transmission-show lists only the announce list, yet
        // BT_File_GetMainAnnounceW must still return the main URL.
        expect_matches_show(out, single, "vid éo", single ? decltype(s.files){s.files[0]} : s.files,
                            "http://main.example/announce");
    }
}

TEST(FileExports, FileTimesReadBackAsOneLittleEndianTime) {
    sample_folder s;
    struct stat st {};
    ASSERT_EQ(stat((s.root + "/a.bin").c_str(), &st), 0);
    // 100 ns steps since 1601, the time "LTime"/"HTime" carry.
    const uint64_t filetime = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                              static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    BT_MAKE_HANDLE m = BT_Make_Open();
    BT_Make_SetPathW(m, W(s.root).c_str());
    // Asks the maker to store per-file times and SHA-1 sums, which HasFileTime and HasFileHash
    // must then report.
    BT_Make_SetFileTime(m, true);
    BT_Make_SetFileHash(m, true);
    ASSERT_TRUE(BT_Make_MakeTorrent(m));
    const std::string out = s.dir.dir() + "times.torrent";
    ASSERT_TRUE(BT_Make_SaveToTorrentFileW(m, W(out).c_str(), nullptr));
    BT_Make_Close(m);

    file_handle f(out);
    ASSERT_NE(f.h, nullptr);
    EXPECT_TRUE(BT_File_HasFileTime(f.h));
    EXPECT_TRUE(BT_File_HasFileHash(f.h));
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(BT_File_GetFileLastWriteTime(f.h, 0, &low, &high));
    // The two 32-bit halves joined high above low must give the same 64-bit count.
    EXPECT_EQ((uint64_t{high} << 32) | low, filetime);
    // The folder torrent has two files, indexes 0 and 1, so index 2 must fail.
    EXPECT_FALSE(BT_File_GetFileLastWriteTime(f.h, 2, &low, &high));

    std::vector<BT_FILE_ITEM_W> w(2);
    std::vector<BT_FILE_ITEM_A> a(2);
    ASSERT_EQ(BT_File_GetFilesW(f.h, w.data()), 2);
    ASSERT_EQ(BT_File_GetFilesA(f.h, a.data()), 2);
    // The eight bytes from LTime on are the time as one little-endian number.
    uint64_t from_w = 0, from_a = 0;
    // memcpy reads LTime and the HTime right after it in one go, without taking a reference to a
    // packed field.
    std::memcpy(&from_w, reinterpret_cast<const uint8_t*>(&w[0]) + offsetof(BT_FILE_ITEM_W, LTime), 8);
    std::memcpy(&from_a, reinterpret_cast<const uint8_t*>(&a[0]) + offsetof(BT_FILE_ITEM_A, LTime), 8);
    EXPECT_EQ(from_w, filetime);
    EXPECT_EQ(from_a, filetime);
    // These pin the packed record layouts shared with callers of the C API, so any change to a
    // field or to packing fails the build here.
    static_assert(offsetof(BT_FILE_ITEM_A, LTime) == 520 && offsetof(BT_FILE_ITEM_A, HTime) == 524);
    static_assert(sizeof(BT_FILE_ITEM_A) == 548 && sizeof(BT_FILE_INFO_A) == 520 && sizeof(BT_NODE_ITEM_A) == 514);
    static_assert(sizeof(BT_PEER_DATA) == 130 && offsetof(BT_PEER_DATA, up_rate) == 95 &&
                  offsetof(BT_PEER_DATA, origin) == 129);
    static_assert(sizeof(BT_ANNOUNCE_DATA_A) == 1041 && offsetof(BT_ANNOUNCE_DATA_A, message) == 529);

    uint8_t sha1[20];
    // File 0 is a.bin. sha1sum's first 40 characters are its hex digest.
    ASSERT_TRUE(BT_File_GetFileSHA1(f.h, 0, sha1));
    EXPECT_EQ(hex(sha1, 20), must_run("sha1sum " + quote(s.root + "/a.bin")).substr(0, 40));
    // The SHA-1 field in the file record must match the one the single-file getter gives.
    EXPECT_EQ(hex(w[0].sha1, 20), hex(sha1, 20));
}

TEST(FileExports, MakerEdgeCases) {
    sample_folder s;
    BT_MAKE_HANDLE m = BT_Make_Open();
    BT_Make_SetPathW(m, W(s.root + "/a.bin").c_str());
    BT_Make_AddAnnounceList2W(m, L"http://a/announce;http://b/announce;http://c/announce");
    BT_Make_AddAnnounceList2W(m, L";;");
    ASSERT_TRUE(BT_Make_MakeTorrent(m));
    uint8_t untouched[20];
    std::memset(untouched, 0xAB, sizeof untouched);
    EXPECT_FALSE(BT_Make_GetBinInfoHash(m, untouched, 19));
    EXPECT_FALSE(BT_Make_GetBinInfoHash(m, nullptr, 20));
    for (uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
    // No make is running once MakeTorrent has returned, so there is nothing to stop.
    EXPECT_FALSE(BT_Make_StopMake(m));
    const std::string plain = s.dir.dir() + "p.torrent", boxed = s.dir.dir() + "k.torrent";
    ASSERT_TRUE(BT_Make_SaveToTorrentFileA(m, plain.c_str(), nullptr));
    // Saving with a password makes the torrent that IsEncrpytTorrentA reports as encrypted below.
    ASSERT_TRUE(BT_Make_SaveToTorrentFileA(m, boxed.c_str(), "secret"));
    BT_File_Close(m);  // one entry frees either kind of handle

    EXPECT_FALSE(BT_File_IsEncrpytTorrentA(plain.c_str()));
    EXPECT_TRUE(BT_File_IsEncrpytTorrentA(boxed.c_str()));
    const show_info show = transmission_show(plain);
    ASSERT_EQ(show.tiers.size(), 1u);
    // Only the first two of the three URLs given reach the torrent.
    EXPECT_EQ(show.tiers[0], (std::vector<std::string>{"http://a/announce", "http://b/announce"}));

    // Text copies: no terminator when the text fills the length, zeros after.
    file_handle f(plain);
    char hex40[41];
    std::memset(hex40, 'x', sizeof hex40);
    // A length of exactly 40 fits the 40 digits but leaves no room for a terminator, so hex40[40]
    // keeps its 'x'.
    BT_File_GetHexInfoHashA(f.h, hex40, 40);
    EXPECT_EQ(hex40[40], 'x');
    EXPECT_EQ(std::string(hex40, 40), show.hash);
    wchar_t whex[50];
    std::wmemset(whex, L'x', 50);
    // With room for 45, the 40 digits are followed by zeros up to index 44, and index 45 is never
    // written.
    BT_File_GetHexInfoHashW(f.h, whex, 45);
    EXPECT_EQ(wide_to_utf8(whex), show.hash);
    for (int i = 40; i < 45; ++i) EXPECT_EQ(whex[i], 0);
    EXPECT_EQ(whex[45], L'x');

    // A list that does not fit keeps only whole URLs and stays terminated.
    char small[30];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(BT_File_GetAllAnnouncesA(f.h, small, 30), 1);
    EXPECT_EQ(std::string(small), "http://a/announce");
    EXPECT_EQ(small[18], 0);
    // Ten characters cannot hold even one URL, so the count is 0 and the buffer holds just the
    // list terminator.
    EXPECT_EQ(BT_File_GetAllAnnouncesA(f.h, small, 10), 0);
    EXPECT_EQ(small[0], 0);
}

// A file named in any language or in bytes that are not UTF-8 makes a
// torrent through the byte-text exports; the torrent carries the name's
// own bytes, and reading it back names the same file, alone and in a folder.
TEST(FileExports, NamesThatAreNotTextKeepTheirBytes) {
    for (const auto& n : kavo_test::kFileNames) {
        SCOPED_TRACE(n.what);
        kavo_test::sandbox dir("names");
        const std::string folder = dir.dir() + "set";
        write_file(folder + "/" + n.bytes, random_bytes(40000, 3));
        // The second file lies in a subfolder named from the same bytes plus ".d", so its path in
        // the torrent has two elements.
        write_file(folder + "/" + n.bytes + ".d/" + n.bytes, random_bytes(1000, 4));
        for (bool single : {true, false}) {
            SCOPED_TRACE(single ? "single file" : "folder");
            BT_MAKE_HANDLE m = BT_Make_Open();
            // The byte-text export takes the name's bytes as they are, with no UTF-8 decoding.
            BT_Make_SetPathA(m, (single ? folder + "/" + n.bytes : folder).c_str());
            BT_Make_SetPieceSize(m, 32768);
            ASSERT_TRUE(BT_Make_MakeTorrent(m));
            const std::string out = dir.dir() + n.bytes + ".torrent";
            ASSERT_TRUE(BT_Make_SaveToTorrentFileA(m, out.c_str(), nullptr));
            BT_Make_Close(m);

            const std::string text = read_file(out);
            // A bencoded string is "length:bytes". A single-file torrent stores it after "4:name",
            // while a folder torrent starts a file's path list with "4:pathl".
            const std::string element = std::to_string(n.bytes.size()) + ":" + n.bytes;
            EXPECT_NE(text.find(single ? "4:name" + element : "4:path" + std::string("l") + element),
                      std::string::npos);

            BT_FILE_HANDLE f = BT_File_OpenA(out.c_str(), 0, nullptr);
            ASSERT_NE(f, nullptr);
            BT_FILE_INFO_W info{};
            ASSERT_TRUE(BT_File_GetFileInfoW(f, 0, &info));
            // fs_name turns the wide path back into file-system bytes, which must be the original
            // bytes unchanged.
            EXPECT_EQ(kavo::platform::fs_name(info.path), n.bytes);
            if (!single) {
                ASSERT_TRUE(BT_File_GetFileInfoW(f, 1, &info));
                EXPECT_EQ(kavo::platform::fs_name(info.path), n.bytes + ".d/" + n.bytes);
            }
            BT_File_Close(f);
        }
    }
}

TEST(FileExports, LongPathsAreCutToFitTheRecord) {
    kavo_test::sandbox dir;
    // 700 characters is longer than the 512-character path field of the record.
    const std::string long_name(700, 'n');
    const std::string torrent = dir.dir() + "long.torrent";
    // The script bencodes by hand (integers, byte strings, lists, dicts with sorted keys). It
    // writes one 10-byte file with the long name and a nodes list of two [host, port] pairs.
    must_run(
        "/usr/bin/python3 -c " +
        quote("import sys,hashlib\n"
              "def b(x):\n"
              " if isinstance(x,int): return b'i%de'%x\n"
              " if isinstance(x,bytes): return b'%d:'%len(x)+x\n"
              " if isinstance(x,list): return b'l'+b''.join(b(i) for i in x)+b'e'\n"
              " return b'd'+b''.join(b(k)+b(v) for k,v in sorted(x.items()))+b'e'\n"
              "n=sys.argv[2].encode()\n"
              "info={b'name':b'top',b'piece length':16384,b'pieces':b'\\0'*20,"
              "b'files':[{b'length':10,b'path':[n]}]}\n"
              "open(sys.argv[1],'wb').write(b({b'info':info,b'nodes':[[b'router.example',6881],[b'10.0.0.1',1]]}))\n") +
        " " + quote(torrent) + " " + long_name);
    file_handle f(torrent);
    ASSERT_NE(f.h, nullptr);
    BT_FILE_INFO_W info;
    // Filled with 'x' so wcslen can only stop at a zero the export wrote: the path is cut to 511
    // characters plus its terminator.
    std::wmemset(info.path, L'x', 512);
    ASSERT_TRUE(BT_File_GetFileInfoW(f.h, 0, &info));
    EXPECT_EQ(wcslen(info.path), 511u);
    // The torrent lists one file, so index 1 must fail.
    EXPECT_FALSE(BT_File_GetFileInfoW(f.h, 1, &info));
    ASSERT_EQ(BT_File_GetNodesCount(f.h), 2);
    BT_NODE_ITEM_A nodes[2];
    ASSERT_EQ(BT_File_GetNodesListA(f.h, nodes), 2);
    // The packed port fields are copied out before being used.
    const uint16_t port0 = nodes[0].port, port1 = nodes[1].port;
    // The expected order is the reverse of the nodes list in the file.
    EXPECT_EQ(std::string(nodes[0].host) + ":" + std::to_string(port0), "10.0.0.1:1");
    EXPECT_EQ(std::string(nodes[1].host) + ":" + std::to_string(port1), "router.example:6881");
}

TEST(FileExports, BadInputAndDeadHandlesAnswerTheFailureValue) {
    kavo_test::sandbox dir;
    write_file(dir.dir() + "junk.torrent", "this is not bencode");
    // A file that does not parse, or is missing, gives no handle to ask.
    EXPECT_EQ(BT_File_OpenW(W(dir.dir() + "junk.torrent").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(BT_File_OpenA((dir.dir() + "missing.torrent").c_str(), 0, nullptr), nullptr);
    // A null path gives no handle, the same as a missing or unparsable file.
    EXPECT_EQ(BT_File_OpenW(nullptr, 0, nullptr), nullptr);

    sample_folder s;
    BT_MAKE_HANDLE m = BT_Make_Open();
    BT_Make_SetPathW(m, W(s.root).c_str());
    ASSERT_TRUE(BT_Make_MakeTorrent(m));
    ASSERT_TRUE(BT_Make_SaveToTorrentFileW(m, W(dir.dir() + "ok.torrent").c_str(), nullptr));
    BT_Make_Close(m);
    BT_FILE_HANDLE closed = BT_File_OpenW(W(dir.dir() + "ok.torrent").c_str(), 0, nullptr);
    ASSERT_NE(closed, nullptr);
    BT_File_Close(closed);

    // Both a null handle and one already closed must give the failure value of every getter: no
    // write to the buffer, false, null or 0.
    for (BT_FILE_HANDLE h : {static_cast<BT_FILE_HANDLE>(nullptr), closed}) {
        wchar_t buf[8];
        std::wmemset(buf, L'x', 8);
        BT_File_GetTorrentNameW(h, buf, 8);
        EXPECT_EQ(buf[0], L'x');
        EXPECT_FALSE(BT_File_IsFile(h));
        EXPECT_EQ(BT_File_GetInfoHash(h), nullptr);
        EXPECT_EQ(BT_File_GetFileSize(h), 0);
        EXPECT_EQ(BT_File_GetPieceCount(h), 0);
        BT_FILE_INFO_W info;
        EXPECT_FALSE(BT_File_GetFileInfoW(h, 0, &info));
        EXPECT_EQ(BT_File_GetFilesW(h, nullptr), 0);
        EXPECT_EQ(BT_File_GetAllAnnouncesW(h, buf, 8), 0);
        BT_File_Close(h);  // twice is harmless
    }
    // A maker handle used after BT_Make_Close must fail the same way as a null one.
    BT_MAKE_HANDLE dead = BT_Make_Open();
    BT_Make_Close(dead);
    BT_Make_SetPathW(dead, L"/");
    EXPECT_FALSE(BT_Make_MakeTorrent(dead));
    EXPECT_FALSE(BT_Make_SaveToTorrentFileW(dead, L"/tmp/never", nullptr));
    EXPECT_EQ(BT_Make_GetPieceSize(dead), 0);
    EXPECT_EQ(BT_Make_GetPieceSize(nullptr), 0);
}

}  // namespace
