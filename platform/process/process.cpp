/*
 * Starts programs with posix_spawn and finds running ones by scanning /proc. spawn_process builds
 * the child's environment from the caller's environ, leaving out each variable that `env_set`
 * names and appending `env_set` after it. The child gets a new session and an empty signal mask,
 * and a detached thread waits on it so it is reaped without the caller. find_processes reads each
 * numeric /proc entry's exe link, drops a " (deleted)" suffix and compares base names upper-cased
 * on both sides.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <memory>
#include <thread>

extern char** environ;

namespace kavo::platform {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string base_name(std::string_view path) {
    auto slash = path.rfind('/');
    // Text after the last '/', or the whole path when there is none: "/usr/bin/app" gives "app".
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

pid_t spawn_process(const std::string& path, const std::vector<std::string>& args) {
    return spawn_process(path, args, {});
}

pid_t spawn_process(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env_set) {
    // envp points into these owned copies, so they must outlive the posix_spawn call below.
    std::vector<std::string> env_copies(env_set);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& s : env_set)
            replaced =
                replaced || (s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=');
        if (!replaced) envp.push_back(*e);
    }
    for (auto& s : env_copies) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<char*> argv;
    std::string arg0 = path;
    argv.push_back(arg0.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A new session so the child outlives a terminal or test harness group.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With SETSIGMASK and an empty set, the child starts with no signal blocked, whatever mask the
    // calling thread has.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    // rc is an error number, not errno; the path is not searched in PATH.
    int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    // The waiter discards the exit status; a caller's own waitpid on this pid would race it.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

std::vector<pid_t> find_processes(std::string_view exe_name) {
    std::vector<pid_t> out;
    const std::string want = upper(exe_name);
    struct dir_closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> dir(::opendir("/proc"));
    if (!dir) return out;
    while (dirent* e = ::readdir(dir.get())) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only all-digit, positive entry names are processes; "self" and the like are skipped.
        if (!end || *end != '\0' || pid <= 0) continue;
        char link[PATH_MAX];
        std::string exe = "/proc/" + std::string(e->d_name) + "/exe";
        // readlink adds no terminator, so n is the length; a link that cannot be read, such as
        // another user's process, is skipped.
        ssize_t n = ::readlink(exe.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        std::string_view target(link, static_cast<size_t>(n));
        // An executable replaced on disk while running reads "name (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        if (target.size() > deleted.size() && target.substr(target.size() - deleted.size()) == deleted)
            target.remove_suffix(deleted.size());
        if (upper(base_name(target)) == want) out.push_back(static_cast<pid_t>(pid));
    }
    return out;
}

bool process_running(std::string_view exe_name) { return !find_processes(exe_name).empty(); }

bool kill_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

bool terminate_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

}  // namespace kavo::platform
