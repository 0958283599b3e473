// The engine context exports and the library's load hooks.
#include <cstring>
#include <mutex>

#include "engine/api/brannock.h"
#include "engine/api/export_util.h"
#include "engine/peer/context_thread.h"
#include "engine/peer/engine_globals.h"
#include "engine/peer/nat_mgr.h"
#include "engine/peer/nat_transport.h"
#include "foundation/file.h"
#include "platform/fs/fs.h"

using namespace brannock;

namespace {

// Serializes BT_Context_InitNat, BT_Context_UnInitNat and BT_Context_GetNatInfo, so the started
// flag and the transport's start and stop never interleave.
std::mutex g_nat_mutex;
// Set before the first InitNat attempt is known to succeed, and it stays set after a failure, so
// only BT_Context_UnInitNat lets a new attempt start.
bool g_nat_started = false;  // the NAT record exists

// Restarts the engine log on every call, even when a context already exists; a second call then
// answers true and keeps the first context and its INI path.
bool init_context(const std::wstring& ini_path) {
    engine_log_restart();
    if (current_context()) return true;
    auto context = std::make_shared<context_thread>();
    // A missing or empty INI path leaves the context without one instead of failing the call.
    if (file_exists(ini_path)) context->SetIniPath(ini_path);
    // The same object is registered twice, as the context and as the target for incoming
    // connections, so clearing it needs both cleared.
    std::shared_ptr<incoming_target> incoming = context;
    set_current_context(std::move(context), std::move(incoming));
    return true;
}

// The folder is everything up to and including the last '/': "/var/log/bt/ctx.log" gives
// "/var/log/bt/", which is created first. A bare name makes no folder, and a folder that cannot be
// made leaves the old log path.
void set_log_file(const std::wstring& path) {
    auto context = current_context();
    if (!context || path.empty()) return;
    const size_t slash = path.rfind(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    if (!folder.empty() && !kavo::platform::make_dirs(kavo::platform::fs_name(folder))) return;
    context->SetLogPath(path);
}

}  // namespace

extern "C" {

bool BT_Context_InitW(const wchar_t* ini_path, int32_t /*unused*/) {
    return guarded(false, [&] { return init_context(arg_w(ini_path)); });
}

bool BT_Context_InitA(const char* ini_path, int32_t /*unused*/) {
    return guarded(false, [&] { return init_context(arg_a(ini_path)); });
}

void BT_Context_SetLogFileW(const wchar_t* path) {
    guarded_void([&] { set_log_file(arg_w(path)); });
}

void BT_Context_SetLogFileA(const char* path) {
    guarded_void([&] { set_log_file(arg_a(path)); });
}

bool BT_Context_Run(void) {
    return guarded(false, [] {
        auto context = current_context();
        // Without a context there is nothing to start, so this is false before BT_Context_Init.
        return context && context->Start();
    });
}

void BT_Context_UnInit(void) {
    guarded_void([] {
        engine_log_write(L"Begin BT_Context_UnInit...");
        if (current_context()) {
            engine_log_write(L"Begin Delete ListenThread");
            // Drops the registry's references only; the context lives on while any other holder
            // still has it.
            set_current_context(nullptr, nullptr);
        }
        engine_log_write(L"End BT_Context_UnInit...");
    });
}

void BT_Context_SetTaskCB(BT_TASK_CB callback) {
    guarded_void([&] {
        if (auto context = current_context()) context->SetTaskCB(callback);
    });
}

bool BT_Context_InitNat(const char* server, int32_t server_port, int32_t local_port) {
    return guarded(false, [&] {
        std::lock_guard lock(g_nat_mutex);
        if (g_nat_started) {
            engine_log_write(L"BT_Context_InitNat inited");
            // Not the first call's answer: the transport may have taken up
            // a port since, or lost the chance of one.
            return CNatMgr::Ready();
        }
        // Marked before the attempt, so a failed first start is not retried by later calls, which
        // ask CNatMgr::Ready instead.
        g_nat_started = true;
        return CNatMgr::InitNat(server ? server : "", server_port, local_port);
    });
}

void BT_Context_UnInitNat(void) {
    guarded_void([] {
        engine_log_write(L"begin uninit nat<<");
        {
            std::lock_guard lock(g_nat_mutex);
            if (g_nat_started) CNatMgr::UnInitNat();
            g_nat_started = false;
        }
        engine_log_write(L"uninit nat ok<<");
        engine_log_write(L"End Harnfold...");
        // The engine log is closed here; a later BT_Context_Init restarts it.
        engine_log_close();
    });
}

bool BT_Context_GetNatInfo(void* nat_info43) {
    return guarded(false, [&] {
        std::lock_guard lock(g_nat_mutex);
        if (!g_nat_started || !nat_info43) return false;
        // All 43 bytes are zeroed first, so whatever the transport leaves unwritten, even on a
        // false answer, reads as zero.
        std::memset(nat_info43, 0, 43);
        return current_transport().GetNatInfo(nat_info43);
    });
}

}  // extern "C"
