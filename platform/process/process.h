#pragma once
// Processes: started with posix_spawn from an argument vector (never a
// shell line), reaped in the background so no zombie is left, found by the
// base name of their executable as the Windows process list would show it.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform {

// Starts `path` with `args` (argv[1..]); returns the pid, or -1.
// The child is reaped by a background waiter.
pid_t spawn_process(const std::string& path, const std::vector<std::string>& args);
// The same, with the caller's environment changed by `env_set`
// ("NAME=value" each, replacing a variable of that name).
pid_t spawn_process(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env_set);

// Pids of processes whose executable's base name equals `exe_name`,
// compared upper-cased. The calling process is included when it matches.
std::vector<pid_t> find_processes(std::string_view exe_name);

// True when at least one such process runs.
bool process_running(std::string_view exe_name);

// Ends the process at once.
bool kill_process(pid_t pid);
// Asks the process to end (SIGTERM); it may take its time, or refuse.
bool terminate_process(pid_t pid);

}  // namespace kavo::platform
