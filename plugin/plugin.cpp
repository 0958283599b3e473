#include "plugin/plugin.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "plugin/dui_main_wnd.h"
#include "plugin/npapi/npn_gate.h"
#include "plugin/play_ctrl_panel.h"
#include "plugin/plugin_paths.h"
#include "plugin/scriptable_object.h"

namespace {

// "log/<host program's file name>-npmorvid.log" beside the library.
std::wstring InstanceLogPath() {
    std::string program = "unknown";
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        program = exe;
        program = program.substr(program.rfind('/') + 1);
    }
    return utf8_to_wide(kavo::plugin::PluginDir() + "log/" + program + "-npmorvid.log");
}

// The host's log, fresh for each run of the host program: the first
// instance of the process starts it, and every instance appends, so two
// players in one page keep each other's lines.
std::unique_ptr<mini_log> OpenInstanceLog() {
    const std::wstring path = InstanceLogPath();
    static std::once_flag fresh;
    std::call_once(fresh, [&] { mini_log truncate(path, true); });
    return std::make_unique<mini_log>(path, false);
}

// Often enough that paints follow within a frame; each tick reads the
// queue once without waiting.
constexpr uint32_t kHostPumpMs = 15;
// Enough for a tick's paints, timers and input, but never endless: a
// window that invalidates itself on every paint must not hold the host.
constexpr int kMessagesPerTick = 64;

// The thread's queue reads after its last pump from a host timer; reads
// beyond them were made by a loop of the host (or of a dialog), which
// dispatches the messages itself.
thread_local uint64_t t_reads_after_pump = 0;
thread_local bool t_pumping = false;

ScriptablePluginObject* Scriptable(NPObject* obj) {
    return static_cast<ScriptablePluginObject*>(static_cast<ScriptablePluginObjectBase*>(obj));
}

}  // namespace

CPlugin::CPlugin(NPP pNPInstance) : m_pNPInstance(pNPInstance), m_log(OpenInstanceLog()) {
    m_log->Write(L"start...<<");
}

CPlugin::~CPlugin() {
    if (m_hostTimer != 0) StopHostPump();
    if (m_pScriptableObject != nullptr) {
        // The host may keep its references past the instance: it must find
        // no window or panel there.
        Scriptable(m_pScriptableObject)->Detach();
        NPN_ReleaseObject(m_pScriptableObject);
        m_pScriptableObject = nullptr;
    }
    m_log->Write(L"end<<");
    m_log->Write(L" ");
}

NPBool CPlugin::init(NPWindow* aWindow) {
    m_log->Write(L"init...<<");
    if (aWindow == nullptr || aWindow->window == nullptr) return false;
    m_hWnd = IdToHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(aWindow->window)));
    if (m_pVideoWnd == nullptr) {
        m_pVideoWnd = new CDuiMainWnd(m_hWnd, m_log.get());
        if (!m_pVideoWnd->IsCreated()) m_pVideoWnd->CreateVideoWindow();
        m_pCtrlPanel = m_pVideoWnd->GetCtrlPanel();
        m_pVideoWnd->FitToHost();
        m_pVideoWnd->PlacePanel();
    }
    m_bInitialized = true;
    return true;
}

void CPlugin::shut() {
    m_log->Write(L"shut...<<");
    // Script calls from here on find no panel, whatever the host still holds.
    m_pCtrlPanel = nullptr;
    if (m_pScriptableObject != nullptr) Scriptable(m_pScriptableObject)->Detach();
    if (m_pVideoWnd != nullptr) {
        m_log->Write(L"begin delete video window<<");
        // The host may have destroyed its window, and ours with it, already.
        if (HWND video = m_pVideoWnd->GetHWND(); video != nullptr && IsWindow(video)) DestroyWindow(video);
        delete m_pVideoWnd;
        m_pVideoWnd = nullptr;
        m_log->Write(L"delete video window<<");
    }
    m_log->Write(L"delete com window boject: %lx<<", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    m_hWnd = nullptr;
    m_bInitialized = false;
}

NPBool CPlugin::isInitialized() { return m_bInitialized; }

NPError CPlugin::SetWindow(NPWindow* /*pNPWindow*/) {
    // The host's window is asked for its size, as at init.
    if (m_pVideoWnd != nullptr && m_pVideoWnd->IsCreated() && m_pVideoWnd->FitToHost() == 0) m_pVideoWnd->PlacePanel();
    return NPERR_NO_ERROR;
}

void CPlugin::StartHostPump() {
    if (m_hostTimer != 0) return;
    t_reads_after_pump = kavo::ui::QueueReads();
    m_hostTimer = NPN_ScheduleTimer(m_pNPInstance, kHostPumpMs, true, &CPlugin::OnHostTimer);
}

void CPlugin::StopHostPump() {
    *m_alive = false;
    NPN_UnscheduleTimer(m_pNPInstance, m_hostTimer);
    m_hostTimer = 0;
}

void CPlugin::OnHostTimer(NPP instance, uint32_t /*timer*/) {
    if (instance == nullptr || instance->pdata == nullptr) return;
    static_cast<CPlugin*>(instance->pdata)->PumpQueued();
}

void CPlugin::PumpQueued() {
    // A host timer run from a message this pump dispatched waits its turn.
    if (t_pumping) return;
    if (kavo::ui::QueueReads() != t_reads_after_pump) {
        t_reads_after_pump = kavo::ui::QueueReads();
        return;
    }
    const std::shared_ptr<bool> alive = m_alive;
    t_pumping = true;
    MSG msg{};
    for (int n = 0; n < kMessagesPerTick && *alive && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
        // Nothing of ours ends the host's loop.
        if (msg.message == WM_QUIT) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    t_pumping = false;
    t_reads_after_pump = kavo::ui::QueueReads();
}

CPlayCtrlPanel* CPlugin::LivePanel(const CPlayCtrlPanel* panel) const {
    if (panel == nullptr || m_pVideoWnd == nullptr || m_pVideoWnd->GetCtrlPanel() != panel) return nullptr;
    return m_pVideoWnd->GetCtrlPanel();
}

NPObject* CPlugin::GetScriptableObject() {
    if (m_pScriptableObject == nullptr) {
        m_pScriptableObject = NPN_CreateObject(m_pNPInstance, ScriptablePluginObject::GetClass());
        if (m_pScriptableObject == nullptr) return nullptr;
    }
    NPN_RetainObject(m_pScriptableObject);
    Scriptable(m_pScriptableObject)->SetPlayer(this, m_hWnd, m_pCtrlPanel);
    return m_pScriptableObject;
}
