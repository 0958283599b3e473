/*
 * Runs one download task on its own thread. InitTask stores the settings before the thread starts.
 * InitInstance builds the components through CDataMgr, starts the storage worker and the trackers,
 * and registers with the context. OnThreadProc then loops over socket select, posted messages, a
 * once-a-second step and periodic state saving until StopTask. Other threads queue sources or
 * seeds under m_sourcesLock and post a command, which OnMessage handles on the task thread. Host
 * reads and seeks take m_handleLock and the component lock.
 */
#include "engine/peer/download_thread.h"
#include "engine/peer/en_connection.h"

#include <chrono>
#include <thread>

#include "engine/data/decode_file.h"
#include "engine/data/piece_cache.h"
#include "engine/data/piece_picker.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"
#include "engine/peer/choker.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/context_thread.h"
#include "engine/peer/data_mgr.h"
#include "engine/peer/download.h"
#include "engine/peer/encrypter_mgr.h"
#include "engine/peer/engine_globals.h"
#include "engine/peer/http_connect.h"
#include "engine/peer/http_tracker.h"
#include "foundation/mini_log.h"

CDownloadThread::CDownloadThread(std::weak_ptr<context_thread> context)
    : m_pDataMgr(std::make_unique<CDataMgr>(context, this)), m_context(std::move(context)) {
    m_name = L"dwon_thread";
}

// StopTask runs its body once through m_bStopped, so an earlier explicit stop makes this a no-op.
CDownloadThread::~CDownloadThread() { StopTask(); }

// Copies the settings into the data manager and creates its config. The result says only whether
// the torrent file opens with this code page and key.
bool CDownloadThread::InitTask(const std::wstring& torrent, const std::wstring& download_dir, int32_t flag1,
                               const std::wstring& task_ini, const std::wstring& log_path,
                               const std::wstring& state_path, int32_t flag2, const std::wstring& key,
                               int32_t code_page) {
    if (HasThread()) return false;  // the thread reads these unlocked
    CDataMgr& d = *m_pDataMgr;
    d.m_strTorrentPath = torrent;
    d.m_strDownloadDir = download_dir;
    d.m_flag1 = static_cast<uint8_t>(flag1);
    d.m_strTaskIni = task_ini;
    d.m_strLogPath = log_path;
    d.m_strStatePath = state_path;
    d.m_flag2 = static_cast<uint8_t>(flag2);
    d.m_strKey = key;
    d.m_nCodePage = code_page;
    d.CreateConfig();
    // A torrent that cannot be read could never start: say so now, while
    // the host can still act on it.
    CDecodeFile probe;
    return probe.Open(torrent, code_page, key);
}

// Start runs under m_handleLock, the lock that SetSeqFilePos, ReadData and the end of InitInstance
// also take.
bool CDownloadThread::Execute() {
    mini_lock lock(m_handleLock);
    return Start();
}

void CDownloadThread::StopTask() {
    // exchange lets only the first caller do the work.
    if (m_bStopped.exchange(true)) return;
    engine_log_write(L"begin stop task...<<");
    {
        std::lock_guard lock(m_pauseLock);
        // m_running is cleared under the pause lock before the wake-up, so a loop parked in
        // WaitWhilePaused re-checks its predicate and leaves.
        m_running = false;
    }
    m_pauseCv.notify_all();
    Stop();
    engine_log_write(L"1");
    if (m_pDataMgr) m_pDataMgr->UnInitObject();
    engine_log_write(L"end stop task<<");
}

