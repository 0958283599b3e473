#pragma once
// A playback task: what the play server's task commands reach once the
// task manager found the task named by a request's id.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs/fs.h"

class mini_log;
class task_manager;

// The next bytes of a read as a range of an open file, so that the reply
// can go from the disk to the socket without passing through the process.
struct file_span {
    kavo::platform::unique_fd fd;  // a duplicate: outlives the task if need be
    int64_t offset = 0;
    int32_t length = 0;
};

class base_task {
public:
    enum task_type : int32_t { kFileTask = 0, kTorrentTask = 2 };

    base_task(mini_log* log, task_manager* manager, int32_t type) : log_(log), manager_(manager), type_(type) {}
    virtual ~base_task() = default;
    base_task(const base_task&) = delete;
    base_task& operator=(const base_task&) = delete;

    virtual int32_t Start(const std::wstring& address) = 0;
    virtual int32_t Stop() = 0;
    // Bytes read into `buffer` (at most `length`), 0 at the end, -1 on failure.
    virtual int32_t Read(void* buffer, int32_t length) = 0;
    // Like Read, for tasks whose bytes lie in a file: takes up to `length`
    // bytes from the current position as a file range and moves past them.
    // Nothing when the task cannot (the caller then uses Read).
    virtual std::optional<file_span> ReadSpan(int32_t /*length*/) { return std::nullopt; }
    // The new playback position, or -1 when refused.
    virtual int64_t Seek(int64_t position) = 0;
    virtual int64_t GetSize() = 0;
    virtual bool IsInit() = 0;
    virtual int64_t GetDownloadSize() = 0;
    virtual double GetDownloadRate() = 0;  // bytes per second
    virtual std::wstring GetName() const { return name_; }
    virtual std::wstring GetAddress() const { return address_; }
    // True while buffering; the outputs are only written by tasks that
    // keep a buffer count.
    virtual bool GetBufferInfo(int32_t& size, int32_t& buffered) = 0;
    virtual void CloseBufferInfo() = 0;
    virtual int32_t GetState() const { return state_.load(); }

    void SetId(std::wstring id) { id_ = std::move(id); }
    std::wstring GetId() const { return id_; }
    int32_t type() const { return type_; }

protected:
    // Written by a torrent task's gate thread, read by connection threads.
    std::atomic<int32_t> state_{0};
    mini_log* log_;
    task_manager* manager_;
    std::wstring id_;
    int32_t type_;
    std::wstring name_;
    std::wstring address_;
};
