#include "service/task_manager.h"

#include <algorithm>
#include <atomic>

#include "foundation/file.h"
#include "foundation/mini_inifile.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "service/file_task.h"

namespace {

std::atomic<uint64_t> g_next_client{1};
// How many replaced tasks are remembered for their clients: a client finds
// its answer at its next request, long before this many plays follow.
constexpr size_t kReplacedKept = 64;

}  // namespace

play_client::play_client() : number(g_next_client.fetch_add(1)) {}

task_manager::task_manager(mini_log* log) : task_manager(log, options{}) {}

task_manager::task_manager(mini_log* log, options opts)
    : log_(log),
      remote_tasks_(std::move(opts.remote_tasks)),
      backend_(std::move(opts.backend)),
      engine_(std::move(opts.engine)) {
    program_dir_ = opts.program_dir.empty() ? path_dir(get_module_path()) : normalize_dir(opts.program_dir);
    // No drive letters here: the default download folder sits beside the
    // program until a client names one.
    cache_dir_ = program_dir_ + L"P2PCache/";
    StartEngine();
}

task_manager::~task_manager() {
    backend_.reset();
    CloseAll();
    if (engine_) {
        // A context that was made is ended, also when its thread never ran.
        if (context_made_) engine_->ContextUnInit();
        // The transport was started whatever UseNat said, so it is ended
        // whatever it says too; left running it would outlive the engine.
        if (nat_started_) engine_->ContextUnInitNat();
    }
    if (log_) log_->Write(L"end<<");
}

void task_manager::StartEngine() {
    const std::wstring ini_path = program_dir_ + L"config/Harnfold.ini";
    std::wstring server;
    int nat_port = 7001;
    {
        mini_inifile ini(ini_path);
        server = ini.GetString(L"Nat", L"NatServer", L"");
        if (log_) log_->Write(L"nat server: %ls", server.c_str());
        nat_port = ini.GetInt(L"Nat", L"NatPort", 7001);
        int port = ini.GetInt(L"Nat", L"LocalPort", 8875);
        local_port_ = static_cast<uint16_t>(port);
        use_nat_ = ini.GetInt(L"Nat", L"UseNat", 0) != 0;
        // The engine takes web seeds of a scheme other than "http" only
        // when its configuration names that scheme, and it names "HTTP"
        // unless told otherwise: every resource server the torrent tasks
        // hand it ("qvtp://") would be refused. A configuration that says
        // nothing gets the one the tasks use; one that names a scheme keeps
        // it.
        if (engine_ && ini.GetString(L"Vossberg", L"Scheme", L"").empty()) {
            if (!ini.WriteString(L"Vossberg", L"Scheme", L"QVTP") && log_)
                log_->Write(L"write scheme to %ls error, resource servers cannot seed<<", ini_path.c_str());
        }
    }
    if (engine_) {
        if (engine_->ContextInit(ini_path)) {
            context_made_ = true;
            engine_->ContextSetLogFile(program_dir_ + L"log/context.log");
            engine_ok_ = engine_->ContextRun();
        }
        if (!engine_ok_ && log_) log_->Write(L"engine start failed, resources cannot play<<");
        nat_started_ = true;
        if (!engine_->ContextInitNat(to_ansi(server), nat_port, local_port_) && log_)
            log_->Write(L"nat start failed, peers cannot connect<<");
    }
    if (log_) log_->Write(L"end init nat");
}

void task_manager::Retire(const std::wstring& id, base_task& task) {
    // What the task fetched stays in its row: a download another player
    // (the plug-in) ran to its end is listed complete afterwards, not at
    // the figure the list last happened to ask for.
    if (backend_) {
        const int64_t bytes = task.GetDownloadSize();
        if (bytes > 0) backend_->SetDownSize(id, bytes);
    }
    task.Stop();
}

template <class R, class Fn>
R task_manager::WithTask(const std::wstring& id, R absent, Fn fn) {
    mini_lock hold(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return absent;
    return fn(*it->second.task);
}

void task_manager::Attach(const std::wstring& id, task_entry& entry, play_client& client) {
    if (client.id != id || client.serial != entry.serial) {
        client.id = id;
        client.serial = entry.serial;
        client.position = std::max<int64_t>(entry.position, 0);
    }
    entry.users.insert(client.number);
}

bool task_manager::MoveTo(task_entry& entry, play_client& client) {
    if (entry.position == client.position) return true;
    const int64_t at = entry.task->Seek(client.position);
    // A position past a file's end lands on its end, as a seek would.
    entry.position = at;
    if (at < 0) return false;
    client.position = at;
    return true;
}

int32_t task_manager::Play(const std::wstring& address, const std::wstring& id, play_client* client) {
    mini_lock hold(lock_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->first == id) {
            ++it;
            continue;
        }
        if (log_) log_->Write(L"play %ls replaces %ls", id.c_str(), it->first.c_str());
        replaced_.push_back(it->second.serial);
        if (replaced_.size() > kReplacedKept) replaced_.pop_front();
        Retire(it->first, *it->second.task);
        it = tasks_.erase(it);
    }
    if (auto it = tasks_.find(id); it != tasks_.end()) {
        if (client) {
            Attach(id, it->second, *client);
            client->position = 0;
        }
        return 0;
    }

    std::unique_ptr<base_task> task;
    if (file_exists(address))
        task = std::make_unique<file_task>(log_, this);
    else if (remote_tasks_)
        task = remote_tasks_(log_, this);
    if (!task) return -1;
    task->SetId(id);
    base_task* started = task.get();
    task_entry& entry = tasks_[id];
    entry.task = std::move(task);
    entry.serial = next_serial_++;
    entry.position = 0;
    if (client) Attach(id, entry, *client);
    return started->Start(address);
}

