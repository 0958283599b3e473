/*
 * Tests CStorage, which lays a torrent's concatenated data over its files, maps byte ranges onto
 * them and reads, writes, renames and syncs them through an injected file layer. Most tests build
 * a storage_fixture task in a sandbox folder with a faulty_io whose switches make writes run out,
 * reads fail or stop short, or syncs fail, then drive the storage by absolute positions in the
 * torrent's data. memory_owner, a bare Mediator, shows pieces held in memory taking the place of
 * disk bytes, and SequentialRead drives the player's cursor-based ReadData, which ignores its
 * position argument except when reporting a miss.
 */
#include "engine/data/storage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "support/storage_fixture.h"

namespace {

using namespace storage_fixture;
using torrent_tools::random_bytes;
using torrent_tools::read_file;

// The empty file gets no table entry, so c's range is [10,30). MapRange gives parts as offsets
// within each file and returns false when the range leaves the data, still listing what exists:
// 25+10 yields c's bytes 15 to 20.
TEST(StorageLayout, MapsRangesOntoFilesAroundAnEmptyOne) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string bytes = random_bytes(30, 1);
    task t(d, make_torrent({{"a", bytes.substr(0, 10)}, {"e", ""}, {"c", bytes.substr(10)}}, 16), {}, io);
    ASSERT_TRUE(t.alloc_ok);
    const std::wstring a = utf8_to_wide(t.path_of("a")), c = utf8_to_wide(t.path_of("c"));
    ASSERT_EQ(t.storage->FileTable().size(), 2u);
    EXPECT_EQ(t.storage->FileTable()[1].begin, 10);
    EXPECT_EQ(t.storage->FileTable()[1].end, 30);

    struct map_case {
        int64_t pos, len;
        bool whole;
        std::vector<file_range> parts;
    };
    const std::vector<map_case> cases = {
        {5, 10, true, {{5, 10, a}, {0, 5, c}}},
        {0, 10, true, {{0, 10, a}}},
        {10, 20, true, {{0, 20, c}}},
        {0, 0, true, {}},
        {25, 10, false, {{15, 20, c}}},  // runs past the end: the part that exists
        {30, 1, false, {}},
        {-1, 5, false, {}},
        {0, -1, false, {}},
    };
    for (const auto& k : cases) {
        std::vector<file_range> out;
        EXPECT_EQ(t.storage->MapRange(k.pos, k.len, out), k.whole) << k.pos << "+" << k.len;
        ASSERT_EQ(out.size(), k.parts.size()) << k.pos << "+" << k.len;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].begin, k.parts[i].begin);
            EXPECT_EQ(out[i].end, k.parts[i].end);
            EXPECT_EQ(out[i].path, k.parts[i].path);
        }
    }
}

// create_zero_file alone decides whether the empty file, with its folder, is made at allocation.
TEST(StorageLayout, EmptyFilesAreMadeOnlyWhenAsked) {
    for (bool create : {true, false}) {
        kavo_test::sandbox d;
        faulty_io io;
        task::options o;
        o.create_zero_file = create;
        task t(d, make_torrent({{"a", "0123456789"}, {"sub/e", ""}}, 16), o, io);
        ASSERT_TRUE(t.alloc_ok);
        EXPECT_EQ(torrent_tools::fs::exists(t.path_of("sub/e")), create);
        // Data files are not made until first used.
        EXPECT_FALSE(torrent_tools::fs::exists(t.path_of("a")));
    }
}

