#pragma once
// A thread object with an overridable life cycle and a locked queue of
// small message records that any thread may post to.
//
// Life cycle of the thread (ThreadStart): InitInstance; OnThreadProc only
// when that succeeded and no stop came first; the running flag is cleared;
// ExitInstance (its result is the exit code) in every case; whatever is
// still queued is deleted unhandled.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/mini_list.h"
#include "foundation/mini_mutex.h"

// One posted message. The parameter is a number or a pointer whose memory
// the command's handler releases.
struct MINI_THREAD_MSG {
    uint32_t msg_id = 0;
    int32_t command = 0;
    intptr_t param = 0;
};

class mini_thread {
public:
    mini_thread() = default;
    // Owners stop first: a thread whose procedure has ended is joined here,
    // but one still running would go on with a destroyed object, so in the
    // checked builds that is an ownership fault that aborts naming the
    // thread (unchecked builds let it go, as they always did).
    virtual ~mini_thread();
    mini_thread(const mini_thread&) = delete;
    mini_thread& operator=(const mini_thread&) = delete;

    // Clears the running flag and waits for the thread to end. Called by the
    // thread itself it only clears the flag (waiting would never end).
    virtual bool Stop();
    virtual bool InitInstance() { return true; }
    virtual int ExitInstance() { return 0; }
    // The thread body; subclasses loop while IsRunning().
    virtual int OnThreadProc() { return 0; }
    virtual int OnMessage(uint32_t msg_id, int32_t command, intptr_t param);

    // Creates the operating-system thread. The running flag is set before
    // the thread exists, so a Stop that comes before the thread got going is
    // never undone by it. False when a thread exists already or creation
    // failed (the handle stays empty).
    [[nodiscard]] bool Start();

    // Queues a message; returns 0.
    int Post(uint32_t msg_id, int32_t command, intptr_t param);
    // Handles the oldest queued message: 0, or -1 when the queue is empty.
    int RunOneMessage();

    bool IsRunning() const { return m_running.load(); }
    bool HasThread();
    // A process-unique number given when the thread was created; 0 before.
    uint32_t ThreadId() const { return m_thread_id.load(); }
    // ExitInstance's result once the thread has ended.
    int ExitCode() const { return m_exit_code.load(); }
    const std::wstring& Name() const { return m_name; }

protected:
    // The thread procedure.
    static int ThreadStart(mini_thread* self);

    std::atomic<uint32_t> m_thread_id{0};
    mini_list_ptr<MINI_THREAD_MSG*> m_queue;
    std::wstring m_name;
    std::atomic<bool> m_running{false};

private:
    // Start and Stop take turns (a second Stop waits for the first join);
    // the handle itself is only touched under m_handle_mutex, never while
    // joining, so HasThread never waits on a join.
    std::mutex m_lifecycle_mutex;
    std::mutex m_handle_mutex;
    std::thread m_handle;
    std::atomic<int> m_exit_code{0};
    // Set by the procedure as the last thing it does with the object.
    std::atomic<bool> m_ended{false};
};
