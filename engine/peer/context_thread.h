#pragma once
// The engine context: engine-wide configuration and context log, the
// registry of running tasks (info hash -> task), the incoming connections
// parked until their handshake names a task, and the host's task callback.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/brannock.h"
#include "engine/peer/handshake_socket.h"
#include "engine/peer/nat_mgr.h"
#include "foundation/mini_mutex.h"
#include "foundation/mini_thread.h"
#include "platform/time/clock.h"

class CConfigIni;
class CEncrypterMgr;
class CEnConnection;
class mini_log;

inline constexpr uint32_t kEngineMsg = 1888;
enum engine_command : int32_t {
    kCmdTaskStarted = 1,
    kCmdTaskLeaving = 2,
    kCmdTrackerPeers = 3,
    kCmdAccepted = 4,
    kCmdConnectSources = 6,
    kCmdAddHttpSeed = 8,
};

class CGlobalDataMgr {
public:
    virtual ~CGlobalDataMgr() = default;
    // Builds the engine configuration and the context log from the paths.
    void Init();

    std::unique_ptr<CConfigIni> m_pConfig;
    std::unique_ptr<mini_log> m_pLog;
    std::wstring m_strIniPath;
    std::wstring m_strLogPath;
};

class context_thread : public mini_thread, public incoming_target {
public:
    // `clock` times the once-a-second sweep and the handshake deadline.
    explicit context_thread(kavo::clock& clock = kavo::steady_clock());
    ~context_thread() override;

    bool InitInstance() override;
    int ExitInstance() override;
    int OnThreadProc() override;
    int OnMessage(uint32_t msg_id, int32_t command, intptr_t param) override;

    // Paths, kept under the settings lock.
    void SetIniPath(const std::wstring& path);
    void SetLogPath(const std::wstring& path);
    std::wstring IniPath();
    std::wstring LogPath();

    // Registry. A task registers itself when it has started; of several
    // tasks of one info hash the earliest still running is the one found.
    // A leaving task removes only itself.
    bool RegisterTask(const std::wstring& hex_hash, handshake_target* task);
    void OnTaskExit(const std::wstring& hex_hash, handshake_target* task);
    handshake_target* FindTask(const std::wstring& hex_hash);
    // Runs `use` with the registered task (or null) while the entry cannot go.
    void WithTask(const std::wstring& hex_hash, const std::function<void(handshake_target*)>& use);
    size_t TaskCount();

    void SetTaskCB(BT_TASK_CB callback) { m_pTaskCB = callback; }
    BT_TASK_CB TaskCB() const { return m_pTaskCB.load(); }

    // An accepted connection whose handshake is still to be read; owned
    // here until it is finished (failed, closed, or taken over by a task).
    // At most kMaxPendingPerSource from one address are parked (one more is
    // let go at once) and kMaxPending in all (one more makes the oldest whose
    // handshake is still incomplete go).
    static constexpr size_t kMaxPendingPerSource = 16;
    static constexpr size_t kMaxPending = 4096;
    // Seconds a parked connection has for its handshake.
    static constexpr int64_t kHandshakeTimeout = 30;
    // Seconds of the context's clock.
    int64_t IncomingClock() { return m_clock.NowSec(); }
    void AddIncomingSocket(socket_ptr<CHandShakeSocket> connection) override;
    // On a task thread for {1888, 4, key}, under its data lock: the parked
    // connection of that key (if still parked) is taken over by `mgr`.
    // The connection made of it, or null.
    CEnConnection* TakeOverIncoming(uint64_t key, CEncrypterMgr& mgr);
    // Deletes the finished incoming connections (once a second on the thread).
    // Those past the handshake deadline are closed first.
    void SweepIncoming();
    void SweepIncoming(int64_t now);
    size_t IncomingCount();

    // The engine configuration's ReportIP; empty before the thread started.
    std::wstring GetReportIP();

    // handshake_host: the task of an incoming handshake, and the host's
    // callback for an info hash no task serves.
    bool ServesTask(const std::string& hex_hash) override;
    bool OfferToTask(const std::string& hex_hash, CHandShakeSocket* socket) override;
    void UnknownTask(const uint8_t* info_hash, int length) override;
    mini_log* Log() override { return m_pLog.load(); }
    CConfigIni* Config();

private:
    void LogLine(const wchar_t* format, ...);
    // Lets every parked connection go and waits until none is in a report.
    void CloseIncoming();

    kavo::clock& m_clock;
    std::atomic<mini_log*> m_pLog{nullptr};
    std::unique_ptr<CGlobalDataMgr> m_pGlobal;
    mini_mutex m_settingsLock;
    std::map<std::wstring, std::vector<handshake_target*>> m_mTaskList;
    mini_mutex m_taskLock;
    std::atomic<BT_TASK_CB> m_pTaskCB{nullptr};
    // Lock order: a task's data lock, then m_incomingLock, then a reader's
    // own lock, then m_taskLock.
    std::vector<socket_ptr<CHandShakeSocket>> m_vIncoming;
    bool m_bIncomingClosed = false;  // the thread ended: no more parking
    mini_mutex m_incomingLock;
};