// Blocks of odd sizes written in random order over files of odd sizes
// (pieces and blocks straddle every file end) read back as they were sent.
TEST(StorageIo, RandomOrderWritesAcrossFilesReadBackEqual) {
    kavo_test::sandbox d;
    faulty_io io;
    // The 1-, 0- and 3-byte files put file ends inside blocks and pieces alike.
    const std::vector<int> sizes = {7000, 1, 0, 16384, 3, 25000};
    std::vector<data_file> files;
    std::string all;
    for (size_t i = 0; i < sizes.size(); ++i) {
        files.push_back({"dir" + std::to_string(i % 2) + "/f" + std::to_string(i), random_bytes(sizes[i], 10 + i)});
        all += files.back().bytes;
    }
    task t(d, make_torrent(files, 4096), {}, io);
    ASSERT_TRUE(t.alloc_ok);
    std::vector<std::pair<int64_t, int64_t>> blocks;
    // Blocks of 1531 bytes do not line up with the 4096-byte pieces or any file end; the last one
    // takes the remainder.
    for (int64_t at = 0; at < static_cast<int64_t>(all.size()); at += 1531)
        blocks.emplace_back(at, std::min<int64_t>(1531, static_cast<int64_t>(all.size()) - at));
    // A fixed seed keeps the write order the same on every run.
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    for (auto [at, n] : blocks) ASSERT_TRUE(t.storage->Write(u8(all) + at, at, n)) << at;

    std::string back(all.size(), '\0');
    ASSERT_TRUE(t.storage->Read(reinterpret_cast<uint8_t*>(back.data()), 0, static_cast<int64_t>(back.size())));
    EXPECT_TRUE(back == all);
    // Handles are closed before the files are read straight from disk.
    t.storage->CloseAllFiles();
    for (const auto& f : files) EXPECT_TRUE(read_file(t.path_of(f.path)) == f.bytes) << f.path;
}

// The storage with nothing of a task around it but its Mediator: pieces the
// Mediator holds in memory are read from there, piece by piece, the rest
// from disk; a sequential read that meets a missing piece says where.
class memory_owner : public CStorage::Mediator {
public:
    // Log and settings are null, so the storage has to run without either.
    mini_log* TaskLog() override { return nullptr; }
    task_settings* Settings() override { return nullptr; }
    CDecodeFile* Torrent() override { return &torrent; }
    void Allocating() override { ++allocating; }
    void Allocated(int64_t total) override { allocated = total; }
    // Memory is consulted as soon as any piece is held.
    bool CacheInMemory() override { return !memory.empty(); }
    // `begin` and `length` are offsets within the piece; false for a piece not held sends the
    // storage to disk.
    bool ReadCachedPiece(uint8_t* buffer, piece_index piece, int32_t begin, int32_t length) override {
        auto it = memory.find(piece.value());
        if (it == memory.end()) return false;
        std::copy_n(it->second.data() + begin, length, buffer);
        return true;
    }
    // -1 in `missing` means every piece is there.
    bool HasPiece(piece_index piece) override { return piece.value() != missing; }
    // Records the position passed to ReadData when a read reaches a missing piece.
    void ReadMissed(int64_t position) override { missed.push_back(position); }

    CDecodeFile torrent;
    std::map<int32_t, std::string> memory;  // piece -> its bytes as held
    int32_t missing = -1;
    int allocating = 0;
    int64_t allocated = -1;
    std::vector<int64_t> missed;
};

