#include "engine/peer/context_thread.h"

#include <chrono>
#include <thread>

#include "engine/peer/config_ini.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"

void CGlobalDataMgr::Init() {
    m_pConfig = std::make_unique<CConfigIni>(m_strIniPath);
    m_pLog = std::make_unique<mini_log>(m_strLogPath, true);
}

context_thread::context_thread(kavo::clock& clock) : m_clock(clock), m_pGlobal(std::make_unique<CGlobalDataMgr>()) {
    m_name = L"context_thread";
}

context_thread::~context_thread() {
    Stop();
    // Never started, or parked after its end: the readers still go before
    // this object does.
    CloseIncoming();
}

void context_thread::CloseIncoming() {
    std::vector<socket_ptr<CHandShakeSocket>> incoming;
    {
        mini_lock lock(m_incomingLock);
        incoming.swap(m_vIncoming);
        m_bIncomingClosed = true;
    }
    incoming.clear();
    // The readers report into this object: none may still be in a report
    // when it goes.
    CAsyncSocketEx::WaitDestroyed(static_cast<handshake_host*>(this));
}

void context_thread::LogLine(const wchar_t* format, ...) {
    mini_log* log = m_pLog.load();
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->WriteV(format, args);
    va_end(args);
}

void context_thread::SetIniPath(const std::wstring& path) {
    mini_lock lock(m_settingsLock);
    m_pGlobal->m_strIniPath = path;
}

void context_thread::SetLogPath(const std::wstring& path) {
    mini_lock lock(m_settingsLock);
    m_pGlobal->m_strLogPath = path;
}

std::wstring context_thread::IniPath() {
    mini_lock lock(m_settingsLock);
    return m_pGlobal->m_strIniPath;
}

std::wstring context_thread::LogPath() {
    mini_lock lock(m_settingsLock);
    return m_pGlobal->m_strLogPath;
}

bool context_thread::InitInstance() {
    {
        mini_lock lock(m_settingsLock);
        m_pGlobal->Init();
        m_pLog = m_pGlobal->m_pLog.get();
    }
    LogLine(L"init...<<");
    return true;
}

int context_thread::ExitInstance() {
    CloseIncoming();
    LogLine(L"uninit...<<");
    return 0;
}

int context_thread::OnThreadProc() {
    int64_t last = IncomingClock();
    while (IsRunning()) {
        // Paces the message pump; the sweep follows the clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RunOneMessage();
        const int64_t now = IncomingClock();
        if (now - last >= 1 || now < last) {
            SweepIncoming(now);
            last = now;
        }
    }
    return 0;
}

int context_thread::OnMessage(uint32_t /*msg_id*/, int32_t /*command*/, intptr_t /*param*/) {
    // Tasks register themselves, synchronously, when they start: a task
    // closed before a queued message was handled would leave its handle
    // behind. The started and leaving messages carry nothing more.
    return 0;
}

bool context_thread::RegisterTask(const std::wstring& hex_hash, handshake_target* task) {
    mini_lock lock(m_taskLock);
    auto& tasks = m_mTaskList[hex_hash];
    tasks.push_back(task);
    LogLine(L"add task:%ls<<", hex_hash.c_str());
    return tasks.size() == 1;
}

void context_thread::OnTaskExit(const std::wstring& hex_hash, handshake_target* task) {
    mini_lock lock(m_taskLock);
    LogLine(L"CListenThread::OnTaskExit");
    LogLine(L"HexInfoHash: %ls", hex_hash.c_str());
    auto it = m_mTaskList.find(hex_hash);
    LogLine(L"m_mTaskList.size()  = %d", static_cast<int>(m_mTaskList.size()));
    if (it == m_mTaskList.end()) return;
    // Another task of the same torrent keeps serving it.
    std::erase(it->second, task);
    if (it->second.empty()) {
        m_mTaskList.erase(it);
        LogLine(L"Del Task: %ls", hex_hash.c_str());
    }
}

handshake_target* context_thread::FindTask(const std::wstring& hex_hash) {
    mini_lock lock(m_taskLock);
    auto it = m_mTaskList.find(hex_hash);
    return it == m_mTaskList.end() ? nullptr : it->second.front();
}

