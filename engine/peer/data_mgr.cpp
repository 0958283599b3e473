/*
 * Builds a task's components in dependency order and tears them down again, and runs the
 * completion sequence. InitObject checks the paths, parses the torrent, then creates each
 * component through Publish, which takes the component lock exclusively, so an export holding it
 * shared never sees a half-assigned pointer; the peer side is wired and started under the data
 * lock. UnInitObject holds the component lock for the whole teardown and releases the components
 * roughly in reverse. OnFinished and RetryFinish retry the completion until the cache and files
 * reach disk. The accessors answer null or zero while their component is absent.
 */
#include "engine/peer/data_mgr.h"

#include <algorithm>
#include <cstdarg>
#include <cwchar>

#include "engine/data/decode_file.h"
#include "engine/data/measure.h"
#include "engine/data/piece_cache.h"
#include "engine/data/piece_picker.h"
#include "engine/data/random.h"
#include "engine/data/rate_measure.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"
#include "engine/peer/choker.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/connection.h"
#include "engine/peer/context_thread.h"
#include "engine/peer/download.h"
#include "engine/peer/encrypter_mgr.h"
#include "engine/peer/http_connect.h"
#include "engine/peer/http_tracker.h"
#include "engine/peer/nat_mgr.h"
#include "engine/peer/nat_transport.h"
#include "engine/peer/upload.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"

CDataMgr::CDataMgr(std::weak_ptr<context_thread> context, Owner* owner)
    : m_context(std::move(context)), m_pOwner(owner) {}

// UnInitObject returns at once when log, statistics and configuration are all gone, so it is
// harmless here after an explicit call.
CDataMgr::~CDataMgr() { UnInitObject(); }

void CDataMgr::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

// Lets a step end with "return Fail(...)": the formatted text becomes StartError() and goes to the
// task log, if one exists yet.
bool CDataMgr::Fail(const wchar_t* format, ...) {
    wchar_t text[1024];
    va_list args;
    va_start(args, format);
    std::vswprintf(text, std::size(text), format, args);
    va_end(args);
    m_strError = text;
    Log(L"%ls", text);
    return false;
}

void CDataMgr::CreateConfig() { m_pConfig = std::make_unique<CConfigIni>(m_strTaskIni); }
task_settings* CDataMgr::Settings() { return m_pConfig.get(); }
wire_listener* CDataMgr::Messages() { return m_pConnectMgr.get(); }
link_listener* CDataMgr::Links() { return m_pEncrypterMgr.get(); }

kavo::clock& CDataMgr::Clock() { return kavo::wall_clock(); }

// The amounts read 0 until the storage wrapper exists, that is, until the start-up check has run.
int64_t CDataMgr::TotalLength() { return m_pWrapper ? m_pWrapper->m_lTotalLength : 0; }
int64_t CDataMgr::AmountLeft() { return m_pWrapper ? m_pWrapper->m_lAmountLeft.load() : 0; }
int64_t CDataMgr::NeededLeftWithPartial() { return m_pWrapper ? m_pWrapper->GetNeededLeftWithPartial() : 0; }

void CDataMgr::ForEachConnection(const std::function<void(stat_peer&)>& visit) {
    if (!m_pConnectMgr) return;
    for (const auto& c : m_pConnectMgr->Connections()) visit(*c);
}

void CDataMgr::CancelEndGameAndRequestMore() {
    // The start-up check asks before the peer side is wired: nothing is
    // requested yet then.
    if (!m_pDownloadMgr || !m_bPeerReady) return;
    m_pDownloadMgr->CancelEndGame();
    m_pDownloadMgr->RequestMoreAll();
}

CMeasure* CDataMgr::WebSeedMeter() { return m_pHttpMgr ? &m_pHttpMgr->Meter() : nullptr; }

peer_transport& CDataMgr::Transport() { return library_peer_transport(); }
random_source& CDataMgr::Random() { return default_random(); }
mini_select_loop* CDataMgr::SelectLoop() { return m_pOwner->SelectLoop(); }