bool CDownloadThread::InitInstance() {
    // The object was built on the caller's thread; the task thread owns it
    // from its start on.
    m_owner.Bind();
    m_pLoop = std::make_unique<mini_select_loop>();
    m_pLoop->SetWaitTimeout(kLoopWaitMs);
    // A failed start is recorded, so StartError returns the data manager's reason; returning false
    // ends the thread.
    if (!m_pDataMgr->InitObject([this] { return IsRunning(); })) {
        m_bStartFailed = true;
        engine_log_write(L"task start failed: %ls", m_pDataMgr->StartError().c_str());
        return false;
    }
    {
        // GetHexInfoHash reads the hash from other threads under m_hashLock.
        std::lock_guard lock(m_hashLock);
        m_strHash = m_pDataMgr->Torrent()->GetHexInfoHash();
    }
    if (mini_log* log = m_pDataMgr->TaskLog()) log->Write(L"Begin Runing...");
    // Registration happens only while the context lives. m_bRegistered tells ExitInstance to
    // unregister.
    if (auto context = m_context.lock()) {
        m_bRegistered = true;
        context->RegisterTask(m_strHash, this);
        context->Post(kEngineMsg, kCmdTaskStarted, reinterpret_cast<intptr_t>(this));
    }
    CDataMgr& d = *m_pDataMgr;
    {
        // Hashing and writing pieces leave the threads that take blocks in.
        mini_lock data(d.DataLock());
        // The worker's callback only posts kCmdPiecesChecked, so its results are taken on the task
        // thread.
        if (CStorageWrapper* w = d.StorageWrapper()) w->StartWorker([this] { Post(kEngineMsg, kCmdPiecesChecked, 0); });
    }
    if (CConfigIni* c = d.Config())
        for (const std::wstring& url : c->GetResUrls()) AddHttpSeed(url);
    if (CTrackerMgr* t = d.TrackerMgr()) {
        mini_lock data(d.DataLock());
        t->InitTrackers();
        t->StartTrackers();
    }
    mini_lock lock(m_handleLock);
    m_bInit = true;
    // A seek asked for before the start was stored in m_pendingSeqPos. It is applied now that
    // m_bInit is set.
    if (m_pendingSeqPos >= 0) SetSeqFilePos(m_pendingSeqPos);
    return true;
}

int CDownloadThread::ExitInstance() {
    // Cleared first, so later ReadData and SetSeqFilePos calls see the task as not started.
    m_bInit = false;
    engine_log_write(L"begin stop thread...");
    // exchange makes the unregister and the leaving message happen once.
    if (m_bRegistered.exchange(false))
        if (auto context = m_context.lock()) {
            context->OnTaskExit(m_strHash, this);
            context->Post(kEngineMsg, kCmdTaskLeaving, reinterpret_cast<intptr_t>(this));
        }
    {
        // Pieces in the worker's queue are written and counted before the
        // files close.
        mini_lock data(m_pDataMgr->DataLock());
        if (CStorageWrapper* w = m_pDataMgr->StorageWrapper()) w->StopWorker(nullptr);
    }
    m_pDataMgr->UnInitObject();
    m_pLoop.reset();
    return 0;
}

// Blocks the task thread while the pause count is above zero, until Resume brings it to zero or
// the task stops. m_bParked is true while it waits.
void CDownloadThread::WaitWhilePaused() {
    std::unique_lock lock(m_pauseLock);
    if (m_nPause == 0) return;
    m_bParked = true;
    m_pauseCv.wait(lock, [this] { return m_nPause == 0 || !IsRunning(); });
    m_bParked = false;
}

int CDownloadThread::OnThreadProc() {
    // The task's own clock: the one its rates, choker and time-outs read.
    kavo::clock& clock = m_pDataMgr->Clock();
    int64_t last_second = clock.NowSec();
    int64_t last_save = last_second;
    while (IsRunning()) {
        WaitWhilePaused();
        if (!IsRunning()) break;
        // The select step sleeps 10 ms when the task has no sockets.
        if (m_pLoop) m_pLoop->SelectStep();
        // Up to kMessagesPerPass posted messages are handled per pass; the loop stops early when
        // RunOneMessage returns nonzero.
        for (int i = 0; i < kMessagesPerPass && RunOneMessage() == 0; ++i) {
        }
        const int64_t now = clock.NowSec();
        // A clock that went back also runs the step. last_second is read again afterwards, so a
        // slow step does not cause runs back to back.
        if (now - last_second >= 1 || now < last_second) {
            PerSecond();
            last_second = clock.NowSec();
        }
        // The same rule applies to saving, every kSaveInterval seconds.
        if (now - last_save >= kSaveInterval || now < last_save) {
            SaveState();
            last_save = clock.NowSec();
        }
    }
    return 0;
}

