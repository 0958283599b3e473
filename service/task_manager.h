#pragma once
// The one object that all play connections share: keeps the playback
// tasks by resource id, plays one resource at a time and forwards every
// task command to the task it names. All task commands run under one lock.
//
// Several clients may play at once (a page's plug-in beside the desktop
// player). Each connection brings its own play_client: the read position
// is the connection's, not the task's, so two clients of one resource each
// read the true bytes at their own place (the task is moved to a client's
// position before it reads for it). A play of another resource replaces
// the running one; the clients of the replaced one then find the state
// kPlayStateReplaced for it, instead of a silent end.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "foundation/mini_mutex.h"
#include "service/base_task.h"
#include "service/bt_engine.h"
#include "service/play_head.h"

class mini_log;
class task_manager;

// What the play server needs beside the tasks: the statistics reporter's
// advertising text and play reports, and the resource database.
class task_backend {
public:
    virtual ~task_backend() = default;
    virtual std::string GetAdInfo() = 0;
    // The bencoded resource list; empty when there are no rows.
    virtual std::string GetResList() = 0;
    virtual void DeleteRes(std::wstring_view id) = 0;
    // How much of a listed resource is here, so the list shows a download
    // that runs.
    virtual void SetDownSize(std::wstring_view /*id*/, int64_t /*bytes*/) {}
    // The info hash of a torrent that just opened, for the play report.
    virtual void SetPendingHash(std::string_view hash) = 0;
    // The resource database's row of a played resource.
    virtual bool ResExists(std::wstring_view /*id*/) { return false; }
    virtual void SaveRes(std::wstring_view /*id*/, std::wstring_view /*address*/, std::wstring_view /*cache_dir*/,
                         int64_t /*total_size*/, std::wstring_view /*first_file*/) {}
};

// What the task manager keeps of one play connection. Owned by the
// connection; handed to every task command it sends, and to ClientGone
// when it ends. Not shared between threads.
struct play_client {
    play_client();
    const uint64_t number;  // unique in the process
    std::wstring id;        // the resource it played or read last
    uint64_t serial = 0;    // which task of `id` (0: none yet)
    int64_t position = 0;   // where its next read starts
};

// Makes the task of an address that is not a local file; null when no
// task can be made for it.
using remote_task_factory = std::function<std::unique_ptr<base_task>(mini_log* log, task_manager* manager)>;

class task_manager {
public:
    struct options {
        std::unique_ptr<task_backend> backend;  // null: no reporter, no database
        remote_task_factory remote_tasks;       // empty: resource addresses get no task
        std::wstring program_dir;               // empty: the executable's folder
        // The engine the torrent tasks run on; started from the program
        // directory's "config/Harnfold.ini" at construction, ended at
        // destruction. Null: no engine (torrent tasks fail at once).
        std::unique_ptr<bt_engine> engine;
    };

    explicit task_manager(mini_log* log);
    task_manager(mini_log* log, options opts);
    // Ends the reporter first, then stops and deletes every task, then
    // shuts the engine down.
    ~task_manager();
    task_manager(const task_manager&) = delete;
    task_manager& operator=(const task_manager&) = delete;

    // Ends every task of another id ("play X replaces Y" in the log), then
    // makes and starts the task of `id` unless it runs already (0 then).
    // -1 when no task could be made. `client` (may be null) starts reading
    // the resource at byte 0.
    int32_t Play(const std::wstring& address, const std::wstring& id, play_client* client = nullptr);
    // Ends the task of `id`: 0, or -1 when there is none. A task that other
    // live clients played or read stays for them (0 then as well): one
    // player's stop does not end another's play.
    int32_t StopTask(const std::wstring& id, play_client* client = nullptr);
    void CloseAll();
    // The connection of `client` ended: it no longer holds any task.
    void ClientGone(const play_client& client);

    int64_t GetSize(const std::wstring& id);
    // Reads at the client's own position (a client that did not play the
    // resource starts where the task stands); null: the task's position.
    int32_t Read(const std::wstring& id, void* buffer, int32_t length, play_client* client = nullptr);
    // The next bytes as a file range when the task has them in a file.
    std::optional<file_span> ReadSpan(const std::wstring& id, int32_t length, play_client* client = nullptr);
    // Moves the task and the client (when given) to `position`.
    int64_t Seek(const std::wstring& id, int64_t position, play_client* client = nullptr);
    int32_t GetType(const std::wstring& id);
    bool IsInit(const std::wstring& id);
    int64_t GetDownloadSize(const std::wstring& id);
    double GetDownloadRate(const std::wstring& id);
    // True (buffering) for an unknown id; outputs untouched then.
    bool GetBufferInfo(const std::wstring& id, int32_t& size, int32_t& buffered);
    void CloseBufferInfo(const std::wstring& id);
    // The task's state; kPlayStateReplaced for a client whose task of
    // `id` was replaced by a play of another resource; 0 otherwise.
    int32_t GetPlayState(const std::wstring& id, const play_client* client = nullptr);

    // The download folder for torrent tasks opened from now on. Guarded by
    // a lock of its own so a slow task command never delays it.
    void SetCachePath(const std::wstring& dir);
    std::wstring GetCachePath() const;

    std::string GetAdInfo();
    std::string GetResList();
    void DeleteRes(std::wstring_view id);
    task_backend* backend() { return backend_.get(); }

    const std::wstring& program_dir() const { return program_dir_; }
    uint16_t local_port() const { return local_port_; }
    // The engine when it started, else null.
    bt_engine* engine() const { return engine_ok_ ? engine_.get() : nullptr; }
    bool use_nat() const { return use_nat_; }
    size_t task_count();

private:
    struct task_entry {
        std::unique_ptr<base_task> task;
        uint64_t serial = 0;
        int64_t position = 0;      // the task's own read position; -1 unknown
        std::set<uint64_t> users;  // numbers of the clients that played or read it
    };

    // Reads the NAT keys and starts the engine and its transport.
    void StartEngine();
    // Records what the task has in its row, then stops it (lock held).
    void Retire(const std::wstring& id, base_task& task);
    // Runs `fn` on the task of `id` under the lock, or returns `absent`.
    template <class R, class Fn>
    R WithTask(const std::wstring& id, R absent, Fn fn);
    // The client's hold on `entry` of `id`: one that did not play or read
    // this task yet starts where the task stands (lock held).
    void Attach(const std::wstring& id, task_entry& entry, play_client& client);
    // Moves the task to the client's position when it stands elsewhere;
    // false when the task refused (lock held).
    bool MoveTo(task_entry& entry, play_client& client);

    mini_log* log_;
    mutable std::mutex cache_mutex_;
    std::wstring cache_dir_;
    std::wstring program_dir_;
    uint16_t local_port_ = 8875;
    bool use_nat_ = false;
    mini_mutex lock_;
    std::map<std::wstring, task_entry> tasks_;
    uint64_t next_serial_ = 1;
    // Serials of the latest tasks ended by a play of another resource.
    std::deque<uint64_t> replaced_;
    remote_task_factory remote_tasks_;
    std::unique_ptr<task_backend> backend_;
    std::unique_ptr<bt_engine> engine_;
    bool context_made_ = false;
    bool engine_ok_ = false;
    bool nat_started_ = false;
};