int32_t task_manager::StopTask(const std::wstring& id, play_client* client) {
    mini_lock hold(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return -1;
    if (client) {
        std::set<uint64_t>& users = it->second.users;
        users.erase(client->number);
        if (!users.empty()) {
            if (log_)
                log_->Write(L"stop_task %ls kept for %d other clients", id.c_str(), static_cast<int>(users.size()));
            return 0;
        }
    }
    Retire(id, *it->second.task);
    tasks_.erase(it);
    if (log_) log_->Write(L"stop_task %ls, %d", id.c_str(), static_cast<int>(tasks_.size()));
    return 0;
}

void task_manager::CloseAll() {
    mini_lock hold(lock_);
    for (auto& [id, entry] : tasks_) {
        Retire(id, *entry.task);
        entry.task.reset();
    }
    tasks_.clear();
}

void task_manager::ClientGone(const play_client& client) {
    mini_lock hold(lock_);
    for (auto& [id, entry] : tasks_) entry.users.erase(client.number);
}

size_t task_manager::task_count() {
    mini_lock hold(lock_);
    return tasks_.size();
}

int64_t task_manager::GetSize(const std::wstring& id) {
    return WithTask<int64_t>(id, -1, [](base_task& t) { return t.GetSize(); });
}

int32_t task_manager::Read(const std::wstring& id, void* buffer, int32_t length, play_client* client) {
    mini_lock hold(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return -1;
    task_entry& entry = it->second;
    if (client) {
        Attach(id, entry, *client);
        if (!MoveTo(entry, *client)) return -1;
    }
    const int32_t n = entry.task->Read(buffer, length);
    if (n > 0 && entry.position >= 0) entry.position += n;
    if (client && n > 0) client->position = entry.position;
    return n;
}

std::optional<file_span> task_manager::ReadSpan(const std::wstring& id, int32_t length, play_client* client) {
    mini_lock hold(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    task_entry& entry = it->second;
    if (client) {
        Attach(id, entry, *client);
        if (!MoveTo(entry, *client)) return std::nullopt;
    }
    std::optional<file_span> span = entry.task->ReadSpan(length);
    if (span) {
        entry.position = span->offset + span->length;
        if (client) client->position = entry.position;
    }
    return span;
}

int64_t task_manager::Seek(const std::wstring& id, int64_t position, play_client* client) {
    mini_lock hold(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return -1;
    task_entry& entry = it->second;
    if (client) Attach(id, entry, *client);
    const int64_t at = entry.task->Seek(position);
    // A refused seek leaves the task where it stood.
    if (at >= 0) {
        entry.position = at;
        if (client) client->position = at;
    }
    return at;
}

int32_t task_manager::GetType(const std::wstring& id) {
    return WithTask<int32_t>(id, -1, [](base_task& t) { return t.type(); });
}

bool task_manager::IsInit(const std::wstring& id) {
    return WithTask<bool>(id, false, [](base_task& t) { return t.IsInit(); });
}

int64_t task_manager::GetDownloadSize(const std::wstring& id) {
    return WithTask<int64_t>(id, 0, [](base_task& t) { return t.GetDownloadSize(); });
}

double task_manager::GetDownloadRate(const std::wstring& id) {
    return WithTask<double>(id, 0.0, [](base_task& t) { return t.GetDownloadRate(); });
}

bool task_manager::GetBufferInfo(const std::wstring& id, int32_t& size, int32_t& buffered) {
    return WithTask<bool>(id, true, [&](base_task& t) { return t.GetBufferInfo(size, buffered); });
}

void task_manager::CloseBufferInfo(const std::wstring& id) {
    WithTask<int>(id, 0, [](base_task& t) {
        t.CloseBufferInfo();
        return 0;
    });
}

int32_t task_manager::GetPlayState(const std::wstring& id, const play_client* client) {
    mini_lock hold(lock_);
    auto it = tasks_.find(id);
    if (it != tasks_.end()) return it->second.task->GetState();
    if (client && client->id == id && std::find(replaced_.begin(), replaced_.end(), client->serial) != replaced_.end())
        return kPlayStateReplaced;
    return 0;
}

void task_manager::SetCachePath(const std::wstring& dir) {
    // An empty text names no folder: the plug-in sends its setting as it
    // is, empty until the user chooses one, and every torrent would then
    // fail to make its download folder.
    if (dir.empty()) return;
    std::lock_guard hold(cache_mutex_);
    cache_dir_ = dir;
}

std::wstring task_manager::GetCachePath() const {
    std::lock_guard hold(cache_mutex_);
    return cache_dir_;
}

std::string task_manager::GetAdInfo() { return backend_ ? backend_->GetAdInfo() : std::string(); }

std::string task_manager::GetResList() {
    if (!backend_) return {};
    {
        // The rows of the tasks that run carry what they have now.
        mini_lock hold(lock_);
        for (auto& [id, entry] : tasks_) {
            const int64_t bytes = entry.task->GetDownloadSize();
            if (bytes > 0) backend_->SetDownSize(id, bytes);
        }
    }
    return backend_->GetResList();
}

void task_manager::DeleteRes(std::wstring_view id) {
    if (backend_) backend_->DeleteRes(id);
}