// Taken under the data lock; the 20 bytes are copied, so the caller keeps no pointer into the
// torrent object.
std::array<uint8_t, 20> CDataMgr::InfoHash() {
    mini_lock lock(m_dataLock);
    std::array<uint8_t, 20> h{};
    if (m_pDecodeFile) std::copy_n(m_pDecodeFile->GetInfoHash(), 20, h.begin());
    return h;
}

// Example: a main URL ending in "/Announce" upper-cases to "/ANNOUNCE" and is kept as is, while
// one ending in "/tracker" gets "/announce" appended. The result is added only if no entry matches
// it exactly (case-sensitive).
std::vector<std::wstring> CDataMgr::AnnounceList() {
    mini_lock lock(m_dataLock);
    std::vector<std::wstring> list;
    if (!m_pDecodeFile) return list;
    list = m_pDecodeFile->GetAllAnnounces();
    std::wstring main = m_pDecodeFile->GetMainAnnounce();
    if (main.empty()) return list;
    // A URL shorter than the suffix cannot end in it either.
    std::wstring tail = main.size() >= 9 ? main.substr(main.size() - 9) : main;
    upper_wide(tail);
    if (tail != L"/ANNOUNCE") main += L"/announce";
    if (std::find(list.begin(), list.end(), main) == list.end()) list.push_back(main);
    return list;
}

int32_t CDataMgr::PieceCount() { return m_pDecodeFile ? m_pDecodeFile->GetPieceCount() : 0; }
int32_t CDataMgr::PieceLength() { return m_pDecodeFile ? m_pDecodeFile->GetPieceSize() : 0; }
void CDataMgr::PostTrackerPeers() { m_pOwner->PostTrackerPeers(); }

