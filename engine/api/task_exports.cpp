// The task exports: thin entries over the task thread and the components
// its root object owns. Components are used only while the task is started
// and under the root's component lock, so a getter never meets a component
// being built or torn down.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <type_traits>

#include "engine/api/brannock.h"
#include "engine/api/export_util.h"
#include "engine/data/decode_file.h"
#include "engine/data/piece_cache.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/context_thread.h"
#include "engine/peer/data_mgr.h"
#include "engine/peer/download_thread.h"
#include "engine/peer/engine_globals.h"
#include "foundation/mini_log.h"

using namespace brannock;

// The one table of task handles that every export here goes through. It is a function-local
// static, so it is built on first use. It holds each CDownloadThread as a shared_ptr, and that
// pointer keeps the task alive while a call still has it.
handle_table<CDownloadThread>& task_handles() {
    static handle_table<CDownloadThread> table;
    return table;
}

namespace {

// Binds with_handle to the task table, so every export turns a BT_TASK_HANDLE into a task the same
// way and gives fail as its fallback result.
template <class R, class F>
R with_task(BT_TASK_HANDLE h, R fail, F&& body) noexcept {
    return with_handle(task_handles(), h, fail, body);
}
template <class F>
void with_task_void(BT_TASK_HANDLE h, F&& body) noexcept {
    with_handle_void(task_handles(), h, body);
}

// The task's configuration, from BT_Task_InitW until the task ends.
template <class R, class F>
R with_config(BT_TASK_HANDLE h, R fail, F&& body) noexcept {
    // Holds the component lock shared for the whole of body, so the configuration cannot be torn
    // down mid-call. It returns fail while Config() is null. The static_cast lets a body's result,
    // such as a plain 0, become R.
    return with_task(h, fail, [&](CDownloadThread& t) -> R {
        std::shared_lock lock(t.DataMgr()->ComponentLock());
        CConfigIni* c = t.DataMgr()->Config();
        return c ? static_cast<R>(body(*c)) : fail;
    });
}

// One component (`get` picks it), from when the task thread builds it until
// the task ends.
template <class R, class G, class F>
R with_component(BT_TASK_HANDLE h, R fail, G&& get, F&& body) noexcept {
    // get receives the CDataMgr and returns a component pointer, or null when that component isn't
    // built yet; null yields fail. Like the other helpers, it takes the component lock before
    // anything else.
    return with_task(h, fail, [&](CDownloadThread& t) -> R {
        std::shared_lock lock(t.DataMgr()->ComponentLock());
        auto* c = get(*t.DataMgr());
        return c ? static_cast<R>(body(*c)) : fail;
    });
}

// The statistics, locked; from the start of the task thread until it ends.
template <class R, class F>
R with_statics(BT_TASK_HANDLE h, R fail, F&& body) noexcept {
    // Takes the shared component lock first and the statistics lock second. The other paths here
    // that take both use the same order. A null statistics object yields fail without taking the
    // second lock.
    return with_task(h, fail, [&](CDownloadThread& t) -> R {
        std::shared_lock lock(t.DataMgr()->ComponentLock());
        CStaticsMgr* s = t.DataMgr()->Statics();
        if (!s) return fail;
        mini_lock stats(s->Lock());
        return static_cast<R>(body(*s));
    });
}

// Every component, only while the task runs.
template <class R, class F>
R with_started(BT_TASK_HANDLE h, R fail, F&& body) noexcept {
    // IsInit is checked under the component lock, so the task cannot finish starting or stopping
    // between the check and body. body receives the whole CDataMgr, and single components reached
    // through it can still be null.
    return with_task(h, fail, [&](CDownloadThread& t) -> R {
        std::shared_lock lock(t.DataMgr()->ComponentLock());
        if (!t.IsInit()) return fail;
        return static_cast<R>(body(*t.DataMgr()));
    });
}

// Shared by the wide and narrow InitW/InitA exports once they have turned their arguments into
// std::wstring. An unknown handle gives false.
bool init_task(BT_TASK_HANDLE h, const std::wstring& torrent, const std::wstring& dir, int32_t flag1,
               const std::wstring& ini, const std::wstring& log, const std::wstring& state, int32_t flag2,
               const std::wstring& key, int32_t code_page) {
    return with_task(h, false, [&](CDownloadThread& t) {
        return t.InitTask(torrent, dir, flag1, ini, log, state, flag2, key, code_page);
    });
}

// Zeroes *count first, so it stays 0 for an unknown handle, missing statistics, null records or
// max_count <= 0. Otherwise it copies min(max_count, tracker count) entries from the tracker
// snapshot under the statistics lock. For example, max_count 8 with 3 trackers fills 3 records and
// sets *count to 3.
template <class Record>
void announce_data(BT_TASK_HANDLE h, Record* records, int32_t* count, int32_t max_count) {
    if (count) *count = 0;
    with_task_void(h, [&](CDownloadThread& t) {
        std::shared_lock lock(t.DataMgr()->ComponentLock());
        CStaticsMgr* s = t.DataMgr()->Statics();
        if (!s || !records || max_count <= 0) return;
        mini_lock stats(s->Lock());
        const auto& trackers = t.DataMgr()->m_vTrackerSnapshot;
        const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(max_count), trackers.size()));
        for (int32_t i = 0; i < n; ++i) {
            const tracker_status& st = trackers[static_cast<size_t>(i)];
            Record& r = records[i];
            // Records of the wide kind follow each other at odd offsets.
            if constexpr (std::is_same_v<Record, BT_ANNOUNCE_DATA_W>)
                copy_field_at(st.url, reinterpret_cast<uint8_t*>(&r) + offsetof(Record, url), 512);
            else
                copy_field(std::wstring_view(st.url), r.url);
            r.connecting = st.connecting;
            r.attempts = st.attempts;
            r.failures = st.failures;
            // Both times are narrowed to 32 bits to fit the record fields.
            r.since_last = static_cast<uint32_t>(st.since_last);
            r.last_time = static_cast<uint32_t>(st.last_announce);
            // The message address is taken for both record kinds, but only the wide branch writes
            // through it.
            auto* message = reinterpret_cast<uint8_t*>(&r) + offsetof(Record, message);
            if constexpr (std::is_same_v<Record, BT_ANNOUNCE_DATA_W>)
                copy_field_at(st.message, message, 512);
            else
                copy_field(std::wstring_view(st.message), r.message);
        }
        // *count is set only after all n records are written.
        if (count) *count = n;
    });
}

}  // namespace

