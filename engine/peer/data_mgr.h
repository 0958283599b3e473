#pragma once
// The task root: the task's parameters and every component of the task,
// built on the task thread when it starts and torn down when it ends.
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "engine/data/task_root.h"
#include "engine/peer/http_tracker.h"
#include "engine/peer/peer_task_iface.h"
#include "foundation/mini_mutex.h"

class context_thread;

class CDataMgr : public task_root, public IPeerTask {
public:
    static constexpr int32_t kRequestSize = 16380;
    static constexpr int32_t kMeterPeriod = 3;
    static constexpr int32_t kMeterFudge = 1;
    static constexpr int32_t kMaxRequestLength = 0x20000;

    // What the task root needs of the task thread that owns it.
    class Owner {
    public:
        // The thread's loop for tracker and web-seed sockets.
        virtual mini_select_loop* SelectLoop() = 0;
        // Posts {1888, 3, 0} to the thread: tracker peers are ready.
        virtual void PostTrackerPeers() = 0;
        // Stops the web seeds (the end of the completion sequence).
        virtual void HttpStop() = 0;

    protected:
        ~Owner() = default;
    };

    CDataMgr(std::weak_ptr<context_thread> context, Owner* owner);
    ~CDataMgr() override;
    CDataMgr(const CDataMgr&) = delete;
    CDataMgr& operator=(const CDataMgr&) = delete;

    // The task configuration from the task INI path.
    void CreateConfig();
    // Builds the components in order; false at the first step that fails,
    // with StartError() saying why (what was built stays for UnInitObject).
    // `keep_going` is asked during the long start-up check.
    bool InitObject(const std::function<bool()>& keep_going = {});
    void UnInitObject();
    const std::wstring& StartError() const { return m_strError; }

    // Components for other threads: held (shared) while an export uses them,
    // so teardown waits for it and they never vanish mid-call.
    std::shared_mutex& ComponentLock() { return m_components; }

    // task_root: the shared answers and the components (public here for the
    // exports and the task thread, which own the task).
    mini_log* TaskLog() override { return m_pLog.get(); }
    task_settings* Settings() override;
    CDecodeFile* Torrent() override { return m_pDecodeFile.get(); }
    CStaticsMgr* Statics() override { return m_pStatics.get(); }
    CStorage* Storage() override { return m_pStorage.get(); }
    CStorageWrapper* StorageWrapper() override { return m_pWrapper.get(); }
    CPieceCache* PieceCache() override { return m_pCache.get(); }
    CVideoBuffer* VideoBuffer() override { return m_pVideo.get(); }
    CPiecePicker* Picker() override { return m_pPicker.get(); }
    CRateMeasure* TimeLeft() override { return m_pRateMeasure.get(); }
    CMeasure* UploadMeter() override { return m_pUpMeasure.get(); }
    CMeasure* DownloadMeter() override { return m_pDownMeasure.get(); }
    CMeasure* WebSeedMeter() override;
    int64_t TotalLength() override;
    int64_t AmountLeft() override;
    int64_t NeededLeftWithPartial() override;
    const std::wstring& DownloadDir() const override { return m_strDownloadDir; }
    const std::wstring& StateFilePath() const override { return m_strStatePath; }
    kavo::clock& Clock() override;
    void OnFinished() override;
    void CancelEndGameAndRequestMore() override;
    void ForEachConnection(const std::function<void(stat_peer&)>& visit) override;

    // IPeerTask
    CConfigIni* Config() override { return m_pConfig.get(); }
    CConnectMgr* ConnectMgr() override { return m_pConnectMgr.get(); }
    CEncrypterMgr* EncrypterMgr() override { return m_pEncrypterMgr.get(); }
    CDownloadMgr* DownloadMgr() override { return m_pDownloadMgr.get(); }
    CUploadMgr* UploadMgr() override { return m_pUploadMgr.get(); }
    CChoker* Choker() override { return m_pChoker.get(); }
    CTrackerMgr* TrackerMgr() override { return m_pTrackerMgr.get(); }
    CHttpConnectMgr* HttpConnectMgr() override { return m_pHttpMgr.get(); }
    wire_listener* Messages() override;
    link_listener* Links() override;
    peer_transport& Transport() override;
    random_source& Random() override;
    mini_mutex& TaskDataLock() override { return m_dataLock; }
    mini_select_loop* SelectLoop() override;
    std::array<uint8_t, 20> InfoHash() override;
    // The torrent's announce list, then its main URL (ending in "/announce")
    // when not listed yet.
    std::vector<std::wstring> AnnounceList() override;
    int32_t PieceCount() override;
    int32_t PieceLength() override;
    void PostTrackerPeers() override;

    // Runs the rest of the completion sequence when an earlier attempt could
    // not write everything out (disk full); true once complete.
    bool RetryFinish();
    bool FinishPending() const { return m_bFinishPending.load(); }

    // Parameters (set before the thread starts).
    std::wstring m_strTorrentPath, m_strDownloadDir, m_strLogPath, m_strStatePath, m_strKey, m_strTaskIni;
    int32_t m_nCodePage = 0;
    uint8_t m_flag1 = 0, m_flag2 = 0;

    mini_mutex& DataLock() { return m_dataLock; }

    // The trackers as the task thread last saw them (refreshed each second),
    // guarded by the statistics lock: the exports copy them from here.
    std::vector<tracker_status> m_vTrackerSnapshot;

private:
    template <class T>
    void Publish(std::unique_ptr<T>& field, std::unique_ptr<T> value) {
        std::unique_lock lock(m_components);
        field = std::move(value);
    }
    bool Fail(const wchar_t* format, ...);
    void Log(const wchar_t* format, ...);

    std::weak_ptr<context_thread> m_context;
    Owner* m_pOwner;
    std::unique_ptr<mini_log> m_pLog;
    std::unique_ptr<CConfigIni> m_pConfig;
    std::unique_ptr<CDecodeFile> m_pDecodeFile;
    std::unique_ptr<CStaticsMgr> m_pStatics;
    std::unique_ptr<CStorage> m_pStorage;
    std::unique_ptr<CStorageWrapper> m_pWrapper;
    std::unique_ptr<CPieceCache> m_pCache;
    std::unique_ptr<CVideoBuffer> m_pVideo;
    std::unique_ptr<CPiecePicker> m_pPicker;
    std::unique_ptr<CMeasure> m_pUpMeasure;
    std::unique_ptr<CMeasure> m_pDownMeasure;
    std::unique_ptr<CRateMeasure> m_pRateMeasure;
    std::unique_ptr<CConnectMgr> m_pConnectMgr;
    std::unique_ptr<CTrackerMgr> m_pTrackerMgr;
    std::unique_ptr<CDownloadMgr> m_pDownloadMgr;
    std::unique_ptr<CUploadMgr> m_pUploadMgr;
    std::unique_ptr<CEncrypterMgr> m_pEncrypterMgr;
    std::unique_ptr<CChoker> m_pChoker;
    std::unique_ptr<CHttpConnectMgr> m_pHttpMgr;
    uint32_t m_nTaskId = 0;
    bool m_bTaskThread = false;
    bool m_bPeerReady = false;
    std::atomic<bool> m_bFinishPending{false};
    std::wstring m_strError;
    std::shared_mutex m_components;
    mini_mutex m_dataLock;
};