// Runs the periodic work under the data lock in a fixed order: keep-alives and sweeps, choker,
// statistics, checked pieces, storage upkeep, HTTP seeds, connection pacing, then trackers. The
// tracker status snapshot is rebuilt under the statistics lock.
void CDownloadThread::PerSecond() {
    KAVO_CHECK_OWNER(m_owner);
    CDataMgr& d = *m_pDataMgr;
    // Peer data comes in on the transport's threads under the same lock.
    mini_lock lock(d.DataLock());
    if (CEncrypterMgr* e = d.EncrypterMgr()) {
        e->KeepAliveStep();
        e->SweepStep();
    }
    if (CChoker* c = d.Choker()) c->Step();
    if (CStaticsMgr* s = d.Statics()) s->Update();
    // A lost wake-up delays results by a second at most.
    TakeChecked();
    if (CStorageWrapper* w = d.StorageWrapper()) w->UpdateUnNeeded();
    CHttpConnectMgr* h = d.HttpConnectMgr();
    if (h) h->CheckConnections();
    if (CConnectMgr* c = d.ConnectMgr()) c->PacingStep();
    if (h) h->LimitRate();
    if (CConnectMgr* c = d.ConnectMgr()) {
        c->DownloadPaceStep();
        c->IdleStep();
    }
    if (CTrackerMgr* t = d.TrackerMgr()) {
        t->StartTrackers();
        if (CStaticsMgr* s = d.Statics()) {
            mini_lock stats(s->Lock());
            d.m_vTrackerSnapshot.clear();
            for (const auto& tr : t->Trackers()) d.m_vTrackerSnapshot.push_back(tr->m_Status);
        }
    }
    d.RetryFinish();
}

// Both callers hold the data lock. Each checked piece goes to the download manager, and a good one
// is also announced to connected peers.
void CDownloadThread::TakeChecked() {
    CDataMgr& d = *m_pDataMgr;
    CStorageWrapper* w = d.StorageWrapper();
    if (!w) return;
    w->TakeChecked([&d](int32_t piece, int32_t code) {
        if (CDownloadMgr* dm = d.DownloadMgr()) dm->PieceChecked(piece_index{piece}, code);
        if (code != CStorageWrapper::kCameOk) return;
        if (CConnectMgr* c = d.ConnectMgr()) c->HaveBroadcast(piece_index{piece});
    });
}

void CDownloadThread::TrackerPeers() {
    KAVO_CHECK_OWNER(m_owner);
    CDataMgr& d = *m_pDataMgr;
    mini_lock lock(d.DataLock());
    CStorageWrapper* w = d.StorageWrapper();
    CPiecePicker* picker = d.Picker();
    // Once the amount left is at most one piece length, the picker drops its fixed haves. This
    // happens once per task, through m_bEndGameReleased.
    if (w && picker && !m_bEndGameReleased && w->m_lAmountLeft.load() <= w->m_nPieceLength) {
        picker->LostFixedHaves();
        m_bEndGameReleased = true;
    }
    CTrackerMgr* t = d.TrackerMgr();
    CEncrypterMgr* e = d.EncrypterMgr();
    if (!t || !e) return;
    std::vector<std::unique_ptr<CPeerInfo>> peers;
    t->TakePeers(peers);
    if (mini_log* log = d.TaskLog()) {
        log->Write(L"get ip %d from tracker server, now connecting<", static_cast<int>(peers.size()));
        log->Write(L"m_connections.size() = %d<<", ConnectionCount());
    }
    // Peers taken from the trackers are dialled through the encrypter manager.
    for (const auto& p : peers) e->start_connection(p->ip, p->port, p->peer_id, p->dial != 0);
}

// Writes the piece-state file under the data lock. A failure is only logged, and the next try
// comes after kSaveInterval.
void CDownloadThread::SaveState() {
    KAVO_CHECK_OWNER(m_owner);
    if (CStorageWrapper* w = m_pDataMgr->StorageWrapper()) {
        mini_lock lock(m_pDataMgr->DataLock());
        if (!w->SaveState())
            if (mini_log* log = m_pDataMgr->TaskLog()) log->Write(L"save piece-state file failed<<");
    }
}

