#include "service/bt_task.h"

#include <cstring>

#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "service/task_manager.h"

namespace {

// The desktop player's shared block: its main window handle at byte 2048.
constexpr const char* kPlayerShareName = "Global\\{BB1A2011-2CD4-4ee8-8E19-A69E27B566AA}";
constexpr size_t kPlayerShareSize = 4112;
constexpr size_t kPlayerWindowOffset = 2048;
constexpr uint32_t kReloadListMessage = 2028;
constexpr uint64_t kReloadListCode = 11;

const kavo::table_category& bt_task_category() {
    using e = bt_task_errc;
    static const kavo::table_category category("play task",
                                               {
                                                   {e::engine_not_running, "engine not running"},
                                                   {e::gate_thread_not_started, "gate thread not started"},
                                                   {e::torrent_unusable, "no usable torrent"},
                                                   {e::torrent_file_missing, "seed file missing"},
                                                   {e::torrent_unreadable, "seed file unreadable"},
                                                   {e::engine_task_not_opened, "engine task not opened"},
                                                   {e::download_folder_not_made, "download folder not made"},
                                                   {e::task_init_refused, "task init refused"},
                                                   {e::task_thread_not_started, "task thread not started"},
                                                   {e::stopped_while_opening, "stopped while opening"},
                                                   {e::start_failed_on_task_thread, "start failed on the task thread"},
                                                   {e::data_file_not_storable, "a data file cannot be written"},
                                               });
    return category;
}

}  // namespace

std::error_code make_error_code(bt_task_errc e) { return {static_cast<int>(e), bt_task_category()}; }

bt_task::bt_task(mini_log* log, task_manager* manager, std::optional<torrent_down_settings> settings)
    : base_task(log, manager, kTorrentTask),
      engine_(manager ? manager->engine() : nullptr),
      settings_(std::move(settings)) {}

bt_task::~bt_task() {
    // The gate thread must be gone before the task is, since it calls back
    // into it; an engine task it opened meanwhile is closed here.
    if (gate_) gate_->Stop();
    gate_.reset();
    Stop();
}

int32_t bt_task::Start(const std::wstring& address) {
    address_ = address;
    // Read once here; the gate thread and the web seeds take it as read.
    play_ = play_address::parse(address);
    if (gate_) {
        gate_->Stop();
        gate_.reset();
    }
    {
        std::lock_guard hold(mutex_);
        stopped_ = false;
        error_ = {};
    }
    if (!engine_) {
        // Nothing could ever download the resource: say so at once, so the
        // player ends on a failure instead of waiting.
        if (log_) log_->Write(L"engine not running, cannot play %ls<<", address.c_str());
        Fail(bt_task_errc::engine_not_running);
        state_ = kOpenFailed;
        return 0;
    }
    state_ = 1;
    gate_ = std::make_unique<torrent_down>(
        log_, play_, settings_ ? *settings_ : torrent_down_settings::from(remote_config::load_default()));
    gate_->SetCallback(&bt_task::OnSeed, this);
    if (!gate_->Start()) {
        // No thread would ever move the state on from "started".
        if (log_) log_->Write(L"start gate thread error<<");
        Fail(bt_task_errc::gate_thread_not_started);
        state_ = kOpenFailed;
    }
    return 0;
}

int32_t bt_task::Stop() {
    state_ = 0;
    bt_engine::task_handle t;
    {
        std::lock_guard hold(mutex_);
        stopped_ = true;
        t = handle_;
        handle_ = nullptr;
    }
    if (t) CloseEngineTask(t);
    return 0;
}

void bt_task::CloseEngineTask(bt_engine::task_handle t) {
    engine_->TaskRelease(t);
    engine_->TaskClose(t);
}

void bt_task::OnSeed(void* owner, const std::wstring& path, int state) {
    auto* self = static_cast<bt_task*>(owner);
    self->state_ = state;
    // A torrent that came but could not be used ends like any open failure.
    if (state == kOpenFailed) {
        self->Fail(bt_task_errc::torrent_unusable);
        if (self->log_) self->log_->Write(L"start task error<<");
    }
    if (path.empty()) return;
    self->state_ = self->Open(path) == 0 ? kRunning : kOpenFailed;
}

