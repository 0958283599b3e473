#include "foundation/mini_thread.h"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "foundation/thread_check.h"

namespace {

// The mini_thread whose procedure runs on the calling thread, so that a
// thread stopping itself is recognised without touching the handle.
thread_local mini_thread* t_current = nullptr;

std::atomic<uint32_t> g_next_thread_id{1};

// The OS thread name is ASCII and at most 15 bytes.
void set_os_thread_name(const std::wstring& name) {
    if (name.empty()) return;
    std::string ascii;
    for (wchar_t c : name) {
        if (ascii.size() == 15) break;
        ascii.push_back(c > 0x20 && c < 0x7f ? static_cast<char>(c) : '_');
    }
    pthread_setname_np(pthread_self(), ascii.c_str());
}

#ifdef KAVO_CHECKS
// The destructor ran while the thread's procedure still runs: whatever the
// derived object was is gone under it. Reported the way thread_check.h
// reports faults.
[[noreturn]] void report_running_destroyed(const std::wstring& name, uint32_t id) {
    std::string ascii;
    for (wchar_t c : name) ascii.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    char expected[256];
    std::snprintf(expected, sizeof expected, "thread \"%s\" (id %u) stopped by its owner before it is destroyed",
                  ascii.c_str(), id);
    kavo_check_failed(__FILE__, __LINE__, "!running in ~mini_thread", expected);
}
#endif

}  // namespace

mini_thread::~mini_thread() {
    std::lock_guard lock(m_handle_mutex);
    if (!m_handle.joinable()) return;
    if (m_ended.load()) {
        m_handle.join();  // the procedure is past its last use of the object
        return;
    }
#ifdef KAVO_CHECKS
    report_running_destroyed(m_name, m_thread_id.load());
#endif
    m_handle.detach();
}

bool mini_thread::Stop() {
    if (t_current == this) {
        m_running = false;
        return true;
    }
    // The flag is cleared in this Stop's turn: cleared before a Start that
    // is under way sets it, it would be lost and the join below would wait
    // on a body that never sees it.
    std::lock_guard turn(m_lifecycle_mutex);
    m_running = false;
    std::thread handle;
    {
        std::lock_guard lock(m_handle_mutex);
        handle = std::move(m_handle);
    }
    if (handle.joinable()) handle.join();
    return true;
}

int mini_thread::OnMessage(uint32_t, int32_t, intptr_t) { return 0; }

bool mini_thread::Start() {
    std::lock_guard turn(m_lifecycle_mutex);
    std::lock_guard lock(m_handle_mutex);
    if (m_handle.joinable()) return false;
    m_running = true;
    m_ended = false;
    m_thread_id = g_next_thread_id++;
    try {
        m_handle = std::thread(&mini_thread::ThreadStart, this);
    } catch (const std::system_error&) {
        m_running = false;
        m_thread_id = 0;
        return false;
    }
    return true;
}

bool mini_thread::HasThread() {
    std::lock_guard lock(m_handle_mutex);
    return m_handle.joinable();
}

int mini_thread::ThreadStart(mini_thread* self) {
    t_current = self;
    set_os_thread_name(self->m_name);
    // The running flag was set by Start; a Stop before this point has
    // cleared it again and the body is skipped, while the Init/Exit pair
    // still runs so that whatever InitInstance set up is released.
    int code = 0;
    if (self->InitInstance()) {
        if (self->m_running) self->OnThreadProc();
        self->m_running = false;
        code = self->ExitInstance();
        self->m_queue.Clear();
    } else {
        self->m_running = false;
        self->m_queue.Clear();
        code = self->ExitInstance();
    }
    self->m_exit_code = code;
    t_current = nullptr;
    self->m_ended = true;
    return code;
}

int mini_thread::Post(uint32_t msg_id, int32_t command, intptr_t param) {
    auto msg = std::make_unique<MINI_THREAD_MSG>(MINI_THREAD_MSG{msg_id, command, param});
    return m_queue.Push(msg.release());  // the queue owns it from here
}

int mini_thread::RunOneMessage() {
    if (m_queue.Count() <= 0) return -1;
    std::unique_ptr<MINI_THREAD_MSG> msg(m_queue.Pop());
    if (!msg) return -1;
    OnMessage(msg->msg_id, msg->command, msg->param);
    return 0;
}
