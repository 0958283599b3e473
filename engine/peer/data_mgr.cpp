#include "engine/peer/data_mgr.h"

#include <cstdarg>
#include <cwchar>

#include "engine/data/clock.h"
#include "engine/data/decode_file.h"
#include "engine/data/measure.h"
#include "engine/data/piece_cache.h"
#include "engine/data/piece_picker.h"
#include "engine/data/rate_measure.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/context_thread.h"
#include "engine/peer/download_thread.h"
#include "engine/peer/nat_mgr.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"

CDataMgr::CDataMgr(std::weak_ptr<context_thread> context, CDownloadThread* owner)
    : m_context(std::move(context)), m_pOwner(owner)
{
}

CDataMgr::~CDataMgr() { UnInitObject(); }

void CDataMgr::Log(const wchar_t* format, ...)
{
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

bool CDataMgr::Fail(const wchar_t* format, ...)
{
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

time_source& CDataMgr::Clock() { return system_time(); }

int64_t CDataMgr::TotalLength() { return m_pWrapper ? m_pWrapper->m_lTotalLength : 0; }
int64_t CDataMgr::AmountLeft() { return m_pWrapper ? m_pWrapper->m_lAmountLeft.load() : 0; }
int64_t CDataMgr::NeededLeftWithPartial() { return m_pWrapper ? m_pWrapper->GetNeededLeftWithPartial() : 0; }

void CDataMgr::ForEachConnection(const std::function<void(stat_peer&)>& /*visit*/)
{
    // No peer connections are kept by the task yet.
}

bool CDataMgr::InitObject(const std::function<bool()>& keep_going)
{
    Publish(m_pStatics, std::make_unique<CStaticsMgr>(this));
    m_pLog = std::make_unique<mini_log>(m_strLogPath, true);
    Log(L"Begin InitObject");
    if (!file_exists(m_strTorrentPath)) return Fail(L"File Not Exists: %ls", m_strTorrentPath.c_str());
    if (m_strDownloadDir.empty()) return Fail(L"Downloader Path Error");
    if (m_strDownloadDir.back() != L'/') m_strDownloadDir += L'/';
    if (!kavo::platform::make_dirs(kavo::platform::fs_name(m_strDownloadDir)))
        return Fail(L"Create Downloader Path Error, %ls", m_strDownloadDir.c_str());
    if (!m_pConfig) CreateConfig();
    if (auto context = m_context.lock()) m_pConfig->SetReportIP(context->GetReportIP());

    Log(L"begin parse torrent file<<");
    auto torrent = std::make_unique<CDecodeFile>(this);
    const bool parsed = torrent->Open(m_strTorrentPath, m_nCodePage, m_strKey);
    Publish(m_pDecodeFile, std::move(torrent));
    Log(L"parse torrent file end<<");
    // Every later step sizes pieces from the torrent: one that does not
    // parse cannot make a task.
    if (!parsed)
        return Fail(L"parse torrent file error: %ls", to_wide(m_pDecodeFile->GetError()).c_str());

    m_nTaskId = m_pDecodeFile->GetTaskId();
    m_bTaskThread = CNatMgr::AcquireTaskThread(m_nTaskId);
    Log(m_bTaskThread ? L"TaskThread Create ok: %d" : L"TaskThread Create failure: %d", static_cast<int>(m_nTaskId));

    Publish(m_pCache, std::make_unique<CPieceCache>(this));
    Publish(m_pVideo, std::make_unique<CVideoBuffer>(this, m_pLog.get()));
    Publish(m_pStorage, std::make_unique<CStorage>(this));
    if (!m_pStorage->AllocDiskSpace(m_pDecodeFile->Files(), m_strDownloadDir, m_pConfig->m_bCreateZeroFile))
        return Fail(L"alloc disk space error<<");
    Publish(m_pWrapper, std::make_unique<CStorageWrapper>(this));
    if (!m_pWrapper->CheckFiles(m_pStorage.get(), *m_pDecodeFile, kRequestSize, 0, keep_going))
        return Fail(L"check files error<<");

    Publish(m_pPicker, std::make_unique<CPiecePicker>(this, m_pLog.get(), m_pDecodeFile->GetPieceCount()));
    Publish(m_pUpMeasure, std::make_unique<CMeasure>(kMeterPeriod, kMeterFudge, Clock()));
    Publish(m_pDownMeasure, std::make_unique<CMeasure>(kMeterPeriod, kMeterFudge, Clock()));
    Log(L"left = %lld<<", static_cast<long long>(AmountLeft()));
    Publish(m_pRateMeasure, std::make_unique<CRateMeasure>(this, m_pLog.get(), AmountLeft()));

    if (m_strTorrentPath.size() >= 4 && m_strTorrentPath.compare(m_strTorrentPath.size() - 4, 4, L".tmp") == 0)
        remove_file(m_strTorrentPath);
    return true;
}

void CDataMgr::UnInitObject()
{
    std::unique_lock lock(m_components);
    if (!m_pLog && !m_pStatics && !m_pConfig) return;
    Log(L" ");
    Log(L"Begin UnInitOject...");
    if (m_pStorage) m_pStorage->CloseAllFiles();
    // The wrapper saves the piece-state file as it goes, so the cache and
    // the storage it reads must still be there.
    m_pRateMeasure.reset();
    m_pDownMeasure.reset();
    m_pUpMeasure.reset();
    m_pPicker.reset();
    m_pWrapper.reset();
    m_pStorage.reset();
    m_pCache.reset();
    m_pVideo.reset();
    m_pDecodeFile.reset();
    m_pStatics.reset();
    m_pConfig.reset();
    if (m_bTaskThread) CNatMgr::ReleaseTaskThread(m_nTaskId);
    m_bTaskThread = false;
    Log(L"End UnInitOject...");
    m_pLog.reset();
}

void CDataMgr::OnFinished()
{
    if (m_pStatics) {
        mini_lock lock(m_pStatics->Lock());
        m_pStatics->m_nStatus = kStatusComplete;
    }
    m_bFinishPending = true;
    RetryFinish();
}

bool CDataMgr::RetryFinish()
{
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
        m_pStorage->CloseWriteFiles();
    }
    m_pOwner->HttpStop();
    if (m_pStorage) m_pStorage->RenameFiles();
    m_bFinishPending = false;
    Log(L"download complete<<");
    return true;
}