int CDownloadThread::OnMessage(uint32_t msg_id, int32_t command, intptr_t param) {
    KAVO_CHECK_OWNER(m_owner);
    CDataMgr& d = *m_pDataMgr;
    // This id is handled before the kEngineMsg check: it closes every connection through the
    // encrypter manager.
    if (msg_id == 5) {
        mini_lock lock(d.DataLock());
        if (mini_log* log = d.TaskLog()) log->Write(L"begin CMD_CLOSE_CONNENT");
        if (CEncrypterMgr* e = d.EncrypterMgr()) e->CloseAll();
        if (mini_log* log = d.TaskLog()) log->Write(L"end CMD_CLOSE_CONNENT");
        return 0;
    }
    if (msg_id != kEngineMsg) return 0;
    switch (command) {
        case kCmdPiecesChecked: {
            mini_lock lock(d.DataLock());
            TakeChecked();
            break;
        }
        case kCmdTrackerPeers:
            TrackerPeers();
            break;
        case kCmdAccepted: {
            // The reader stays the context's: it is looked up by key there, as
            // it may have been swept since it was posted.
            auto context = m_context.lock();
            mini_lock lock(d.DataLock());
            CEncrypterMgr* e = d.EncrypterMgr();
            if (context && e) {
                if (CEnConnection* c = context->TakeOverIncoming(static_cast<uint64_t>(param), *e))
                    if (mini_log* log = d.TaskLog())
                        log->Write(L"accept handshake ok, %ls:%d<<", c->Address().c_str(), c->Port());
            }
            break;
        }
        case kCmdConnectSources: {
            // The queue is swapped out under m_sourcesLock, so AddSource can keep queuing while
            // these are dialled.
            std::vector<external_peer> sources;
            {
                std::lock_guard lock(m_sourcesLock);
                sources.swap(m_vSources);
            }
            CEncrypterMgr* e = d.EncrypterMgr();
            for (const external_peer& p : sources) {
                if (mini_log* log = d.TaskLog()) log->Write(L"外面通知，主动去连接PEER");
                if (e) e->start_connection(p.ip, p.port, p.peer_id, true);
            }
            break;
        }
        case kCmdAddHttpSeed: {
            // Seeds are swapped out the same way and added to the HTTP manager under the data
            // lock.
            std::vector<std::wstring> urls;
            {
                std::lock_guard lock(m_sourcesLock);
                urls.swap(m_vHttpSeeds);
            }
            mini_lock lock(d.DataLock());
            if (CHttpConnectMgr* h = d.HttpConnectMgr())
                for (const std::wstring& url : urls) h->AddServerUrl(url);
            break;
        }
        default:
            break;
    }
    return 0;
}

// Returns the count before the increment, or -1 when there is no thread. Pauses nest: each one
// needs its own Resume.
int32_t CDownloadThread::Pause() {
    if (!HasThread()) return -1;
    std::lock_guard lock(m_pauseLock);
    return m_nPause++;
}

// Returns the count before the decrement, and a count of zero stays zero. notify_all lets the
// parked loop re-check.
int32_t CDownloadThread::Resume() {
    if (!HasThread()) return -1;
    int32_t before;
    {
        std::lock_guard lock(m_pauseLock);
        before = m_nPause;
        if (m_nPause > 0) --m_nPause;
    }
    m_pauseCv.notify_all();
    return before;
}

int32_t CDownloadThread::PauseCount() {
    std::lock_guard lock(m_pauseLock);
    return m_nPause;
}

std::wstring CDownloadThread::GetHexInfoHash() {
    std::lock_guard lock(m_hashLock);
    return m_strHash;
}

std::wstring CDownloadThread::StartError() { return m_bStartFailed ? m_pDataMgr->StartError() : std::wstring(); }

// Points sequential reading at a byte position. It sets the storage position, the picker's start
// piece (position / piece size; e.g. 5,000,000 with 1,048,576-byte pieces gives piece 4) and the
// video buffer, which is told whether that piece is already present.
void CDownloadThread::SetSeqFilePos(int64_t position) {
    mini_lock lock(m_handleLock);
    if (position < 0) return;
    if (!m_bInit) {
        // The components come with the start; the position waits for them.
        m_pendingSeqPos = position;
        return;
    }
    CDataMgr& d = *m_pDataMgr;
    std::shared_lock components(d.ComponentLock());
    CStorage* storage = d.Storage();
    CDecodeFile* torrent = d.Torrent();
    if (!storage || !torrent || torrent->GetPieceSize() <= 0) return;
    storage->SetSeqFilePos(position);
    const auto piece = static_cast<int32_t>(position / torrent->GetPieceSize());
    if (CPiecePicker* p = d.Picker()) p->SetSeqStart(piece_index{piece});
    if (CVideoBuffer* v = d.VideoBuffer()) {
        CStorageWrapper* w = d.StorageWrapper();
        v->ArmForSeek(position, w && w->HasPiece(piece_index{piece}));
    }
}