void bt_task::Fail(bt_task_errc e) const {
    std::lock_guard hold(mutex_);
    error_ = e;
}

kavo::error bt_task::last_error() const {
    std::lock_guard hold(mutex_);
    return error_;
}

int32_t bt_task::Open(const std::wstring& path) {
    if (!engine_) {
        Fail(bt_task_errc::engine_not_running);
        return -1;
    }
    if (path.size() < 3) {
        Fail(bt_task_errc::torrent_file_missing);
        return -1;
    }
    bt_task_errc why{};
    bt_engine::file_handle f = nullptr;
    bt_engine::task_handle t = nullptr;
    std::wstring first_file;
    bool ok = false;
    const std::wstring& dir = manager_->program_dir();
    const std::wstring cache = manager_->GetCachePath();

    if (!file_exists(path)) {
        if (log_) log_->Write(L"file %ls not exists<<", path.c_str());
        why = bt_task_errc::torrent_file_missing;
    } else if (!(f = engine_->FileOpen(path))) {
        if (log_) log_->Write(L"open torrent error<<");
        why = bt_task_errc::torrent_unreadable;
    } else if (!(t = engine_->TaskOpen())) {
        if (log_) log_->Write(L"open task error<<");
        why = bt_task_errc::engine_task_not_opened;
    } else {
        std::wstring hash = engine_->FileHexInfoHash(f);
        {
            std::lock_guard hold(mutex_);
            name_ = engine_->FileTorrentName(f);
            info_hash_ = hash;
        }
        if (task_backend* b = manager_->backend()) b->SetPendingHash(to_ansi(hash));
        total_size_ = engine_->FileSize(f);
        first_file = engine_->FileFirstPath(f);
        // The engine makes the download folder on its own thread and, when
        // it cannot, only stays uninitialised: the player would wait on a
        // "running" task for ever. A folder that cannot be made fails here.
        if (!create_directories(cache)) {
            if (log_) log_->Write(L"create download folder %ls error<<", cache.c_str());
            if (log_) log_->Write(L"init task error<<");
            why = bt_task_errc::download_folder_not_made;
        } else if (!engine_->TaskInit(t, path, cache, dir + L"config/Harnfold.ini", dir + L"log/" + hash + L".log",
                                      dir + L"state/" + hash + L".state")) {
            if (log_) log_->Write(L"init task error<<");
            why = bt_task_errc::task_init_refused;
        } else {
            if (gate_) {
                for (const std::string& server : gate_->res_servers())
                    // The scheme once, as the seed phase asks: a direct
                    // address's server is a full URL already.
                    engine_->TaskAddResUrl(t, play_.ResServerUrl(to_wide(server)));
                for (const std::string& tracker : gate_->trackers()) engine_->TaskAddExtAnnounce(t, to_wide(tracker));
            }
            // A task whose thread did not start never initialises: the
            // player would wait on a "running" task for ever.
            if (!engine_->TaskExecute(t)) {
                if (log_) log_->Write(L"execute task error<<");
                why = bt_task_errc::task_thread_not_started;
            } else {
                engine_->TaskSetSeqPicker(t, true);
                ok = true;
            }
        }
    }
    if (f) engine_->FileClose(f);

    if (ok) {
        std::lock_guard hold(mutex_);
        if (stopped_) {
            // The task was stopped while the gate thread was opening it:
            // nobody would ever close this engine task.
            ok = false;
            error_ = bt_task_errc::stopped_while_opening;
        } else {
            handle_ = t;
        }
    } else {
        Fail(why);
    }
    if (!ok) {
        if (log_) log_->Write(L"start task error<<");
        if (t) CloseEngineTask(t);
        return -1;
    }

    bool existed = false;
    if (task_backend* b = manager_->backend()) {
        existed = b->ResExists(id_);
        b->SaveRes(id_, address_, cache, total_size_.load(), first_file);
    }
    TellPlayerIfNew(existed);
    return 0;
}

