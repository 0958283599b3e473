#include "engine/peer/nat_mgr.h"

#include <atomic>

#include "engine/peer/config_ini.h"
#include "engine/peer/engine_globals.h"
#include "engine/peer/nat_transport.h"
#include "foundation/mini_inifile.h"
#include "foundation/netaddr.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"

namespace {

// Until the transport library is linked in, the engine has none.
class no_transport final : public nat_transport {
public:
    bool Start(const std::string&, uint16_t, const std::string&, uint16_t, const uint8_t*) override { return false; }
    void Stop() override {}
    bool GetNatInfo(void*) override { return false; }
    bool CreateTaskThread(uint32_t) override { return false; }
    void DeleteTaskThread(uint32_t) override {}
};

std::atomic<nat_transport*> g_transport{nullptr};

std::mutex g_threads_mutex;
std::map<uint32_t, int> g_thread_refs;  // task id -> holders

}  // namespace

nat_transport& current_transport()
{
    static no_transport none;
    nat_transport* t = g_transport.load();
    return t ? *t : none;
}

void set_transport(nat_transport* transport) { g_transport = transport; }

bool CNatMgr::InitNat(const std::string& server, int32_t server_port, int32_t local_port)
{
    mini_inifile ini(program_dir() + L"config/Harnfold.ini");
    std::string bind_ip = to_ansi(ini.GetString(CConfigIni::kSection, L"BindIP", L""));
    if (bind_ip.size() < 6) bind_ip = to_ansi(get_local_ip());
    uint8_t peer_id[32] = {};
    {
        CConfigIni identity(L"");
        identity.LoadPeerId(peer_id);
    }
    const bool ok = current_transport().Start(server, static_cast<uint16_t>(server_port), bind_ip,
                                              static_cast<uint16_t>(local_port), peer_id);
    engine_log_write(L"nat init, %ls:%d, %ls:%d<<", to_wide(server).c_str(), static_cast<uint16_t>(server_port),
                     to_wide(bind_ip).c_str(), static_cast<uint16_t>(local_port));
    if (!ok) engine_log_write(L"nat init failed: the transport cannot run<<");
    return ok;
}

void CNatMgr::UnInitNat() { current_transport().Stop(); }

bool CNatMgr::AcquireTaskThread(uint32_t task_id)
{
    std::lock_guard lock(g_threads_mutex);
    auto it = g_thread_refs.find(task_id);
    if (it != g_thread_refs.end()) {
        ++it->second;
        return true;
    }
    if (!current_transport().CreateTaskThread(task_id)) return false;
    g_thread_refs[task_id] = 1;
    return true;
}

void CNatMgr::ReleaseTaskThread(uint32_t task_id)
{
    std::lock_guard lock(g_threads_mutex);
    auto it = g_thread_refs.find(task_id);
    if (it == g_thread_refs.end()) return;
    if (--it->second > 0) return;
    g_thread_refs.erase(it);
    current_transport().DeleteTaskThread(task_id);
}

int CNatMgr::TaskThreadRefs(uint32_t task_id)
{
    std::lock_guard lock(g_threads_mutex);
    auto it = g_thread_refs.find(task_id);
    return it == g_thread_refs.end() ? 0 : it->second;
}

std::string NatErrorText(int32_t code)
{
    const wchar_t* text;
    switch (code) {
    case 1: text = L"建立SOCKET失败"; break;
    case 2: text = L"绑定失败"; break;
    case 3: text = L"设置SOCKET失败"; break;
    case 4: text = L"ID在服务器上不存在"; break;
    case 5: text = L"建立线程失败"; break;
    case 6: text = L"连接超时间"; break;
    case 7: text = L"远程主动断开连接"; break;
    case 8: text = L"本地主动断开连接"; break;
    case 9: text = L"保持连接超时，主动关闭"; break;
    default: text = L"未知错误"; break;
    }
    return to_ansi(text);
}
