/*
 * Keeps the process-wide engine log, context and incoming target as shared pointers behind one
 * mutex. Each getter copies its pointer under the lock, so the caller keeps the object alive even
 * if another thread replaces it meanwhile. The setters build new objects before taking the lock,
 * and let old ones go only after releasing it.
 */
#include "engine/peer/engine_globals.h"

#include <mutex>

#include "foundation/mini_log.h"
#include "platform/fs/fs.h"

namespace {

std::mutex g_mutex;
std::shared_ptr<mini_log> g_engine_log;
std::shared_ptr<context_thread> g_context;
std::shared_ptr<incoming_target> g_incoming;

std::shared_ptr<mini_log> engine_log() {
    std::lock_guard lock(g_mutex);
    return g_engine_log;
}

}  // namespace

std::wstring program_dir() {
    std::string exe = kavo::platform::program_path();
    // With no slash in the path the folder is "./". Otherwise the slash is kept: "/opt/app/run"
    // gives "/opt/app/".
    const size_t slash = exe.rfind('/');
    exe = slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
    return kavo::platform::from_fs_name(exe);
}

void engine_log_restart() {
    auto log = std::make_shared<mini_log>(program_dir() + L"log/brannock.log", true);
    log->Write(L"start brannock...");
    std::lock_guard lock(g_mutex);
    g_engine_log = std::move(log);
}

void engine_log_close() {
    // Declared before the lock, so it is destroyed after the lock is released, and the log is
    // closed outside g_mutex.
    std::shared_ptr<mini_log> old;
    std::lock_guard lock(g_mutex);
    old.swap(g_engine_log);
}

void engine_log_write(const wchar_t* format, ...) {
    // Writing through the copy needs no g_mutex, and the log survives a concurrent close until
    // this write ends.
    auto log = engine_log();
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->WriteV(format, args);
    va_end(args);
}

std::shared_ptr<context_thread> current_context() {
    std::lock_guard lock(g_mutex);
    return g_context;
}

std::shared_ptr<incoming_target> current_incoming() {
    std::lock_guard lock(g_mutex);
    return g_incoming;
}

void set_current_context(std::shared_ptr<context_thread> context, std::shared_ptr<incoming_target> incoming) {
    std::shared_ptr<context_thread> old;
    std::shared_ptr<incoming_target> old_incoming;
    {
        std::lock_guard lock(g_mutex);
        old = std::move(g_context);
        old_incoming = std::move(g_incoming);
        g_context = std::move(context);
        g_incoming = std::move(incoming);
    }
    // `old` goes here, outside the lock: its destructor joins its thread.
}
