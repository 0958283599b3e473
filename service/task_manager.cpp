#include "service/task_manager.h"

#include "foundation/file.h"
#include "foundation/mini_inifile.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "service/file_task.h"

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
    return fn(*it->second);
}

int32_t task_manager::Play(const std::wstring& address, const std::wstring& id) {
    mini_lock hold(lock_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->first == id) {
            ++it;
            continue;
        }
        Retire(it->first, *it->second);
        it = tasks_.erase(it);
    }
    if (tasks_.count(id) != 0) return 0;

    std::unique_ptr<base_task> task;
    if (file_exists(address))
        task = std::make_unique<file_task>(log_, this);
    else if (remote_tasks_)
        task = remote_tasks_(log_, this);
    if (!task) return -1;
    task->SetId(id);
    base_task* started = task.get();
    tasks_.emplace(id, std::move(task));
    return started->Start(address);
}

int32_t task_manager::StopTask(const std::wstring& id) {
    mini_lock hold(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return -1;
    Retire(id, *it->second);
    tasks_.erase(it);
    if (log_) log_->Write(L"stop_task %ls, %d", id.c_str(), static_cast<int>(tasks_.size()));
    return 0;
}

void task_manager::CloseAll() {
    mini_lock hold(lock_);
    for (auto& [id, task] : tasks_) {
        Retire(id, *task);
        task.reset();
    }
    tasks_.clear();
}

size_t task_manager::task_count() {
    mini_lock hold(lock_);
    return tasks_.size();
}

int64_t task_manager::GetSize(const std::wstring& id) {
    return WithTask<int64_t>(id, -1, [](base_task& t) { return t.GetSize(); });
}

int32_t task_manager::Read(const std::wstring& id, void* buffer, int32_t length) {
    return WithTask<int32_t>(id, -1, [&](base_task& t) { return t.Read(buffer, length); });
}

std::optional<file_span> task_manager::ReadSpan(const std::wstring& id, int32_t length) {
    return WithTask<std::optional<file_span>>(id, std::nullopt, [&](base_task& t) { return t.ReadSpan(length); });
}

int64_t task_manager::Seek(const std::wstring& id, int64_t position) {
    return WithTask<int64_t>(id, -1, [&](base_task& t) { return t.Seek(position); });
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

int32_t task_manager::GetPlayState(const std::wstring& id) {
    return WithTask<int32_t>(id, 0, [](base_task& t) { return t.GetState(); });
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
        for (auto& [id, task] : tasks_) {
            const int64_t bytes = task->GetDownloadSize();
            if (bytes > 0) backend_->SetDownSize(id, bytes);
        }
    }
    return backend_->GetResList();
}

void task_manager::DeleteRes(std::wstring_view id) {
    if (backend_) backend_->DeleteRes(id);
}