extern "C" {

// Creates the task object bound to the calling context and registers it. The returned handle is
// what the table's Add gives back, and nullptr is the fallback. InitW or InitA then sets the task
// up through this handle.
BT_TASK_HANDLE BT_Task_Open(void) {
    return guarded<BT_TASK_HANDLE>(nullptr, [] {
        auto t = std::make_shared<CDownloadThread>(current_context());
        return static_cast<BT_TASK_HANDLE>(task_handles().Add(std::move(t)));
    });
}

// Each wide string goes through arg_w before init_task. The flags and code_page are passed on
// unchanged.
bool BT_Task_InitW(BT_TASK_HANDLE h, const wchar_t* torrent, const wchar_t* download_dir, int32_t flag1,
                   const wchar_t* task_ini, const wchar_t* log_path, const wchar_t* state_path, int32_t flag2,
                   const wchar_t* key, int32_t code_page) {
    return guarded(false, [&] {
        return init_task(h, arg_w(torrent), arg_w(download_dir), flag1, arg_w(task_ini), arg_w(log_path),
                         arg_w(state_path), flag2, arg_w(key), code_page);
    });
}

// Narrow twin of BT_Task_InitW: the strings are converted with arg_a, and the rest takes the same
// path.
bool BT_Task_InitA(BT_TASK_HANDLE h, const char* torrent, const char* download_dir, int32_t flag1, const char* task_ini,
                   const char* log_path, const char* state_path, int32_t flag2, const char* key, int32_t code_page) {
    return guarded(false, [&] {
        return init_task(h, arg_a(torrent), arg_a(download_dir), flag1, arg_a(task_ini), arg_a(log_path),
                         arg_a(state_path), flag2, arg_a(key), code_page);
    });
}

bool BT_Task_Execute(BT_TASK_HANDLE h) {
    return with_task(h, false, [](CDownloadThread& t) { return t.Execute(); });
}

bool BT_Task_IsInit(BT_TASK_HANDLE h) {
    return with_task(h, false, [](CDownloadThread& t) { return t.IsInit(); });
}

// Does no lookup and frees nothing; it reports only whether h is non-null. The table entry is
// removed by BT_Task_Close.
bool BT_Task_Release(BT_TASK_HANDLE h) { return h != nullptr; }

// Removes the handle before stopping, so later calls with h no longer find the task. The local
// shared_ptr keeps the object alive through StopTask. An unknown handle does nothing.
void BT_Task_Close(BT_TASK_HANDLE h) {
    guarded_void([&] {
        if (auto t = task_handles().Remove(h)) t->StopTask();
    });
}

// Gives -1 for an unknown handle, otherwise whatever Pause returns; BT_Task_Resume follows the
// same pattern.
int32_t BT_Task_Pause(BT_TASK_HANDLE h) {
    return with_task(h, -1, [](CDownloadThread& t) { return t.Pause(); });
}

int32_t BT_Task_Resume(BT_TASK_HANDLE h) {
    return with_task(h, -1, [](CDownloadThread& t) { return t.Resume(); });
}

// 0 for an unknown handle.
int32_t BT_Task_GetThreadID(BT_TASK_HANDLE h) {
    return with_task(h, 0, [](CDownloadThread& t) { return static_cast<int32_t>(t.ThreadId()); });
}

// The third argument is ignored. The setting is written into the configuration, so it has no
// effect before the configuration exists.
void BT_Task_SetSeqPicker(BT_TASK_HANDLE h, bool on, int32_t /*unused*/) {
    with_config(h, 0, [&](CConfigIni& c) {
        c.SetSeqPicker(on);
        return 0;
    });
}

// Goes to the task thread itself rather than the configuration, so it works whenever the handle is
// known.
void BT_Task_SetSeqFilePos(BT_TASK_HANDLE h, int64_t position) {
    with_task_void(h, [&](CDownloadThread& t) { t.SetSeqFilePos(position); });
}

// An unknown handle gives BT_READ_FAILED and leaves *count untouched. Otherwise ReadData fills
// buffer and count.
int32_t BT_Task_ReadData(BT_TASK_HANDLE h, int64_t position, void* buffer, int32_t length, int32_t* count) {
    return with_task(h, int32_t{BT_READ_FAILED}, [&](CDownloadThread& t) {
        return t.ReadData(position, static_cast<uint8_t*>(buffer), length, count);
    });
}

// false when the task isn't started, has no video buffer, or GetInfo reports failure.
bool BT_Task_GetVideoBufferInfo(BT_TASK_HANDLE h, int32_t* size, int32_t* buffered) {
    return with_started(h, false, [&](CDataMgr& d) {
        CVideoBuffer* v = d.VideoBuffer();
        return v && v->GetInfo(size, buffered);
    });
}

void BT_Task_CloseVideoBuffer(BT_TASK_HANDLE h) {
    with_started(h, 0, [](CDataMgr& d) {
        if (CVideoBuffer* v = d.VideoBuffer()) v->Close();
        return 0;
    });
}

// A null ip is ignored, while peer_id is passed on as given. The port is cut to 16 bits, so 65616
// becomes 80.
void BT_Task_AddSourceW(BT_TASK_HANDLE h, const wchar_t* ip, int32_t port, const uint8_t* peer_id) {
    with_task_void(h, [&](CDownloadThread& t) {
        if (ip) t.AddSource(ip, static_cast<uint16_t>(port), peer_id);
    });
}

// Converts ip with arg_a and then takes the same path as the wide version.
void BT_Task_AddSourceA(BT_TASK_HANDLE h, const char* ip, int32_t port, const uint8_t* peer_id) {
    with_task_void(h, [&](CDownloadThread& t) {
        if (ip) t.AddSource(arg_a(ip), static_cast<uint16_t>(port), peer_id);
    });
}

// A null url is ignored. The seed goes to the task thread, not the configuration.
void BT_Task_AddHttpSeedW(BT_TASK_HANDLE h, const wchar_t* url) {
    with_task_void(h, [&](CDownloadThread& t) {
        if (url) t.AddHttpSeed(url);
    });
}

void BT_Task_AddHttpSeedA(BT_TASK_HANDLE h, const char* url) {
    with_task_void(h, [&](CDownloadThread& t) {
        if (url) t.AddHttpSeed(arg_a(url));
    });
}

// Stored in the configuration, so it is dropped while no configuration exists; null urls are
// ignored.
void BT_Task_AddResUrlW(BT_TASK_HANDLE h, const wchar_t* url) {
    with_config(h, 0, [&](CConfigIni& c) {
        if (url) c.AddResUrl(url);
        return 0;
    });
}

void BT_Task_AddResUrlA(BT_TASK_HANDLE h, const char* url) {
    with_config(h, 0, [&](CConfigIni& c) {
        if (url) c.AddResUrl(arg_a(url));
        return 0;
    });
}

// Like the resource URLs: kept in the configuration, with null urls ignored.
void BT_Task_AddExtAnnounceW(BT_TASK_HANDLE h, const wchar_t* url) {
    with_config(h, 0, [&](CConfigIni& c) {
        if (url) c.AddExtAnnounce(url);
        return 0;
    });
}

void BT_Task_AddExtAnnounceA(BT_TASK_HANDLE h, const char* url) {
    with_config(h, 0, [&](CConfigIni& c) {
        if (url) c.AddExtAnnounce(arg_a(url));
        return 0;
    });
}

// Runs only while the task is started, under the component lock.
void BT_Task_HttpStop(BT_TASK_HANDLE h) {
    with_started(h, 0, [&](CDataMgr&) {
        reinterpret_cast<CDownloadThread*>(h)->HttpStop();
        return 0;
    });
}

void BT_Task_HttpStart(BT_TASK_HANDLE h) {
    with_started(h, 0, [&](CDataMgr&) {
        reinterpret_cast<CDownloadThread*>(h)->HttpStart();
        return 0;
    });
}

bool BT_Task_GetHttpState(BT_TASK_HANDLE h) {
    return with_started(h, false, [&](CDataMgr&) { return reinterpret_cast<CDownloadThread*>(h)->HttpState(); });
}

// These getters read a single statistics field under both locks. They return 0 while there is no
// statistics object, except time left, whose fallback is -1.
int64_t BT_Task_GetTotalFileSize(BT_TASK_HANDLE h) {
    return with_statics(h, int64_t{0}, [](CStaticsMgr& s) { return s.m_lTotalSize; });
}
int64_t BT_Task_GetTotalHaveFileSize(BT_TASK_HANDLE h) {
    return with_statics(h, int64_t{0}, [](CStaticsMgr& s) { return s.m_lHaveSize; });
}
int32_t BT_Task_GetUploadRate(BT_TASK_HANDLE h) {
    return with_statics(h, 0, [](CStaticsMgr& s) { return s.m_nUploadRate; });
}
int32_t BT_Task_GetDownloadRate(BT_TASK_HANDLE h) {
    return with_statics(h, 0, [](CStaticsMgr& s) { return s.m_nDownloadRate; });
}
int32_t BT_Task_GetHttpDownloadRate(BT_TASK_HANDLE h) {
    return with_statics(h, 0, [](CStaticsMgr& s) { return s.m_nHttpDownloadRate; });
}
int64_t BT_Task_GetTimeLeft(BT_TASK_HANDLE h) {
    return with_statics(h, int64_t{-1}, [](CStaticsMgr& s) { return s.m_lTimeLeft; });
}
int64_t BT_Task_GetTimeRuned(BT_TASK_HANDLE h) {
    return with_statics(h, int64_t{0}, [](CStaticsMgr& s) { return s.m_lRunTime; });
}
float BT_Task_GetCheckingPercent(BT_TASK_HANDLE h) {
    return with_statics(h, 0.0f, [](CStaticsMgr& s) { return s.m_fCheckProgress; });
}
// A failed start takes precedence over the recorded status. The check is a separate lookup made
// before the statistics are read.
int32_t BT_Task_GetStatus(BT_TASK_HANDLE h) {
    if (with_task(h, false, [](CDownloadThread& t) { return t.StartFailed(); })) return BT_STATUS_START_FAILED;
    return with_statics(h, 0, [](CStaticsMgr& s) { return s.m_nStatus; });
}
int32_t BT_Task_GetTotalPeerCount(BT_TASK_HANDLE h) {
    return with_statics(h, 0, [](CStaticsMgr& s) { return s.m_nPeerCount; });
}
int32_t BT_Task_GetSeedCount(BT_TASK_HANDLE h) {
    return with_statics(h, 0, [](CStaticsMgr& s) { return s.m_nSeedCount; });
}
// Needs a started task; 0 otherwise.
int32_t BT_Task_GetHttpPeerCount(BT_TASK_HANDLE h) {
    return with_started(h, 0, [&](CDataMgr&) { return reinterpret_cast<CDownloadThread*>(h)->HttpPeerCount(); });
}

// Returns how many records were filled: min(max_count, peer count), or 0 for null peers or
// max_count <= 0. Each record comes from the statistics' peer list under the statistics lock.
int32_t BT_Task_GetPeerData(BT_TASK_HANDLE h, BT_PEER_DATA* peers, int32_t max_count) {
    return with_statics(h, 0, [&](CStaticsMgr& s) {
        if (!peers || max_count <= 0) return 0;
        const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(max_count), s.m_vPeers.size()));
        for (int32_t i = 0; i < n; ++i) {
            const peer_stat_record& r = s.m_vPeers[static_cast<size_t>(i)];
            BT_PEER_DATA& p = peers[i];
            p.ip = r.ip;
            p.port = r.port;
            // Always copies exactly 20 bytes of peer id.
            std::memcpy(p.peer_id, r.sample.peer_id.data(), 20);
            p.up_rate = static_cast<int32_t>(r.sample.up_rate);
            p.down_rate = static_cast<int32_t>(r.sample.down_rate);
            p.downloaded = r.sample.downloaded;
            p.uploaded = r.sample.uploaded;
            p.peer_interested = r.sample.peer_interested;
            p.am_interested = r.sample.am_interested;
            // am_choking is taken from the sample's upload_choked flag.
            p.am_choking = r.sample.upload_choked;
            p.peer_choking = r.sample.peer_choking;
            p.have_fraction = r.sample.have_fraction;
            p.connect_kind = r.sample.connect_kind;
            p.origin = r.sample.origin;
        }
        return n;
    });
}