// Pieces of 100 over 340 bytes: 0 to 2 are full and 3 has 40, while file a ends at 150. The disk
// is written before memory is filled, so 'M' and 'L' can only come from memory; e.g. 195+145 takes
// 5 held bytes of piece 1, 100 disk bytes of piece 2 and piece 3's 40 held bytes.
TEST(StorageMediator, ReadsPiecesHeldInMemoryFromThereAndTheRestFromDisk) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string disk = random_bytes(3 * 100 + 40, 3);
    memory_owner owner;
    ASSERT_TRUE(owner.torrent.OpenBuffer(make_torrent({{"a", disk.substr(0, 150)}, {"b", disk.substr(150)}}, 100)));
    CStorage st(&owner, io);
    ASSERT_TRUE(st.AllocDiskSpace(owner.torrent.Files(), utf8_to_wide(d / "data/"), true));
    EXPECT_EQ(owner.allocating, 1);
    EXPECT_EQ(owner.allocated, 340);
    ASSERT_TRUE(st.Write(u8(disk), 0, 340));
    owner.memory[1] = std::string(100, 'M');
    owner.memory[3] = std::string(40, 'L');

    struct read_case {
        int64_t pos, len;
        std::string want;
    };
    const std::vector<read_case> cases = {
        {0, 100, disk.substr(0, 100)},
        {90, 20, disk.substr(90, 10) + std::string(10, 'M')},                            // across into a held piece
        {150, 100, std::string(50, 'M') + disk.substr(200, 50)},                         // across a file end too
        {195, 145, std::string(5, 'M') + disk.substr(200, 100) + std::string(40, 'L')},  // to the short last piece
    };
    for (const auto& k : cases) {
        std::string out(static_cast<size_t>(k.len), '\0');
        ASSERT_TRUE(st.Read(reinterpret_cast<uint8_t*>(out.data()), k.pos, k.len)) << k.pos;
        EXPECT_TRUE(out == k.want) << k.pos << "+" << k.len;
    }

    // The cursor at 180 is in piece 1; a 50-byte read runs into piece 2, which is missing, so
    // ReadMissed gets the argument 9, not the cursor. The failed read leaves the cursor at 180, so
    // the retry gives 20 held bytes of piece 1 then 30 disk bytes of piece 2.
    owner.missing = 2;
    std::string out(50, '\0');
    int32_t count = -1;
    ASSERT_TRUE(st.SetSeqFilePos(180));
    EXPECT_EQ(st.ReadData(9, reinterpret_cast<uint8_t*>(out.data()), 50, &count), CStorage::kReadMissing);
    EXPECT_EQ(owner.missed, std::vector<int64_t>{9});
    owner.missing = -1;
    ASSERT_EQ(st.ReadData(9, reinterpret_cast<uint8_t*>(out.data()), 50, &count), CStorage::kReadDelivered);
    EXPECT_EQ(count, 50);
    EXPECT_TRUE(out == std::string(20, 'M') + disk.substr(200, 30));
    st.CloseAllFiles();
}

// Position 6000 is 1000 bytes into b, which does not exist yet; the read creates b at its full
// 9000 bytes and returns zeros.
TEST(StorageIo, ReadingAFileNotYetWrittenMakesItSparseAndGivesZeros) {
    kavo_test::sandbox d;
    faulty_io io;
    task t(d, make_torrent({{"a", random_bytes(5000, 1)}, {"b", random_bytes(9000, 2)}}, 4096), {}, io);
    std::string buf(100, 'x');
    ASSERT_TRUE(t.storage->Read(reinterpret_cast<uint8_t*>(buf.data()), 6000, 100));
    EXPECT_EQ(buf, std::string(100, '\0'));
    EXPECT_EQ(torrent_tools::fs::file_size(t.path_of("b")), 9000u);
}

// No failure of the file layer is reported as success, and no read hands
// on bytes it did not fill.
TEST(StorageIo, FailedOrShortTransfersFail) {
    // Each case gets a fresh folder and io. With the write budget spent the write fails but the
    // read still succeeds, giving whatever the files hold; read faults make the read fail while
    // the write succeeds.
    struct fault_case {
        const char* label;
        std::function<void(faulty_io&)> arm;
        bool write_ok, read_ok;
    };
    const std::vector<fault_case> cases = {
        {"disk full at once", [](faulty_io& f) { f.write_budget = 0; }, false, true},
        {"disk full part way", [](faulty_io& f) { f.write_budget = 1000; }, false, true},
        {"read error", [](faulty_io& f) { f.fail_reads = true; }, true, false},
        {"read ends early", [](faulty_io& f) { f.short_reads = true; }, true, false},
    };
    for (const auto& k : cases) {
        kavo_test::sandbox d;
        faulty_io io;
        const std::string bytes = random_bytes(6000, 3);
        task t(d, make_torrent({{"a", bytes.substr(0, 2500)}, {"b", bytes.substr(2500)}}, 4096), {}, io);
        k.arm(io);
        EXPECT_EQ(t.storage->Write(u8(bytes), 0, 6000), k.write_ok) << k.label;
        std::string buf(6000, 'x');
        EXPECT_EQ(t.storage->Read(reinterpret_cast<uint8_t*>(buf.data()), 0, 6000), k.read_ok) << k.label;
    }
}

