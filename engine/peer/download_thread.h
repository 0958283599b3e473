#pragma once
// The task thread and task handle: starts the task's components on its own
// thread, runs the task's loop with its per-second duties, handles the
// task's messages and tears everything down when it ends.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/peer/data_mgr.h"
#include "engine/peer/handshake_socket.h"
#include "foundation/mini_async_select.h"
#include "foundation/mini_mutex.h"
#include "foundation/mini_thread.h"
#include "foundation/thread_check.h"

class CDataMgr;
class context_thread;

// One peer the host handed in with BT_Task_AddSource.
struct external_peer {
    std::wstring ip;
    uint16_t port = 0;
    std::array<uint8_t, 20> peer_id{};
    uint8_t has_id = 0;
};

class CDownloadThread : public mini_thread, public handshake_target, public CDataMgr::Owner {
public:
    static constexpr int kSaveInterval = 15;  // seconds between piece-state saves
    // {kEngineMsg, kCmdPiecesChecked}: the piece worker has results. Apart
    // from the context's commands, which this thread shares.
    static constexpr int32_t kCmdPiecesChecked = 101;
    // The longest a pass of the task's loop waits for its sockets: a piece
    // checked on the worker is had (readable, announced) at most this much
    // later, whether the task has sockets or not.
    static constexpr int kLoopWaitMs = 10;
    // Messages handled per pass at most: a burst is worked off in one pass,
    // and the loop's duties still come round.
    static constexpr int kMessagesPerPass = 64;

    explicit CDownloadThread(std::weak_ptr<context_thread> context);
    ~CDownloadThread() override;

    bool InitTask(const std::wstring& torrent, const std::wstring& download_dir, int32_t flag1,
                  const std::wstring& task_ini, const std::wstring& log_path, const std::wstring& state_path,
                  int32_t flag2, const std::wstring& key, int32_t code_page);
    // Creates the thread; false when it exists already or cannot be made.
    bool Execute();
    // Stops the thread, waits for it and tears the task down.
    void StopTask();

    bool InitInstance() override;
    int ExitInstance() override;
    int OnThreadProc() override;
    int OnMessage(uint32_t msg_id, int32_t command, intptr_t param) override;

    // Cooperative pause: the loop waits at its top, holding no lock. Both
    // return the pause count before the call.
    int32_t Pause();
    int32_t Resume();
    int32_t PauseCount();
    // The thread waits in its pause now.
    bool IsParked() const { return m_bParked.load(); }

    std::wstring GetHexInfoHash();
    void SetSeqFilePos(int64_t position);
    int32_t ReadData(int64_t position, uint8_t* buffer, int32_t length, int32_t* count);
    void AddSource(const std::wstring& ip, uint16_t port, const uint8_t* peer_id);
    void AddHttpSeed(const std::wstring& url);
    void HttpStop() override;
    void HttpStart();
    // Peer connections whose handshake completed.
    int ConnectionCount();
    bool HttpState();
    int32_t HttpPeerCount();
    void OnFinished();
    // {1888, 4, socket}: an incoming connection named this task.
    void PostAccepted(CHandShakeSocket* socket) override;
    mini_select_loop* SelectLoop() override { return m_pLoop.get(); }
    void PostTrackerPeers() override;

    bool IsInit() const { return m_bInit.load(); }
    // The start failed (IsInit stays false); StartError says why.
    bool StartFailed() const { return m_bStartFailed.load(); }
    std::wstring StartError();
    CDataMgr* DataMgr() { return m_pDataMgr.get(); }
    size_t QueuedSources();

private:
    void PerSecond();
    void SaveState();
    // Applies the piece worker's results and what follows from each on the
    // peer side; under the data lock.
    void TakeChecked();
    void WaitWhilePaused();
    void TrackerPeers();

    // The task thread: its loop duties and message handlers run there only.
    [[no_unique_address]] thread_owner m_owner;
    std::unique_ptr<mini_select_loop> m_pLoop;
    std::unique_ptr<CDataMgr> m_pDataMgr;
    std::weak_ptr<context_thread> m_context;
    std::vector<external_peer> m_vSources;
    std::vector<std::wstring> m_vHttpSeeds;
    std::mutex m_sourcesLock;
    mini_mutex m_handleLock;
    std::atomic<bool> m_bInit{false};
    std::atomic<bool> m_bStartFailed{false};
    std::atomic<bool> m_bRegistered{false};
    std::atomic<bool> m_bStopped{false};
    std::wstring m_strHash;  // fixed once the torrent parsed
    std::mutex m_hashLock;
    bool m_bEndGameReleased = false;
    int64_t m_pendingSeqPos = -1;  // set before the components exist; under m_handleLock

    std::mutex m_pauseLock;
    std::condition_variable m_pauseCv;
    int32_t m_nPause = 0;
    std::atomic<bool> m_bParked{false};
};