// Holds only the component lock here. A null states or a negative n passes an empty span, and
// whatever CopyPieceStates returns for that is the result; n = 0 with a buffer also yields an
// empty span.
int32_t BT_Task_GetPieceState(BT_TASK_HANDLE h, uint8_t* states, int32_t n) {
    return with_task(h, 0, [&](CDownloadThread& t) -> int32_t {
        std::shared_lock lock(t.DataMgr()->ComponentLock());
        CStaticsMgr* s = t.DataMgr()->Statics();
        if (!s) return 0;
        if (!states || n < 0) return s->CopyPieceStates({});
        return s->CopyPieceStates({states, static_cast<size_t>(n)});
    });
}

// Narrow and wide entries share announce_data; the record type picks how url and message are
// copied.
void BT_Task_GetAnnounceDataA(BT_TASK_HANDLE h, BT_ANNOUNCE_DATA_A* records, int32_t* count, int32_t max_count) {
    guarded_void([&] { announce_data(h, records, count, max_count); });
}

void BT_Task_GetAnnounceDataW(BT_TASK_HANDLE h, BT_ANNOUNCE_DATA_W* records, int32_t* count, int32_t max_count) {
    guarded_void([&] { announce_data(h, records, count, max_count); });
}

void BT_Task_SetFixMaxDownloadRate(BT_TASK_HANDLE h, int32_t rate) {
    with_config(h, 0, [&](CConfigIni& c) {
        c.SetMaxDownloadRate(rate);
        return 0;
    });
}
// Same effect as BT_Task_SetFixMaxDownloadRate.
void BT_Task_SetMaxDownloadRate(BT_TASK_HANDLE h, int32_t rate) { BT_Task_SetFixMaxDownloadRate(h, rate); }
int32_t BT_Task_GetFixMaxDownloadRate(BT_TASK_HANDLE h) {
    return with_config(h, 0, [](CConfigIni& c) { return c.GetMaxDownloadRate(); });
}
void BT_Task_SetFixMaxUploadRate(BT_TASK_HANDLE h, int32_t rate) {
    with_config(h, 0, [&](CConfigIni& c) {
        c.SetMaxUploadRate(rate);
        return 0;
    });
}
int32_t BT_Task_GetFixMaxUploadRate(BT_TASK_HANDLE h) {
    return with_config(h, 0, [](CConfigIni& c) { return c.GetMaxUploadRate(); });
}
// Zero or negative sizes are stored as 0; for example, -5 becomes 0.
void BT_Task_SetCacheSize(BT_TASK_HANDLE h, int32_t bytes) {
    with_config(h, 0, [&](CConfigIni& c) {
        c.m_nCacheSize = bytes > 0 ? static_cast<uint32_t>(bytes) : 0u;
        return 0;
    });
}
// This setter stores only non-negative int32 values, so casting back cannot wrap for them.
int32_t BT_Task_GetCacheSize(BT_TASK_HANDLE h) {
    return with_config(h, 0, [](CConfigIni& c) { return static_cast<int32_t>(c.m_nCacheSize.load()); });
}
// 0 until the piece cache is built.
int32_t BT_Task_GetUseCacheSize(BT_TASK_HANDLE h) {
    return with_component(
        h, 0, [](CDataMgr& d) { return d.PieceCache(); }, [](CPieceCache& c) { return c.UsedBytes(); });
}
// Bad-data size and both last transfer times come from the storage wrapper, and each is 0 until it
// exists.
int64_t BT_Task_GetBadDataSize(BT_TASK_HANDLE h) {
    return with_component(
        h, int64_t{0}, [](CDataMgr& d) { return d.StorageWrapper(); },
        [](CStorageWrapper& w) { return w.BadDataSize(); });
}
// Kept in the configuration rather than a component, so it is readable as soon as the
// configuration exists.
int64_t BT_Task_GetTotalWebDownSize(BT_TASK_HANDLE h) {
    return with_config(h, int64_t{0}, [](CConfigIni& c) { return c.m_lHttpDownSize.load(); });
}
int64_t BT_Task_GetLastUploadTime(BT_TASK_HANDLE h) {
    return with_component(
        h, int64_t{0}, [](CDataMgr& d) { return d.StorageWrapper(); },
        [](CStorageWrapper& w) { return w.LastUploadTime(); });
}
int64_t BT_Task_GetLastDownloadTime(BT_TASK_HANDLE h) {
    return with_component(
        h, int64_t{0}, [](CDataMgr& d) { return d.StorageWrapper(); },
        [](CStorageWrapper& w) { return w.LastDownloadTime(); });
}
// Disk read and write counts come from the storage component, 0 before it is built.
int64_t BT_Task_GetWriteDiskCount(BT_TASK_HANDLE h) {
    return with_component(
        h, int64_t{0}, [](CDataMgr& d) { return d.Storage(); }, [](CStorage& s) { return s.WriteCount(); });
}
int64_t BT_Task_GetReadDiskCount(BT_TASK_HANDLE h) {
    return with_component(
        h, int64_t{0}, [](CDataMgr& d) { return d.Storage(); }, [](CStorage& s) { return s.ReadCount(); });
}
void BT_Task_SetUpnpPort(BT_TASK_HANDLE h, int32_t port) {
    with_config(h, 0, [&](CConfigIni& c) {
        // Cut to 16 bits first; for example, 65616 becomes 80.
        const auto p = static_cast<uint16_t>(port);
        c.m_uUpnpPort = p;
        c.m_bUpnpOn = static_cast<int16_t>(p) > 0;
        return 0;
    });
}
int32_t BT_Task_GetUpnpPort(BT_TASK_HANDLE h) {
    return with_config(h, 0, [](CConfigIni& c) { return static_cast<int32_t>(c.m_uUpnpPort.load()); });
}