void context_thread::WithTask(const std::wstring& hex_hash, const std::function<void(handshake_target*)>& use) {
    mini_lock lock(m_taskLock);
    auto it = m_mTaskList.find(hex_hash);
    use(it == m_mTaskList.end() ? nullptr : it->second.front());
}

size_t context_thread::TaskCount() {
    mini_lock lock(m_taskLock);
    return m_mTaskList.size();
}

void context_thread::AddIncomingSocket(socket_ptr<CHandShakeSocket> connection) {
    if (!connection) return;
    // Deleted outside the lock, after it: a reader's destructor closes its
    // connection, and that report must not wait on the list.
    std::vector<socket_ptr<CHandShakeSocket>> gone;
    {
        mini_lock lock(m_incomingLock);
        if (m_bIncomingClosed) return;  // the context is going: the connection goes too
        size_t same = 0;
        for (const auto& c : m_vIncoming) same += !c->Finished() && c->PeerIp() == connection->PeerIp();
        if (same < kMaxPendingPerSource) {
            if (m_vIncoming.size() >= kMaxPending) {
                // Full: the finished go first; then the oldest handshake still
                // incomplete gives way, so links that never finish theirs
                // cannot keep a real peer out until their deadline.
                for (auto& c : m_vIncoming)
                    if (c->Finished()) gone.push_back(std::move(c));
                std::erase(m_vIncoming, nullptr);
                if (m_vIncoming.size() >= kMaxPending)
                    for (auto& c : m_vIncoming)
                        if (c->Evict()) {
                            gone.push_back(std::move(c));
                            break;
                        }
                std::erase(m_vIncoming, nullptr);
            }
            if (m_vIncoming.size() < kMaxPending) {
                connection->SetParked(IncomingClock());
                m_vIncoming.push_back(std::move(connection));
                return;
            }
        }
    }
    LogLine(L"too many handshakes pending from %ls, refused<", to_wide(connection->PeerIp()).c_str());
    // Let go outside the lock: its close reports back.
}

CEnConnection* context_thread::TakeOverIncoming(uint64_t key, CEncrypterMgr& mgr) {
    mini_lock lock(m_incomingLock);
    for (const auto& c : m_vIncoming)
        if (c->Key() == key) return c->TakeOver(mgr);
    return nullptr;
}

void context_thread::SweepIncoming() { SweepIncoming(IncomingClock()); }

void context_thread::SweepIncoming(int64_t now) {
    std::vector<socket_ptr<CHandShakeSocket>> finished;
    {
        mini_lock lock(m_incomingLock);
        for (auto& c : m_vIncoming)
            if (!c->Finished() && now - c->Parked() > kHandshakeTimeout) c->Expire();
        for (auto& c : m_vIncoming)
            if (c->Finished()) finished.push_back(std::move(c));
        std::erase(m_vIncoming, nullptr);
    }
    // Deleted outside the lock: a reader's destructor closes its
    // connection, and that report must not wait on the list.
}

size_t context_thread::IncomingCount() {
    mini_lock lock(m_incomingLock);
    return m_vIncoming.size();
}

CConfigIni* context_thread::Config() {
    mini_lock lock(m_settingsLock);
    return m_pGlobal->m_pConfig.get();
}

std::wstring context_thread::GetReportIP() {
    CConfigIni* c = Config();
    return c ? c->GetReportIP() : std::wstring();
}

bool context_thread::ServesTask(const std::string& hex_hash) { return FindTask(to_wide(hex_hash)) != nullptr; }

bool context_thread::OfferToTask(const std::string& hex_hash, CHandShakeSocket* socket) {
    // Under the registry lock: a task leaves the registry before it goes,
    // so the one found here still takes messages.
    mini_lock lock(m_taskLock);
    auto it = m_mTaskList.find(to_wide(hex_hash));
    if (it == m_mTaskList.end()) return false;
    it->second.front()->PostAccepted(socket);
    return true;
}

void context_thread::UnknownTask(const uint8_t* info_hash, int length) {
    if (BT_TASK_CB cb = m_pTaskCB.load()) cb(info_hash, length);
}
