// Tasks through the exports, with the data on disk and no peers: the
// start-up check, completion, playback-order reads, buffering, the
// piece-state file, the registry and transport threads, pause, and the
// start failures.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>

#include "engine/data/piece_state_file.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/context_thread.h"
#include "engine/peer/data_mgr.h"
#include "engine/peer/download_thread.h"
#include "engine/peer/engine_globals.h"
#include "engine/peer/nat_mgr.h"
#include "engine/peer/nat_transport.h"
#include "platform/fs/fs.h"
#include "support/task_fixture.h"

using namespace task_test;

namespace {

// Each test here runs its tasks in the program's one engine context, which the suite set-up starts
// once.
class Task : public context_suite {};

// The first call, with a null buffer, asks only for the count. The buffer is preset to 0xEE, so
// any entry the second call leaves unwritten makes the comparison fail.
std::vector<uint8_t> piece_states(BT_TASK_HANDLE h) {
    const int32_t n = BT_Task_GetPieceState(h, nullptr, -1);
    std::vector<uint8_t> s(static_cast<size_t>(n), 0xEE);
    EXPECT_EQ(BT_Task_GetPieceState(h, s.data(), n), n);
    return s;
}

TEST_F(Task, WholeDataChecksAsCompleteAndReadsInPlaybackOrder) {
    // 40 full pieces plus 1234 bytes gives 41 pieces, the last one short.
    torrent_case c(40 * 32768 + 1234, 7);
    c.fill("dl");
    task t(c, "dl");
    ASSERT_TRUE(t.WaitInit());
    EXPECT_EQ(BT_Task_GetStatus(t.h), BT_STATUS_COMPLETE);
    EXPECT_EQ(BT_Task_GetTotalFileSize(t.h), static_cast<int64_t>(c.content.size()));
    // The had-size statistic can lag the end of the check, so it is polled rather than read once.
    wait_until([&] { return BT_Task_GetTotalHaveFileSize(t.h) == static_cast<int64_t>(c.content.size()); },
               "the statistics to show every byte had");
    EXPECT_FLOAT_EQ(BT_Task_GetCheckingPercent(t.h), 1.0f);
    // A complete task reports 2 for every piece; the next test shows 0 for a missing one.
    EXPECT_EQ(piece_states(t.h), std::vector<uint8_t>(static_cast<size_t>(c.pieces()), 2));
    EXPECT_EQ(BT_Task_GetPieceSize(t.h), c.piece);
    wchar_t comment[32];
    BT_Task_GetCommentsW(t.h, comment, 32);
    EXPECT_EQ(wide_to_utf8(comment), "sample ✓");
    // 40 hex digits for the 20-byte hash plus the terminator; it must match the hash an outside
    // tool computes from the same file.
    char hash[41] = {};
    BT_Task_GetHexInfoHashA(t.h, hash, 41);
    EXPECT_EQ(std::string(hash), transmission_show(c.torrent).hash);

    // The position argument only aims the buffering; bytes follow the
    // sequential position.
    const int64_t from = 5 * 32768 + 77;
    BT_Task_SetSeqFilePos(t.h, from);
    int32_t result = -1;
    // From 163917, the reads in 7777-byte chunks return only the rest of the content, since
    // ReadSeq stops when a read delivers nothing.
    const std::string got = t.ReadSeq(c.content.size(), result, 7777);
    EXPECT_EQ(result, BT_READ_OK);
    EXPECT_TRUE(got == c.content.substr(static_cast<size_t>(from))) << "bytes differ from the content";
    int32_t count = -1;
    char b[16];
    // A further read at the end still answers OK, with zero bytes.
    EXPECT_EQ(BT_Task_ReadData(t.h, 0, b, 16, &count), BT_READ_OK);
    EXPECT_EQ(count, 0);  // the end
    int32_t size = -1, buffered = -1;
    EXPECT_FALSE(BT_Task_GetVideoBufferInfo(t.h, &size, &buffered));
    EXPECT_EQ(size, 0);  // complete: nothing to buffer
    EXPECT_EQ(buffered, 0);
}

TEST_F(Task, MissingPiecesStopReadsAndArmTheBuffer) {
    torrent_case c(40 * 32768, 8);
    const int32_t spoiled = 20;
    // Flipping the first byte of piece 20 makes its hash fail, so the check counts it missing and
    // the task keeps downloading.
    c.fill("dl", {spoiled});
    task t(c, "dl");
    ASSERT_TRUE(t.WaitInit());
    EXPECT_EQ(BT_Task_GetStatus(t.h), BT_STATUS_DOWNLOADING);
    std::vector<uint8_t> want(40, 2);
    want[spoiled] = 0;
    EXPECT_EQ(piece_states(t.h), want);

    // Seeking onto a piece that is had does not arm the buffer.
    BT_Task_SetSeqFilePos(t.h, 18 * 32768);
    // Pieces 18 and 19 are had, so the seek alone reports no buffer.
    int32_t size = 0, buffered = 0;
    EXPECT_FALSE(BT_Task_GetVideoBufferInfo(t.h, &size, &buffered));
    int32_t result = -1;
    // Reads in 5000-byte chunks stop at the start of piece 20, 65536 bytes on, so the data got
    // lies within one chunk of that edge.
    const std::string got = t.ReadSeq(1 << 20, result, 5000);
    EXPECT_EQ(result, BT_READ_MISSING);
    EXPECT_TRUE(got == c.content.substr(18 * 32768, got.size()));
    EXPECT_LE(got.size(), 2u * 32768);
    EXPECT_GT(got.size(), 2u * 32768 - 5000);
    // Only the read that hit the missing piece arms the buffer, reported as 1 MiB with nothing in
    // it yet.
    EXPECT_TRUE(BT_Task_GetVideoBufferInfo(t.h, &size, &buffered));
    EXPECT_EQ(size, 1 << 20);
    EXPECT_EQ(buffered, 0);
    BT_Task_CloseVideoBuffer(t.h);
    EXPECT_FALSE(BT_Task_GetVideoBufferInfo(t.h, &size, &buffered));

    // Seeking onto the missing piece arms it; onto one of the last five not.
    BT_Task_SetSeqFilePos(t.h, spoiled * 32768 + 10);
    // Position 655370 is inside piece 20, which arms the buffer at once.
    EXPECT_TRUE(BT_Task_GetVideoBufferInfo(t.h, &size, &buffered));
    BT_Task_CloseVideoBuffer(t.h);
    // Closing the task writes the state file read next.
    t.Close();

    // The state file written at close brings the same pieces back without
    // hashing, and the piece still missing stays missing.
    std::string image;
    ASSERT_TRUE(kavo::platform::read_file(c.dir.dir() + "dl.state", image));
    // The parser takes the total size, piece length and piece count; its result uses 1 for had and
    // 0 for missing, unlike the export's 2.
    auto pieces = parse_piece_state({reinterpret_cast<const uint8_t*>(image.data()), image.size()},
                                    {static_cast<int64_t>(c.content.size()), c.piece, 40});
    ASSERT_TRUE(pieces);
    std::vector<uint8_t> had(40, 1);
    had[spoiled] = 0;
    EXPECT_EQ(*pieces, had);
    // A second task on the same folder starts from that file and reports the same states as
    // before.
    task again(c, "dl");
    ASSERT_TRUE(again.WaitInit());
    EXPECT_EQ(piece_states(again.h), want);
}

TEST_F(Task, ACloseDuringTheStartUpCheckStopsItAndWritesNoState) {
    // 96 MiB in 1 MiB pieces keeps the check running long enough for the close to land while the
    // status is still checking.
    torrent_case c(96 << 20, 17, 1 << 20);
    c.fill("dl");
    task t(c, "dl");
    ASSERT_TRUE(wait_until([&] { return BT_Task_GetStatus(t.h) == BT_STATUS_CHECKING; }, "the check to begin"));
    t.Close();
    // Stopped where it was (a finished check would have saved every piece),
    // it leaves no state behind that would claim less than the data holds.
    EXPECT_FALSE(std::filesystem::exists(c.dir.dir() + "dl.state"));
}

TEST_F(Task, ASeekBeforeTheStartTakesEffectOnceTheTaskRuns) {
    torrent_case c(10 * 32768, 9);
    c.fill("dl");
    // Opened without starting, so the seek is set while no thread runs.
    task t(c, "dl", {}, false);
    BT_Task_SetSeqFilePos(t.h, 3 * 32768);
    t.Start();
    ASSERT_TRUE(t.WaitInit());
    int32_t result = -1;
    // Once the task runs, the bytes begin at piece 3.
    EXPECT_TRUE(t.ReadSeq(c.content.size(), result) == c.content.substr(3 * 32768));
}

TEST_F(Task, FinishedFilesLoseTheirDownloadExtension) {
    torrent_case c(6 * 32768 + 5, 10);
    // The ini turns on the extension, so the task looks for the data under the name plus .part and
    // renames it when the check finds it complete.
    write_file(c.dir.dir() + "ext.ini", "[Vossberg]\nAddExt=1\nExtName=.part\n");
    write_file(c.folder("dl") + c.name + ".part", c.content);
    task t(c, "dl", c.dir.dir() + "ext.ini");
    ASSERT_TRUE(t.WaitInit());
    EXPECT_EQ(BT_Task_GetStatus(t.h), BT_STATUS_COMPLETE);
    EXPECT_TRUE(read_file(c.folder("dl") + c.name) == c.content);
    EXPECT_FALSE(std::filesystem::exists(c.folder("dl") + c.name + ".part"));
}

TEST_F(Task, StartFailuresAreReportedAndLeaveTheTaskClosable) {
    torrent_case c(4 * 32768, 11);
    // A bencoded dictionary whose info holds only a length, so it cannot parse as a torrent.
    write_file(c.dir.dir() + "junk.torrent", "d4:infod6:lengthi5eee");
    BT_TASK_HANDLE h = BT_Task_Open();
    // A torrent that does not parse could never start: the host hears it.
    EXPECT_FALSE(BT_Task_InitW(h, W(c.dir.dir() + "junk.torrent").c_str(), W(c.folder("dl")).c_str(), 0, L"",
                               W(c.dir.dir() + "junk.log").c_str(), L"", 0, L"", 0));
    // Started all the same, it fails cleanly and says why in its log.
    EXPECT_TRUE(BT_Task_Execute(h));
    // The handle is the download thread itself, which the test reads to see the start failure and
    // its message.
    auto* thread = reinterpret_cast<CDownloadThread*>(h);
    wait_until([&] { return thread->StartFailed(); }, "the start to fail");
    EXPECT_FALSE(BT_Task_IsInit(h));
    EXPECT_EQ(BT_Task_GetStatus(h), BT_STATUS_START_FAILED);
    EXPECT_NE(thread->StartError().find(L"parse torrent file error"), std::wstring::npos);
    EXPECT_NE(read_file(c.dir.dir() + "junk.log").find("parse torrent file error"), std::string::npos);
    // After a failed start the task has no piece length; the seek and the read must still return,
    // the read as missing with zero bytes.
    BT_Task_SetSeqFilePos(h, 1000);  // no piece length to divide by
    int32_t count = 7;
    char b[4];
    EXPECT_EQ(BT_Task_ReadData(h, 0, b, 4, &count), BT_READ_MISSING);
    EXPECT_EQ(count, 0);
    BT_Task_Close(h);

    // A download folder that cannot be made.
    write_file(c.dir.dir() + "file", "x");
    // Built empty and given the handle by hand, so its destructor still closes it at the end.
    task t;
    t.h = BT_Task_Open();
    // A plain file named file stands where the folder must be made; InitW still succeeds, and the
    // failure only shows when the thread starts.
    ASSERT_TRUE(BT_Task_InitW(t.h, W(c.torrent).c_str(), W(c.dir.dir() + "file/sub").c_str(), 0, L"",
                              W(c.dir.dir() + "t.log").c_str(), L"", 0, L"", 0));
    t.Start();
    auto* t2 = reinterpret_cast<CDownloadThread*>(t.h);
    wait_until([&] { return t2->StartFailed(); }, "the start to fail");
    EXPECT_EQ(BT_Task_GetStatus(t.h), BT_STATUS_START_FAILED);
    EXPECT_NE(read_file(c.dir.dir() + "t.log").find("Create Downloader Path Error"), std::string::npos);
}

TEST_F(Task, NullAndClosedHandlesAnswerTheFailureValue) {
    torrent_case c(2 * 32768, 12);
    c.fill("dl");
    BT_TASK_HANDLE closed = BT_Task_Open();
    BT_Task_Close(closed);
    // Each export must answer a null handle and one already closed with its failure value; n
    // starts at 9 so the check shows the call wrote 0.
    for (BT_TASK_HANDLE h : {static_cast<BT_TASK_HANDLE>(nullptr), closed}) {
        EXPECT_FALSE(BT_Task_InitW(h, W(c.torrent).c_str(), L"/tmp", 0, L"", L"", L"", 0, L"", 0));
        EXPECT_FALSE(BT_Task_Execute(h));
        EXPECT_FALSE(BT_Task_IsInit(h));
        EXPECT_EQ(BT_Task_Pause(h), -1);
        EXPECT_EQ(BT_Task_Resume(h), -1);
        int32_t count = 5;
        EXPECT_EQ(BT_Task_ReadData(h, 0, nullptr, 0, &count), BT_READ_FAILED);
        EXPECT_EQ(BT_Task_GetTotalFileSize(h), 0);
        EXPECT_EQ(BT_Task_GetTimeLeft(h), -1);
        EXPECT_EQ(BT_Task_GetPieceState(h, nullptr, 0), 0);
        EXPECT_EQ(BT_Task_GetPeerData(h, nullptr, 5), 0);
        int32_t n = 9;
        BT_Task_GetAnnounceDataW(h, nullptr, &n, 3);
        EXPECT_EQ(n, 0);
        BT_Task_AddResUrlW(h, L"http://x/");
        BT_Task_SetSeqFilePos(h, 5);
        BT_Task_Close(h);
    }
    EXPECT_FALSE(BT_Task_Release(nullptr));
    EXPECT_TRUE(BT_Task_Release(closed));  // only says whether it is non-null
    EXPECT_FALSE(BT_Task_IsPause(nullptr));
}

TEST_F(Task, TrackersAreReportedInBoundedRecords) {
    torrent_case c(2 * 32768, 16);
    c.fill("dl");
    // Not started yet, so the extra tracker is in place before the first announce records are
    // built.
    task t(c, "dl", {}, false);
    BT_Task_AddExtAnnounceW(t.h, L"http://127.0.0.2:9/whatever");
    t.Start();
    ASSERT_TRUE(t.WaitInit());
    BT_ANNOUNCE_DATA_W records[3];
    int32_t count = 0;
    wait_until(
        [&] {
            BT_Task_GetAnnounceDataW(t.h, records, &count, 3);
            // There is room for three records but only two trackers, so count must come back as 2.
            return count == 2;
        },
        "both trackers in the records");
    // The packed wide records sit at odd offsets: copy the texts out.
    const auto url = [&](int i) {
        wchar_t text[512];
        std::memcpy(text, reinterpret_cast<const uint8_t*>(&records[i]) + offsetof(BT_ANNOUNCE_DATA_W, url),
                    sizeof text);
        return wide_to_utf8(text);
    };
    EXPECT_EQ(url(0), "http://127.0.0.1:9/announce");
    // The added URL comes back with its path replaced by /announce.
    EXPECT_EQ(url(1), "http://127.0.0.2:9/announce");
    BT_ANNOUNCE_DATA_A one[1];
    // With room for one, only the first tracker is given; with room for none, none.
    BT_Task_GetAnnounceDataA(t.h, one, &count, 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::string(one[0].url), "http://127.0.0.1:9/announce");
    BT_Task_GetAnnounceDataA(t.h, one, &count, 0);
    EXPECT_EQ(count, 0);
}

TEST_F(Task, ConfigurationExports) {
    torrent_case c(2 * 32768, 13);
    task t(c, "dl", {}, false);
    BT_Task_SetMaxDownloadRate(t.h, 5000);
    EXPECT_EQ(BT_Task_GetFixMaxDownloadRate(t.h), 5000);
    BT_Task_SetFixMaxUploadRate(t.h, 7000);
    EXPECT_EQ(BT_Task_GetFixMaxUploadRate(t.h), 7000);
    BT_Task_SetCacheSize(t.h, 50 << 20);
    EXPECT_EQ(BT_Task_GetCacheSize(t.h), 50 << 20);
    auto* thread = reinterpret_cast<CDownloadThread*>(t.h);
    // Each entry maps a port to whether UPnP ends up on. The port reads back masked to 16 bits,
    // and the table keeps it on for 65635, whose low bits give 99, and off for 0, 32768 and 65535.
    const std::map<int32_t, bool> upnp{{0, false},     {8875, true},   {32767, true},
                                       {32768, false}, {65535, false}, {65536 + 99, true}};
    for (const auto& [port, on] : upnp) {
        BT_Task_SetUpnpPort(t.h, port);
        EXPECT_EQ(BT_Task_GetUpnpPort(t.h), port & 0xFFFF);
        EXPECT_EQ(thread->DataMgr()->Config()->m_bUpnpOn.load(), on) << port;
    }
    // Only one extra announce is kept: the udp one is absent, and the upper-case one comes back
    // lower-cased with its path set to /announce.
    BT_Task_AddExtAnnounceW(t.h, L"udp://tracker.example:6969/whatever");
    BT_Task_AddExtAnnounceA(t.h, "HTTP://TRACKER.EXAMPLE:6969/x");
    EXPECT_EQ(thread->DataMgr()->Config()->GetExtAnnounces(),
              std::vector<std::wstring>{L"http://tracker.example:6969/announce"});
}

// A transport that counts its task threads.
class counting_transport : public nat_transport {
public:
    // Every start succeeds and no NAT info is given. The maps count thread creations and deletions
    // per id, so sharing shows as a single creation.
    bool Start(const std::string&, uint16_t, const std::string&, uint16_t, const uint8_t*) override { return true; }
    void Stop() override {}
    bool GetNatInfo(void*) override { return false; }
    bool CreateTaskThread(uint32_t id) override {
        ++created[id];
        return true;
    }
    void DeleteTaskThread(uint32_t id) override { ++deleted[id]; }
    std::map<uint32_t, int> created, deleted;
};

TEST_F(Task, TwoTasksOfOneTorrentShareTheRegistryAndTheTransportThread) {
    counting_transport transport;
    // The transport is a local, so it is uninstalled at the end, before it is destroyed.
    set_transport(&transport);
    torrent_case c(8 * 32768, 14);
    c.fill("a");
    c.fill("b");
    auto context = current_context();
    ASSERT_TRUE(context);
    // Two download folders of one torrent give two tasks with the same info-hash.
    auto first = std::make_unique<task>(c, "a");
    ASSERT_TRUE(first->WaitInit());
    task second(c, "b");
    ASSERT_TRUE(second.WaitInit());
    char hex[41] = {};
    BT_Task_GetHexInfoHashA(first->h, hex, 41);
    const std::wstring hash = W(hex);
    // While both tasks run, the registry entry for the hash names the first task.
    EXPECT_EQ(context->FindTask(hash), reinterpret_cast<CDownloadThread*>(first->h));
    ASSERT_EQ(transport.created.size(), 1u);
    const uint32_t id = transport.created.begin()->first;
    EXPECT_EQ(transport.created[id], 1);
    // One transport thread for the id, held by two references.
    EXPECT_EQ(CNatMgr::TaskThreadRefs(id), 2);

    // The first task leaving does not take the second one's entry or thread.
    first.reset();
    // With the first task gone, the entry passes to the second and the thread stays.
    EXPECT_EQ(context->FindTask(hash), reinterpret_cast<CDownloadThread*>(second.h));
    EXPECT_EQ(transport.deleted[id], 0);
    second.Close();
    EXPECT_EQ(context->FindTask(hash), nullptr);
    // The last task out removes the entry and deletes the thread once.
    EXPECT_EQ(transport.deleted[id], 1);
    set_transport(nullptr);
}

TEST_F(Task, PauseIsCooperativeAndCounts) {
    torrent_case c(4 * 32768, 15);
    c.fill("dl");
    task t(c, "dl");
    ASSERT_TRUE(t.WaitInit());
    auto* thread = reinterpret_cast<CDownloadThread*>(t.h);
    // Pause returns the count before it, so a second pause gives 1; IsPause still reads false
    // right after the calls.
    EXPECT_EQ(BT_Task_Pause(t.h), 0);
    EXPECT_EQ(BT_Task_Pause(t.h), 1);
    EXPECT_FALSE(BT_Task_IsPause(t.h));
    // Paused, the thread handles no message, yet the exports still work:
    // nothing is held while it waits.
    wait_until([&] { return thread->IsParked(); }, "the thread to reach its pause");
    // While the thread is parked, the added source is only queued, since the thread handles no
    // message until it resumes.
    BT_Task_AddSourceA(t.h, "127.0.0.9", 7000, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(thread->QueuedSources(), 1u);
    int32_t result = -1;
    // Reads are still answered while the thread is parked.
    EXPECT_EQ(t.ReadSeq(c.content.size(), result).size(), c.content.size());
    // Resume also returns the count before it. From 2 the thread stays parked with the source
    // still queued, and only at 0 does it take it.
    EXPECT_EQ(BT_Task_Resume(t.h), 2);
    EXPECT_EQ(thread->QueuedSources(), 1u);
    EXPECT_EQ(BT_Task_Resume(t.h), 1);
    wait_until([&] { return thread->QueuedSources() == 0; }, "the resumed thread to take the queued peer");
    // Resuming a task that is not paused returns 0.
    EXPECT_EQ(BT_Task_Resume(t.h), 0);
    // Closing a paused task does not hang.
    EXPECT_EQ(BT_Task_Pause(t.h), 0);
    // Closing while paused must not hang.
    t.Close();
}

// Runs last in this program: it stops the transport for good.
TEST_F(Task, TransportStartFailureIsReportedOnceAndKept) {
    // Start always fails and counts its calls, so the test can see that a second InitNat reuses
    // the failure instead of starting again.
    struct failing : counting_transport {
        bool Start(const std::string&, uint16_t, const std::string&, uint16_t, const uint8_t*) override {
            ++starts;
            return false;
        }
        int starts = 0;
    } transport;
    set_transport(&transport);
    // 43 bytes preset to 0xAB, so a call that writes nothing leaves the first byte as it was.
    uint8_t info[43];
    std::memset(info, 0xAB, sizeof info);
    EXPECT_FALSE(BT_Context_GetNatInfo(info));  // before InitNat: untouched
    EXPECT_EQ(info[0], 0xAB);
    EXPECT_FALSE(BT_Context_InitNat("127.0.0.1", 9, 0));
    EXPECT_FALSE(BT_Context_InitNat("127.0.0.1", 9, 0));  // it still cannot run; starts nothing
    // Only the first InitNat started the transport.
    EXPECT_EQ(transport.starts, 1);
    EXPECT_FALSE(BT_Context_GetNatInfo(info));
    EXPECT_EQ(info[0], 0);  // zero-filled before asking the transport
    // Uninit and uninstall, so the context keeps no pointer to the local transport once it goes
    // out of scope.
    BT_Context_UnInitNat();
    set_transport(nullptr);
}

}  // namespace