bool CDataMgr::InitObject(const std::function<bool()>& keep_going) {
    // Statistics and log come first, so every later failure can be reported and logged.
    Publish(m_pStatics, std::make_unique<CStaticsMgr>(this));
    m_pLog = std::make_unique<mini_log>(m_strLogPath, true);
    Log(L"Begin InitObject");
    if (!file_exists(m_strTorrentPath)) return Fail(L"File Not Exists: %ls", m_strTorrentPath.c_str());
    if (m_strDownloadDir.empty()) return Fail(L"Downloader Path Error");
    // Later paths are built by appending to this directory, so it must end in a slash.
    if (m_strDownloadDir.back() != L'/') m_strDownloadDir += L'/';
    if (!kavo::platform::make_dirs(kavo::platform::fs_name(m_strDownloadDir)))
        return Fail(L"Create Downloader Path Error, %ls", m_strDownloadDir.c_str());
    // A configuration made earlier through CreateConfig is kept.
    if (!m_pConfig) CreateConfig();
    // Skipped when the context is already gone; the task then keeps the configuration's own report
    // IP.
    if (auto context = m_context.lock()) m_pConfig->SetReportIP(context->GetReportIP());

    Log(L"begin parse torrent file<<");
    auto torrent = std::make_unique<CDecodeFile>(m_pConfig.get());
    const bool parsed = torrent->Open(m_strTorrentPath, m_nCodePage, m_strKey);
    // Published even when parsing failed: the Fail message below reads its error, and UnInitObject
    // frees it.
    Publish(m_pDecodeFile, std::move(torrent));
    Log(L"parse torrent file end<<");
    // Every later step sizes pieces from the torrent: one that does not
    // parse cannot make a task.
    if (!parsed) return Fail(L"parse torrent file error: %ls", to_wide(m_pDecodeFile->GetError()).c_str());

    m_nTaskId = m_pDecodeFile->GetTaskId();
    // A failure here is only logged; the task goes on, and UnInitObject releases the thread only
    // if it was acquired.
    m_bTaskThread = CNatMgr::AcquireTaskThread(m_nTaskId);
    Log(m_bTaskThread ? L"TaskThread Create ok: %d" : L"TaskThread Create failure: %d", static_cast<int>(m_nTaskId));

    Publish(m_pDownloadMgr, std::make_unique<CDownloadMgr>());
    Publish(m_pChoker, std::make_unique<CChoker>(this, Clock(), m_pLog.get(), m_pConfig->m_nMaxUploads));
    Publish(m_pConnectMgr, std::make_unique<CConnectMgr>(m_pLog.get()));
    Publish(m_pTrackerMgr, std::make_unique<CTrackerMgr>(this, this));
    Publish(m_pEncrypterMgr, std::make_unique<CEncrypterMgr>(m_pLog.get(), m_pConfig->m_nMaxPeerCount));

    Publish(m_pCache, std::make_unique<CPieceCache>(this));
    Publish(m_pVideo, std::make_unique<CVideoBuffer>(this, m_pLog.get()));
    Publish(m_pStorage, std::make_unique<CStorage>(this));
    // Allocation precedes the check: CheckFiles reads the files laid out here.
    if (!m_pStorage->AllocDiskSpace(m_pDecodeFile->Files(), m_strDownloadDir, m_pConfig->m_bCreateZeroFile))
        return Fail(L"alloc disk space error<<");
    Publish(m_pWrapper, std::make_unique<CStorageWrapper>(this));
    if (!m_pWrapper->CheckFiles(m_pStorage.get(), *m_pDecodeFile, kRequestSize, 0, keep_going))
        return Fail(L"check files error<<");

    Publish(m_pPicker, std::make_unique<CPiecePicker>(m_pConfig.get(), m_pLog.get(), m_pDecodeFile->GetPieceCount()));
    Publish(m_pUpMeasure, std::make_unique<CMeasure>(kMeterPeriod, kMeterFudge, Clock()));
    Publish(m_pDownMeasure, std::make_unique<CMeasure>(kMeterPeriod, kMeterFudge, Clock()));
    Log(L"left = %lld<<", static_cast<long long>(AmountLeft()));
    // Seeded with the amount left after the check, so already verified data does not count as
    // still to fetch.
    Publish(m_pRateMeasure, std::make_unique<CRateMeasure>(this, m_pLog.get(), AmountLeft()));

    // Published before the data lock is taken: the component lock comes
    // first (UnInitObject and the exports take them in that order).
    Publish(m_pUploadMgr, std::make_unique<CUploadMgr>(this, this, kMaxRequestLength, kMeterPeriod, kMeterFudge));
    {
        // Under the data lock, peer reports cannot run against a half-wired peer side;
        // m_bPeerReady is set last so CancelEndGameAndRequestMore acts only once everything is set
        // up.
        mini_lock lock(m_dataLock);
        m_pDownloadMgr->Setup(this, this);
        m_pConnectMgr->Init(this, this, m_pDecodeFile->GetPieceCount());
        m_pEncrypterMgr->Setup(this, static_cast<int32_t>(m_nTaskId), static_cast<uint32_t>(m_pConfig->m_nMaxMsgLength),
                               m_pConfig->m_nKeepaliveInterval, Clock());
        m_pEncrypterMgr->Start();
        m_bPeerReady = true;
    }
    Publish(m_pHttpMgr,
            std::make_unique<CHttpConnectMgr>(this, this, m_pConfig->m_nHttpMaxCount, m_pConfig->m_nHttpTimeOut));

    // A ".tmp" torrent file is deleted only after a successful start, so a failed start leaves it
    // in place.
    if (m_strTorrentPath.size() >= 4 && m_strTorrentPath.compare(m_strTorrentPath.size() - 4, 4, L".tmp") == 0)
        remove_file(m_strTorrentPath);
    return true;
}

