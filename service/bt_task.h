#pragma once
// The playback task of a resource address: a gate thread finds the
// resource's torrent, then an engine task downloads it in playback order
// and answers the play protocol's reads, seeks and status requests.
//
// States (GetState): 0 idle, 1 gate thread running, 2 no gate answered,
// 3 resource not on the gate, 4 gate reply unreadable, 5 gate ok, 7 no seed
// file, 8 seed file ready, 9 running, 16 open failed (also when the engine
// did not start, when the download folder cannot be made, when the engine
// task's thread did not start or its start failed there, when the running
// engine task cannot store a data file, and when the only torrents found
// were ones the engine's reader refuses).
//
// Threads: OnSeed and Open run on the gate thread; every other operation
// runs on a play connection's thread under the task manager's lock. The
// engine task handle is guarded by a lock of this task, so an open that
// finishes after Stop is closed at once instead of left running.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/base_task.h"
#include "service/bt_engine.h"
#include "service/play_address.h"
#include "service/torrent_down.h"

// Why a play of a resource ended in state 16. The log says the same in its
// own words; tests and callers read this.
enum class bt_task_errc {
    engine_not_running = 1,  // the engine did not start with the service
    gate_thread_not_started = 2,
    torrent_unusable = 3,      // the only torrents found were refused (see the gate's own result)
    torrent_file_missing = 4,  // the seed file named is not there (or the path is too short)
    torrent_unreadable = 5,    // the engine's reader refuses the seed file
    engine_task_not_opened = 6,
    download_folder_not_made = 7,
    task_init_refused = 8,
    task_thread_not_started = 9,
    stopped_while_opening = 10,  // the player moved on before the open ended
    start_failed_on_task_thread = 11,
    data_file_not_storable = 12,
};
template <>
struct std::is_error_code_enum<bt_task_errc> : std::true_type {};
std::error_code make_error_code(bt_task_errc e);

class bt_task final : public base_task {
public:
    enum : int32_t { kRunning = 9, kOpenFailed = 16 };

    // `settings` replaces the gate and seed settings read from the program
    // directory's configuration (tests point them at local servers).
    bt_task(mini_log* log, task_manager* manager, std::optional<torrent_down_settings> settings = std::nullopt);
    ~bt_task() override;

    int32_t Start(const std::wstring& address) override;
    int32_t Stop() override;
    int32_t Read(void* buffer, int32_t length) override;
    int64_t Seek(int64_t position) override;
    int64_t GetSize() override;
    bool IsInit() override;
    // 16 also once the engine task gave up its start on its own thread, or
    // cannot store a data file.
    int32_t GetState() const override;
    int64_t GetDownloadSize() override;
    double GetDownloadRate() override;
    bool GetBufferInfo(int32_t& size, int32_t& buffered) override;
    void CloseBufferInfo() override;
    std::wstring GetName() const override;

    // The gate thread's callback.
    static void OnSeed(void* owner, const std::wstring& path, int state);
    // Opens the torrent file and an engine task for it; 0 or -1.
    int32_t Open(const std::wstring& path);

    std::wstring info_hash() const;
    // Why the task is in state 16; no error otherwise. The last failure
    // wins: a play started again clears it.
    kavo::error last_error() const;

private:
    void Fail(bt_task_errc e) const;
    void CloseEngineTask(bt_engine::task_handle t);
    void TellPlayerIfNew(bool existed);

    bt_engine* engine_;  // the task manager's; null when the engine did not start
    std::optional<torrent_down_settings> settings_;
    play_address play_;  // address_ as read by Start
    std::unique_ptr<torrent_down> gate_;

    mutable std::mutex mutex_;  // handle_, stopped_, name_, info_hash_, error_
    bt_engine::task_handle handle_ = nullptr;
    bool stopped_ = false;
    mutable bool failure_logged_ = false;
    mutable kavo::error error_;
    std::wstring info_hash_;
    std::atomic<int64_t> total_size_{0};
};