// Every negative position or length is refused before any I/O, io.writes stays 0, and a refused
// ReadData leaves `count` as it was passed.
TEST(StorageIo, NegativePositionsAndLengthsAreRefused) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string bytes = random_bytes(5000, 4);
    task t(d, make_torrent({{"a", bytes}}, 4096), {}, io);
    uint8_t buf[16] = {};
    EXPECT_FALSE(t.storage->Write(u8(bytes), -1, 10));
    EXPECT_FALSE(t.storage->Write(u8(bytes), 0, -10));
    EXPECT_FALSE(t.storage->Read(buf, -16, 16));
    EXPECT_FALSE(t.storage->Read(buf, 0, -1));
    EXPECT_FALSE(t.storage->IsRangeOnDisk(-1, 1));
    EXPECT_FALSE(t.storage->SetSeqFilePos(-1));
    EXPECT_EQ(io.writes, 0);  // nothing reached the disk
    int32_t count = 7;
    EXPECT_EQ(t.storage->ReadData(0, buf, -1, &count), CStorage::kReadFailed);
    EXPECT_EQ(count, 7);
}

// With add_ext the file is written under its name plus ".bt!"; RenameFiles, after CloseWriteFiles,
// gives it its final name.
TEST(StorageIo, UnfinishedFilesKeepTheTemporaryExtension) {
    kavo_test::sandbox d;
    faulty_io io;
    task::options o;
    o.add_ext = true;
    const std::string bytes = random_bytes(3000, 5);
    task t(d, make_torrent({{"a.mkv", bytes}}, 4096), o, io);
    ASSERT_TRUE(t.storage->Write(u8(bytes), 0, 3000));
    EXPECT_TRUE(torrent_tools::fs::exists(t.path_of("a.mkv.bt!")));
    EXPECT_FALSE(torrent_tools::fs::exists(t.path_of("a.mkv")));

    t.storage->CloseWriteFiles();
    t.storage->RenameFiles();
    EXPECT_TRUE(read_file(t.path_of("a.mkv")) == bytes);
    EXPECT_FALSE(torrent_tools::fs::exists(t.path_of("a.mkv.bt!")));

    // An upload read later moves it back under the extension before opening.
    std::string buf(3000, '\0');
    ASSERT_TRUE(t.storage->Read(reinterpret_cast<uint8_t*>(buf.data()), 0, 3000));
    EXPECT_TRUE(buf == bytes);
    EXPECT_TRUE(torrent_tools::fs::exists(t.path_of("a.mkv.bt!")));
}

// With an empty extension the unfinished and final names are the same, and the file already there
// is read as it was and left in place.
TEST(StorageIo, AnEmptyExtensionNeverMovesAFileOntoItself) {
    kavo_test::sandbox d;
    faulty_io io;
    task::options o;
    o.add_ext = true;
    o.ext_name.clear();
    const std::string bytes = random_bytes(3000, 5);
    torrent_tools::write_file(d / "data/a.mkv", bytes);
    task t(d, make_torrent({{"a.mkv", bytes}}, 4096), o, io);
    std::string buf(3000, '\0');
    ASSERT_TRUE(t.storage->Read(reinterpret_cast<uint8_t*>(buf.data()), 0, 3000));
    EXPECT_TRUE(buf == bytes);
    EXPECT_TRUE(read_file(t.path_of("a.mkv")) == bytes);
}