int32_t CDownloadThread::ReadData(int64_t position, uint8_t* buffer, int32_t length, int32_t* count) {
    mini_lock lock(m_handleLock);
    // count is zeroed first, so the caller sees 0 on every early return. kReadMissing is returned
    // before the start or without storage.
    if (count) *count = 0;
    if (!m_bInit) return CStorage::kReadMissing;
    std::shared_lock components(m_pDataMgr->ComponentLock());
    CStorage* storage = m_pDataMgr->Storage();
    if (!storage) return CStorage::kReadMissing;
    return storage->ReadData(position, buffer, length, count);
}

// A given peer id is copied as 20 bytes and marked present. The task thread dials the queued
// source on kCmdConnectSources.
void CDownloadThread::AddSource(const std::wstring& ip, uint16_t port, const uint8_t* peer_id) {
    external_peer p;
    p.ip = ip;
    p.port = port;
    if (peer_id) {
        std::copy(peer_id, peer_id + 20, p.peer_id.begin());
        p.has_id = 1;
    }
    {
        std::lock_guard lock(m_sourcesLock);
        m_vSources.push_back(std::move(p));
    }
    Post(kEngineMsg, kCmdConnectSources, 0);
}

size_t CDownloadThread::QueuedSources() {
    std::lock_guard lock(m_sourcesLock);
    return m_vSources.size();
}

void CDownloadThread::AddHttpSeed(const std::wstring& url) {
    {
        std::lock_guard lock(m_sourcesLock);
        m_vHttpSeeds.push_back(url);
    }
    Post(kEngineMsg, kCmdAddHttpSeed, 0);
}

int CDownloadThread::ConnectionCount() {
    CDataMgr& d = *m_pDataMgr;
    mini_lock lock(d.DataLock());
    return d.ConnectMgr() ? static_cast<int>(d.ConnectMgr()->ConnectionCount()) : 0;
}

void CDownloadThread::PostTrackerPeers() { Post(kEngineMsg, kCmdTrackerPeers, 0); }

void CDownloadThread::HttpStop() {
    CDataMgr& d = *m_pDataMgr;
    mini_lock lock(d.DataLock());
    if (mini_log* log = d.TaskLog()) log->Write(L"m_connections.size() = %d<<", ConnectionCount());
    if (CHttpConnectMgr* h = d.HttpConnectMgr()) h->HttpStop();
}

void CDownloadThread::HttpStart() {
    CDataMgr& d = *m_pDataMgr;
    mini_lock lock(d.DataLock());
    if (mini_log* log = d.TaskLog()) log->Write(L"m_connections.size() = %d<<", ConnectionCount());
    if (CHttpConnectMgr* h = d.HttpConnectMgr()) h->HttpStart();
}

bool CDownloadThread::HttpState() {
    CDataMgr& d = *m_pDataMgr;
    mini_lock lock(d.DataLock());
    CHttpConnectMgr* h = d.HttpConnectMgr();
    return h && h->On();
}

int32_t CDownloadThread::HttpPeerCount() {
    CDataMgr& d = *m_pDataMgr;
    mini_lock lock(d.DataLock());
    CHttpConnectMgr* h = d.HttpConnectMgr();
    return h ? static_cast<int32_t>(h->ConnectionCount()) : 0;
}

// Only the socket's key is posted; the kCmdAccepted handler looks it up in the context.
void CDownloadThread::PostAccepted(CHandShakeSocket* socket) {
    Post(kEngineMsg, kCmdAccepted, static_cast<intptr_t>(socket->Key()));
}

void CDownloadThread::OnFinished() { m_pDataMgr->OnFinished(); }
