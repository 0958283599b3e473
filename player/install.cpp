#include "player/install.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/file.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/registry/store.h"
#include "service/service_client.h"

extern char** environ;

namespace morvid {

namespace reg = kavo::platform::registry;

namespace {

std::string fs(const std::wstring& w) { return kavo::platform::fs_name(w); }

std::wstring with_slash(std::wstring s) {
    if (s.empty() || s.back() != L'/') s += L'/';
    return s;
}

bool regular_file_not_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void DeleteTree(const std::wstring& folder, bool remove_root) {
    std::wstring root = folder;
    trim_wide(root);
    if (root.empty()) return;
    root = with_slash(root);
    const std::string base = fs(root);
    // Breadth-first, as the listing goes: files first, then folders deepest first.
    std::vector<std::string> files, dirs;
    std::deque<std::string> pending{base};
    while (!pending.empty()) {
        const std::string dir = pending.front();
        pending.pop_front();
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) {
            ::close(fd);
            continue;
        }
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = dir + e->d_name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                dirs.push_back(path + "/");
                pending.push_back(path + "/");
            } else {
                files.push_back(path);  // a link is removed as what it is
            }
        }
        ::closedir(d);
    }
    for (const auto& f : files) ::unlink(f.c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
    if (remove_root) {
        struct stat st {};
        std::string r = base.substr(0, base.size() - 1);
        if (::lstat(r.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(r.c_str());
        else
            ::rmdir(r.c_str());
    }
}

std::vector<int> ProcessesIn(const std::wstring& folder, const std::wstring& exe_name) {
    const std::vector<pid_t> found = kavo::local_service::OurProcessesIn(folder, exe_name);
    return std::vector<int>(found.begin(), found.end());
}

int KillProcessesIn(const std::wstring& folder, const std::wstring& exe_name) {
    int killed = 0;
    for (int pid : ProcessesIn(folder, exe_name))
        if (kavo::platform::kill_process(pid)) ++killed;
    return killed;
}

void InstallPlugin(const std::wstring& app_dir) {
    const std::wstring dir = with_slash(app_dir);
    // The older programs of this maker lived in "kestane" beside the install.
    std::wstring parent = dir.substr(0, dir.size() - 1);
    parent = path_dir(parent);
    const std::wstring old_dir = parent + L"kestane/";
    const bool theirs = !parent.empty() && regular_file_not_link(fs(old_dir + L"kestane"));
    KillProcessesIn(dir, L"kestane");
    KillProcessesIn(dir, L"calvoro");
    if (theirs) {
        KillProcessesIn(old_dir, L"kestane");
        KillProcessesIn(old_dir, L"calvoro");
        DeleteTree(old_dir, true);
    }

    const std::wstring key = std::wstring(kPluginKeyBase) + kPluginId;
    reg::value path{L"Path", reg::value_type::string, dir + L"libnpmorvid.so", 0, {}};
    reg::value version{L"Version", reg::value_type::string, kPluginVersion, 0, {}};
    (void)reg::set_value(reg::hive::local_machine, key, path);
    (void)reg::set_value(reg::hive::local_machine, key, version);
    (void)reg::create_key(reg::hive::local_machine, key + L"\\MimeTypes\\" + kPluginMimeType);

    if (void* lib = ::dlopen(fs(dir + L"libbrannock.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {
        using add_app = void (*)(const wchar_t*, const wchar_t*);
        if (auto fn = reinterpret_cast<add_app>(::dlsym(lib, "BT_Context_FirewallAddApp")))
            fn(L"kavo", (dir + L"morvider").c_str());
        ::dlclose(lib);
    }
}

const std::vector<std::wstring>& InstalledEntries() {
    // The programs and libraries, the tools installed beside them, and
    // the folders of the skin, the texts and the browser's pages.
    static const std::vector<std::wstring> entries = {
        L"morvid",         L"quorra",
        L"update",         L"kavo_regsvr",
        L"kavo_play",      L"libbrannock.so",
        L"libfenwrit.so",  L"libpalvane.so",
        L"libscellig.so",  L"libnpmorvid.so",
        L"liborrisk.so",   L"libkavo_ui.so",
        L"brannock_task",  L"fenwrit_server",
        L"kavo_gate",      L"kavo_maketorrent",
        L"kavo_webseed",   L"ui_gallery",
        L"update_key.pub", L"skin",
        L"language",       L"libkavo_webview.so",
        L"kavo_browser",   L"kavo_nphost",
        L"pages",
    };
    return entries;
}

uninstall_report Uninstall(const std::wstring& app_dir) {
    namespace ls = kavo::local_service;
    const std::wstring dir = with_slash(app_dir);
    uninstall_report report;
    // This install's service is ended (not asked: another install's would
    // hear the stop event too); it lets go of its files as it ends and is
    // given up to 2000 ms, the deletion going on as soon as it is gone.
    report.service = ls::StopAndWait(ls::ProgramIn(dir, ls::kServiceName), kUninstallWait, ls::stop_mode::end_at_once);
    for (const auto& name : InstalledEntries()) {
        const std::string path = fs(dir + name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            DeleteTree(dir + name, true);
        else
            ::unlink(path.c_str());
    }
    // This install's other players are asked (SIGTERM: each quits as from
    // its tray) and ended when they do not within the bound.
    report.players = ls::StopAndWait(ls::ProgramIn(dir, L"morvid"), kUninstallWait, ls::stop_mode::signal_first);
    // Our plug-in key only, and only while it still names this install.
    const std::wstring key = std::wstring(kPluginKeyBase) + kPluginId;
    auto path = reg::get_value(reg::hive::local_machine, key, L"Path");
    if (path && path->text == dir + L"libnpmorvid.so") reg::delete_key(reg::hive::local_machine, key);
    ::rmdir(fs(dir).c_str());  // only when nothing of the user's is left
    return report;
}

bool RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

void RegisterPlayerControl(const std::wstring& app_dir) {
    const std::wstring dir = with_slash(app_dir);
    const std::string library = fs(dir + L"libnpmorvid.so");
    // An install that was moved or copied still names the library where it
    // was registered: then this one registers its own.
    const auto server =
        reg::get_value(reg::hive::classes_root, std::wstring(kPlayerControlKey) + L"\\InprocServer32", L"");
    std::error_code ec;
    if (server && server->type == reg::value_type::string && std::filesystem::equivalent(fs(server->text), library, ec))
        return;
    RunHiddenAndWait(fs(dir + L"kavo_regsvr"), {"/s", library});
}

}  // namespace morvid