// A download folder others may write (here world-writable and sticky, as
// /tmp; or another user's own folder named to a service run by root): what
// they planted there before the task starts is not written through. A link
// at a data file's name, at its unfinished name or at a folder on its way,
// and a second name of a file elsewhere, leave that file's 19 bytes as they
// were and the task says why it cannot store. The task's own file there is
// taken up again.
TEST(StorageIo, WhatOthersPlantInASharedFolderIsNotWrittenThrough) {
    // `none` plants the task's own partial file, the first 1000 bytes of the data, which must be
    // taken up again.
    enum plant { link_to_file, link_to_folder, hard_link, none };
    struct row {
        const char* what;
        std::vector<data_file> files;
        bool add_ext;
        std::string planted;  // the name below the download folder
        plant kind;
    };
    const std::string data = random_bytes(3000, 9);
    const std::string victim_bytes = "nineteen bytes here";
    const row rows[] = {
        {"a link at the data file's name", {{"a.mkv", data}}, false, "a.mkv", link_to_file},
        {"a link at the finished name", {{"a.mkv", data}}, true, "a.mkv", link_to_file},
        {"a link at the unfinished name", {{"a.mkv", data}}, true, "a.mkv.bt!", link_to_file},
        {"a link at an empty file's name", {{"empty", ""}, {"a.mkv", data}}, false, "empty", link_to_file},
        {"a link as a folder on the way", {{"Dir/a.mkv", data}}, false, "Dir", link_to_folder},
        {"a second name of a file elsewhere", {{"a.mkv", data}}, false, "a.mkv", hard_link},
        {"the task's own partial file", {{"a.mkv", data}}, false, "a.mkv", none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kavo_test::sandbox d;
        const std::string folder = d / "data", victim = d / "victim", victim_dir = d / "victim_dir";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // 01777 makes the download folder world-writable and sticky; the victim file (0600) and
        // the empty victim folder (0700) sit outside it.
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        ASSERT_EQ(::mkdir(victim_dir.c_str(), 0700), 0);
        torrent_tools::write_file(victim, victim_bytes);
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string planted = folder + "/" + r.planted;
        switch (r.kind) {
            case link_to_file:
                ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
                break;
            case link_to_folder:
                ASSERT_EQ(::symlink(victim_dir.c_str(), planted.c_str()), 0);
                break;
            case hard_link:
                ASSERT_EQ(::link(victim.c_str(), planted.c_str()), 0);
                break;
            case none:
                torrent_tools::write_file(planted, data.substr(0, 1000));
                break;
        }
        faulty_io io;
        task::options o;
        o.add_ext = r.add_ext;
        task t(d, make_torrent(r.files, 4096), o, io);
        // A refusal at allocation and a failed write both count as not stored.
        const bool stored = t.alloc_ok && t.storage->Write(u8(data), 0, 3000);
        EXPECT_TRUE(read_file(victim) == victim_bytes) << "written through what another user planted";
        EXPECT_TRUE(std::filesystem::is_empty(victim_dir));
        if (r.kind == none) {
            EXPECT_TRUE(stored);
            std::string buf(3000, '\0');
            ASSERT_TRUE(t.storage->Read(reinterpret_cast<uint8_t*>(buf.data()), 0, 3000));
            EXPECT_TRUE(buf == data);
        } else {
            EXPECT_FALSE(stored);
            std::wstring path;
            std::string why;
            // Only a storage that did allocate is asked to give the path and the reason it cannot
            // store.
            if (t.alloc_ok) {
                EXPECT_TRUE(t.storage->CannotStore(&path, &why));
            }
        }
    }
}

// A failed sync leaves the file owed one even after CloseWriteFiles, so the next sync with the
// device still failing reports false; with it working the sync succeeds.
TEST(StorageIo, SyncReportsAFailingDevice) {
    kavo_test::sandbox d;
    faulty_io io;
    const std::string bytes = random_bytes(3000, 6);
    task t(d, make_torrent({{"a", bytes}}, 4096), {}, io);
    ASSERT_TRUE(t.storage->Write(u8(bytes), 0, 3000));
    io.fail_sync = true;
    EXPECT_FALSE(t.storage->SyncWrittenFiles());
    io.fail_sync = false;
    t.storage->CloseWriteFiles();  // written files stay owed a sync after closing
    io.fail_sync = true;
    EXPECT_FALSE(t.storage->SyncWrittenFiles());
    io.fail_sync = false;
    EXPECT_TRUE(t.storage->SyncWrittenFiles());
}

// The player's sequential read over pieces of 4 KiB.
class SequentialRead : public ::testing::Test {
protected:
    // Four full pieces plus a 100-byte piece 4; check() runs before any piece is delivered.
    SequentialRead() : bytes(random_bytes(4 * 4096 + 100, 9)), t(d, make_torrent({{"v.mkv", bytes}}, 4096), {}, io) {
        t.check();
    }
    void have(std::initializer_list<int32_t> pieces) {
        // deliver returns 0 when the piece is accepted.
        for (int32_t p : pieces) EXPECT_EQ(t.deliver(p, bytes), 0) << p;
    }
    // Returns ReadData's code; on 0 `out` is cut to the bytes delivered, otherwise it stays
    // `length` zeros.
    int32_t read(int64_t position, std::string& out, int32_t length) {
        out.assign(static_cast<size_t>(length), '\0');
        int32_t count = -1;
        const int32_t r = t.storage->ReadData(position, reinterpret_cast<uint8_t*>(out.data()), length, &count);
        if (r == 0) out.resize(static_cast<size_t>(count));
        return r;
    }
    kavo_test::sandbox d;
    faulty_io io;
    std::string bytes;
    task t;
};

// The cursor starts 10 bytes into piece 1 and each read continues from where the last stopped,
// whatever position is passed.
TEST_F(SequentialRead, StartsAtTheSetPositionAndContinues) {
    have({1, 2});
    ASSERT_TRUE(t.storage->SetSeqFilePos(4096 + 10));
    std::string out;
    ASSERT_EQ(read(999999, out, 1000), 0);  // the position argument does not move the read
    EXPECT_TRUE(out == bytes.substr(4106, 1000));
    ASSERT_EQ(read(0, out, 4000), 0);
    EXPECT_TRUE(out == bytes.substr(5106, 4000));
    EXPECT_EQ(t.storage->CurReadPiece(), 1);
}

// The first read ends exactly at piece 0's end, so the next one meets missing piece 1. Buffering
// is armed with the position argument 777, and a second miss leaves that target in place. Only
// delivered bytes count toward SeqConsumed, and a zero-length read succeeds with nothing.
TEST_F(SequentialRead, MissingDataArmsBufferingOnceAtTheFirstTarget) {
    have({0});
    std::string out;
    EXPECT_EQ(read(0, out, 4096), 0);  // ends exactly at the piece boundary
    EXPECT_EQ(read(777, out, 1), CStorage::kReadMissing);
    EXPECT_TRUE(t.video->IsBuffering());
    EXPECT_EQ(t.video->Target(), 777);
    EXPECT_EQ(read(888, out, 1), CStorage::kReadMissing);
    EXPECT_EQ(t.video->Target(), 777);
    EXPECT_EQ(t.storage->SeqConsumed(), 4096);
    EXPECT_EQ(read(0, out, 0), 0);
    EXPECT_TRUE(out.empty());
}

// The cursor sits at the start of the 100-byte last piece. A failing disk consumes nothing, a
// 1000-byte read then delivers just those 100 bytes, and the next read succeeds with no bytes at
// the end of the data.
TEST_F(SequentialRead, EndOfDataAndDiskFailures) {
    have({0, 1, 2, 3, 4});
    ASSERT_TRUE(t.storage->SetSeqFilePos(4 * 4096));
    std::string out;
    io.fail_reads = true;
    EXPECT_EQ(read(0, out, 50), CStorage::kReadFailed);
    EXPECT_EQ(t.storage->SeqConsumed(), 0);  // nothing counted as delivered
    io.fail_reads = false;
    ASSERT_EQ(read(0, out, 1000), 0);  // cut at the end of the data
    EXPECT_TRUE(out == bytes.substr(4 * 4096));
    ASSERT_EQ(read(0, out, 1000), 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