void bt_task::TellPlayerIfNew(bool existed) {
    if (existed) return;
    auto share = kavo::platform::shared_mapping::Open(kPlayerShareName, kPlayerShareSize);
    if (!share || share->size() < kPlayerWindowOffset + 4) return;
    uint32_t window = 0;
    std::memcpy(&window, static_cast<const char*>(share->data()) + kPlayerWindowOffset, sizeof window);
    if (window != 0) kavo::platform::post_window_message(window, kReloadListMessage, kReloadListCode, 0);
}

std::wstring bt_task::GetName() const {
    std::lock_guard hold(mutex_);
    return name_;
}

std::wstring bt_task::info_hash() const {
    std::lock_guard hold(mutex_);
    return info_hash_;
}

int32_t bt_task::GetState() const {
    const int32_t state = base_task::GetState();
    if (state != kRunning) return state;
    std::lock_guard hold(mutex_);
    // The engine reports a start that failed on the task's thread (disk
    // allocation, file check), and a data file it cannot store (a name too
    // long for the file system), only here; without it the player would
    // wait for data that never comes.
    if (!handle_) return state;
    const auto failure = engine_->TaskFailure(handle_);
    if (failure == bt_engine::task_failure::none) return state;
    if (!failure_logged_) {
        failure_logged_ = true;
        error_ = failure == bt_engine::task_failure::start ? bt_task_errc::start_failed_on_task_thread
                                                           : bt_task_errc::data_file_not_storable;
        if (log_)
            log_->Write(failure == bt_engine::task_failure::start
                            ? L"init task error<<"
                            : L"store task error, a data file cannot be written<<");
    }
    return kOpenFailed;
}

bool bt_task::IsInit() {
    std::lock_guard hold(mutex_);
    return handle_ && engine_->TaskIsInit(handle_);
}

int32_t bt_task::Read(void* buffer, int32_t length) {
    std::lock_guard hold(mutex_);
    if (!handle_ || !engine_->TaskIsInit(handle_)) return -1;
    int32_t count = 0;
    // The engine reads from its own playback position; 0 only names the
    // place it counts buffered bytes from when the data is missing.
    if (engine_->TaskReadData(handle_, 0, buffer, length, &count) != 0) return -1;
    return count;
}

int64_t bt_task::Seek(int64_t position) {
    std::lock_guard hold(mutex_);
    if (!handle_ || !engine_->TaskIsInit(handle_)) return -1;
    const int64_t total = total_size_.load();
    if (position < 0 || (total != 0 && position > total)) return -1;
    engine_->TaskSetSeqFilePos(handle_, position);
    return position;
}

int64_t bt_task::GetSize() {
    std::lock_guard hold(mutex_);
    if (!handle_ || !engine_->TaskIsInit(handle_)) return -1;
    return total_size_.load();
}

int64_t bt_task::GetDownloadSize() {
    std::lock_guard hold(mutex_);
    if (!handle_ || !engine_->TaskIsInit(handle_)) return 0;
    return engine_->TaskHaveSize(handle_);
}

double bt_task::GetDownloadRate() {
    std::lock_guard hold(mutex_);
    if (!handle_ || !engine_->TaskIsInit(handle_)) return 0.0;
    return static_cast<double>(engine_->TaskDownloadRate(handle_));
}

bool bt_task::GetBufferInfo(int32_t& size, int32_t& buffered) {
    std::lock_guard hold(mutex_);
    if (!handle_ || !engine_->TaskIsInit(handle_)) return false;
    int32_t s = 0, b = 0;
    bool buffering = engine_->TaskVideoBufferInfo(handle_, &s, &b);
    size = s;
    buffered = b;
    return buffering;
}

void bt_task::CloseBufferInfo() {
    std::lock_guard hold(mutex_);
    if (handle_ && engine_->TaskIsInit(handle_)) engine_->TaskCloseVideoBuffer(handle_);
}