void CDataMgr::UnInitObject() {
    // Components are reset directly, not through Publish: Publish would take this same
    // non-recursive lock again.
    std::unique_lock lock(m_components);
    // Nothing was ever built, or teardown already ran.
    if (!m_pLog && !m_pStatics && !m_pConfig) return;
    Log(L" ");
    Log(L"Begin UnInitOject...");
    // Trackers stop first, so no new peers arrive while the peer side is closing.
    if (m_pTrackerMgr) m_pTrackerMgr->StopTrackers();
    m_pTrackerMgr.reset();
    if (m_pStorage) m_pStorage->CloseAllFiles();
    {
        mini_lock data(m_dataLock);
        // The web seeds stop under the data lock, as their reports take that lock too.
        if (m_pHttpMgr) m_pHttpMgr->HttpStop();
    }
    {
        // Peer data arrives on the transport's threads under the data lock.
        mini_lock data(m_dataLock);
        if (m_pEncrypterMgr) m_pEncrypterMgr->CloseAll();
    }
    {
        mini_lock data(m_dataLock);
        // Both go together under the data lock, so a report never finds one without the other.
        m_pConnectMgr.reset();
        m_pUploadMgr.reset();
    }
    // The wrapper saves the piece-state file as it goes, so the cache and
    // the storage it reads must still be there.
    m_pRateMeasure.reset();
    // The meters and the picker go before the wrapper and storage they may be read alongside.
    m_pDownMeasure.reset();
    m_pUpMeasure.reset();
    m_pPicker.reset();
    {
        // Taken out under the data lock, so a transport report finds it or
        // finds nothing; deleted outside it, as the deletion waits for
        // reports that may be waiting for that lock.
        std::unique_ptr<CEncrypterMgr> encrypter;
        {
            mini_lock data(m_dataLock);
            encrypter = std::move(m_pEncrypterMgr);
        }
    }
    m_pWrapper.reset();
    m_pStorage.reset();
    m_pCache.reset();
    m_pVideo.reset();
    m_pChoker.reset();
    // Cleared before the download manager goes, so a late CancelEndGameAndRequestMore returns
    // without touching it.
    m_bPeerReady = false;
    m_pDownloadMgr.reset();
    m_pDecodeFile.reset();
    m_pStatics.reset();
    m_pConfig.reset();
    {
        mini_lock data(m_dataLock);
        // Reset under the data lock, as the web seeds' reports may still be taking it.
        m_pHttpMgr.reset();
    }
    // Last: the connections gave their transport handles back above.
    if (m_bTaskThread) CNatMgr::ReleaseTaskThread(m_nTaskId);
    m_bTaskThread = false;
    Log(L"End UnInitOject...");
    // Last, so every Log call above still writes; afterwards Log does nothing.
    m_pLog.reset();
}

// The status flips to complete at once, under the statistics lock, even if the files cannot be
// written out yet.
void CDataMgr::OnFinished() {
    if (m_pStatics) {
        mini_lock lock(m_pStatics->Lock());
        m_pStatics->m_nStatus = kStatusComplete;
    }
    // Set before the attempt, so a failed attempt leaves the sequence pending for the next
    // RetryFinish.
    m_bFinishPending = true;
    RetryFinish();
}

bool CDataMgr::RetryFinish() {
    // Nothing pending: either finished or never started.
    if (!m_bFinishPending) return true;
    // Pieces held only in memory go to disk first; while that fails (a full
    // disk) the files stay open and unrenamed, and the next second tries
    // again, so no verified piece is lost.
    if (m_pCache && !m_pCache->FlushDone()) {
        Log(L"finish: the cache cannot be written out (disk full?), will retry<<");
        return false;
    }
    if (m_pStorage) {
        if (!m_pStorage->SyncWrittenFiles()) {
            Log(L"finish: the written files cannot be synced, will retry<<");
            return false;
        }
        // Closed only after a successful sync, so a failed sync leaves the files open for the
        // retry.
        m_pStorage->CloseWriteFiles();
    }
    // The web seeds stop before the rename, so none writes to a file that is about to move.
    m_pOwner->HttpStop();
    if (m_pStorage) m_pStorage->RenameFiles();
    // Cleared only after the rename, so FinishPending stays true through every failed attempt.
    m_bFinishPending = false;
    Log(L"download complete<<");
    return true;
}
