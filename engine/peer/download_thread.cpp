#include "engine/peer/download_thread.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "engine/data/decode_file.h"
#include "engine/data/piece_cache.h"
#include "engine/data/piece_picker.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"
#include "engine/peer/context_thread.h"
#include "engine/peer/data_mgr.h"
#include "engine/peer/engine_globals.h"
#include "foundation/mini_log.h"

CDownloadThread::CDownloadThread(std::weak_ptr<context_thread> context)
    : m_pDataMgr(std::make_unique<CDataMgr>(context, this)), m_context(std::move(context))
{
    m_name = L"dwon_thread";
}

CDownloadThread::~CDownloadThread() { StopTask(); }

bool CDownloadThread::InitTask(const std::wstring& torrent, const std::wstring& download_dir, int32_t flag1,
                               const std::wstring& task_ini, const std::wstring& log_path,
                               const std::wstring& state_path, int32_t flag2, const std::wstring& key,
                               int32_t code_page)
{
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

bool CDownloadThread::Execute()
{
    mini_lock lock(m_handleLock);
    return Start();
}

void CDownloadThread::StopTask()
{
    if (m_bStopped.exchange(true)) return;
    engine_log_write(L"begin stop task...<<");
    {
        std::lock_guard lock(m_pauseLock);
        m_running = false;
    }
    m_pauseCv.notify_all();
    Stop();
    engine_log_write(L"1");
    if (m_pDataMgr) m_pDataMgr->UnInitObject();
    engine_log_write(L"end stop task<<");
}

bool CDownloadThread::InitInstance()
{
    if (!m_pDataMgr->InitObject([this] { return IsRunning(); })) {
        m_bStartFailed = true;
        engine_log_write(L"task start failed: %ls", m_pDataMgr->StartError().c_str());
        return false;
    }
    {
        std::lock_guard lock(m_hashLock);
        m_strHash = m_pDataMgr->Torrent()->GetHexInfoHash();
    }
    if (mini_log* log = m_pDataMgr->TaskLog()) log->Write(L"Begin Runing...");
    if (auto context = m_context.lock()) {
        m_bRegistered = true;
        context->RegisterTask(m_strHash, this);
        context->Post(kEngineMsg, kCmdTaskStarted, reinterpret_cast<intptr_t>(this));
    }
    mini_lock lock(m_handleLock);
    m_bInit = true;
    if (m_pendingSeqPos >= 0) SetSeqFilePos(m_pendingSeqPos);
    return true;
}

int CDownloadThread::ExitInstance()
{
    m_bInit = false;
    engine_log_write(L"begin stop thread...");
    if (m_bRegistered.exchange(false))
        if (auto context = m_context.lock()) {
            context->OnTaskExit(m_strHash, this);
            context->Post(kEngineMsg, kCmdTaskLeaving, reinterpret_cast<intptr_t>(this));
        }
    m_pDataMgr->UnInitObject();
    return 0;
}

void CDownloadThread::WaitWhilePaused()
{
    std::unique_lock lock(m_pauseLock);
    if (m_nPause == 0) return;
    m_bParked = true;
    m_pauseCv.wait(lock, [this] { return m_nPause == 0 || !IsRunning(); });
    m_bParked = false;
}

int CDownloadThread::OnThreadProc()
{
    int64_t last_second = std::time(nullptr);
    int64_t last_save = last_second;
    while (IsRunning()) {
        WaitWhilePaused();
        if (!IsRunning()) break;
        // No sockets of its own yet: the select step is a short sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        RunOneMessage();
        const int64_t now = std::time(nullptr);
        if (now - last_second >= 1 || now < last_second) {
            PerSecond();
            last_second = std::time(nullptr);
        }
        if (now - last_save >= kSaveInterval || now < last_save) {
            SaveState();
            last_save = std::time(nullptr);
        }
    }
    return 0;
}

void CDownloadThread::PerSecond()
{
    CDataMgr& d = *m_pDataMgr;
    {
        mini_lock lock(d.DataLock());
        if (CStaticsMgr* s = d.Statics()) s->Update();
    }
    if (CStorageWrapper* w = d.StorageWrapper()) w->UpdateUnNeeded();
    d.RetryFinish();
}

void CDownloadThread::SaveState()
{
    if (CStorageWrapper* w = m_pDataMgr->StorageWrapper()) {
        mini_lock lock(m_pDataMgr->DataLock());
        w->SaveState();
    }
}

int CDownloadThread::OnMessage(uint32_t msg_id, int32_t command, intptr_t /*param*/)
{
    if (msg_id != kEngineMsg) return 0;
    switch (command) {
    case kCmdConnectSources: {
        std::lock_guard lock(m_sourcesLock);
        for (const external_peer& p : m_vSources) {
            (void)p;
            if (mini_log* log = m_pDataMgr->TaskLog()) log->Write(L"外面通知，主动去连接PEER");
        }
        m_vSources.clear();
        break;
    }
    case kCmdAddHttpSeed: {
        std::lock_guard lock(m_sourcesLock);
        m_vHttpSeeds.clear();
        break;
    }
    default:
        break;
    }
    return 0;
}

int32_t CDownloadThread::Pause()
{
    if (!HasThread()) return -1;
    std::lock_guard lock(m_pauseLock);
    return m_nPause++;
}

int32_t CDownloadThread::Resume()
{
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

int32_t CDownloadThread::PauseCount()
{
    std::lock_guard lock(m_pauseLock);
    return m_nPause;
}

std::wstring CDownloadThread::GetHexInfoHash()
{
    std::lock_guard lock(m_hashLock);
    return m_strHash;
}

std::wstring CDownloadThread::StartError() { return m_bStartFailed ? m_pDataMgr->StartError() : std::wstring(); }

void CDownloadThread::SetSeqFilePos(int64_t position)
{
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
    if (CPiecePicker* p = d.Picker()) p->SetSeqStart(piece);
    if (CVideoBuffer* v = d.VideoBuffer()) {
        CStorageWrapper* w = d.StorageWrapper();
        v->ArmForSeek(position, w && w->HasPiece(piece));
    }
}

int32_t CDownloadThread::ReadData(int64_t position, uint8_t* buffer, int32_t length, int32_t* count)
{
    mini_lock lock(m_handleLock);
    if (count) *count = 0;
    if (!m_bInit) return CStorage::kReadMissing;
    std::shared_lock components(m_pDataMgr->ComponentLock());
    CStorage* storage = m_pDataMgr->Storage();
    if (!storage) return CStorage::kReadMissing;
    return storage->ReadData(position, buffer, length, count);
}

void CDownloadThread::AddSource(const std::wstring& ip, uint16_t port, const uint8_t* peer_id)
{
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

size_t CDownloadThread::QueuedSources()
{
    std::lock_guard lock(m_sourcesLock);
    return m_vSources.size();
}

void CDownloadThread::AddHttpSeed(const std::wstring& url)
{
    {
        std::lock_guard lock(m_sourcesLock);
        m_vHttpSeeds.push_back(url);
    }
    Post(kEngineMsg, kCmdAddHttpSeed, 0);
}

void CDownloadThread::HttpStop() {}

void CDownloadThread::OnFinished() { m_pDataMgr->OnFinished(); }