// Needs only a known handle, not a started task. copy_a fits the hash into buffer of the given
// length.
void BT_Task_GetHexInfoHashA(BT_TASK_HANDLE h, char* buffer, int32_t length) {
    with_task_void(h, [&](CDownloadThread& t) { copy_a(t.GetHexInfoHash(), buffer, length); });
}
void BT_Task_GetHexInfoHashW(BT_TASK_HANDLE h, wchar_t* buffer, int32_t length) {
    with_task_void(h, [&](CDownloadThread& t) { copy_w(t.GetHexInfoHash(), buffer, length); });
}
// Needs a started task, because the torrent is reached through the data manager.
void BT_Task_GetCommentsA(BT_TASK_HANDLE h, char* buffer, int32_t length) {
    with_started(h, 0, [&](CDataMgr& d) {
        copy_a(d.Torrent()->GetComments(), buffer, length);
        return 0;
    });
}
void BT_Task_GetCommentsW(BT_TASK_HANDLE h, wchar_t* buffer, int32_t length) {
    with_started(h, 0, [&](CDataMgr& d) {
        copy_w(d.Torrent()->GetComments(), buffer, length);
        return 0;
    });
}
int32_t BT_Task_GetPieceSize(BT_TASK_HANDLE h) {
    return with_started(h, 0, [](CDataMgr& d) { return d.Torrent()->GetPieceSize(); });
}

// Takes the data lock inside the shared component lock, then dumps the storage wrapper and the
// connection manager, each only if it exists.
void BT_Task_PrintLog(BT_TASK_HANDLE h) {
    with_started(h, 0, [](CDataMgr& d) {
        mini_lock lock(d.DataLock());
        if (CStorageWrapper* w = d.StorageWrapper()) w->DebugInfo();
        // The count, then each record's download side.
        if (CConnectMgr* cm = d.ConnectMgr()) cm->DebugDump();
        return 0;
    });
}

}  // extern "C"
