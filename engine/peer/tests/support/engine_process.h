#pragma once
// Engine hosts as separate processes, without a test framework so that the
// benchmarks start them the same way: each host its own copy of the task
// program with its configuration (bind address and settings), registry
// store and peer id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ports.h"

extern char** environ;

namespace engine_process {

// A free UDP port on `ip` (the kernel's choice).
inline uint16_t free_udp_port(const char* ip) { return kavo_test::free_port(SOCK_DGRAM, ip); }

// Starts args[0] with these arguments and this environment, whose `env`
// entries ("NAME=value") replace the same names; both output streams are
// appended to `out`. -1 when it could not start.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const size_t own = env.size();
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (size_t i = 0; i < own && !replaced; ++i) {
            const size_t name = env[i].find('=') + 1;
            replaced = std::strncmp(*e, env[i].c_str(), name) == 0;
        }
        if (!replaced) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// One engine host in `folder`/`name`/: the program `program` copied to
// bin/, "config/Harnfold.ini" beside it with the bind address and
// `settings` (lines of the engine's section), and its registry store with
// the peer id.
struct host {
    std::string root, ip;
    uint16_t port;
    host(const std::string& folder, const std::string& name, const std::string& address, const std::string& peer_id,
         const std::string& program, const std::string& settings = {})
        : root(folder + name + "/"), ip(address), port(free_udp_port(address.c_str())) {
        namespace fs = std::filesystem;
        fs::create_directories(root + "bin/config");
        fs::create_directories(root + "registry");
        fs::copy_file(program, root + "bin/brannock_task", fs::copy_options::overwrite_existing);
        fs::permissions(root + "bin/brannock_task", fs::perms::owner_all);
        std::ofstream(root + "bin/config/Harnfold.ini") << "[Vossberg]\nBindIP=" << ip << "\n" << settings;
        std::ofstream(root + "registry/HKEY_LOCAL_MACHINE.reg")
            << "[SOFTWARE\\Harnfold]\n\"WEXID\"=\"" << peer_id << "\"\n";
    }
    // "ip:port", as --peer takes it.
    std::string address() const { return ip + ":" + std::to_string(port); }
    // Starts the program with these arguments; its output (both streams) is
    // appended to `out`. `prefix` runs first and execs the program (a shell
    // command taking the program and its arguments as "$@"). -1 when it
    // could not start.
    pid_t Run(std::vector<std::string> args, const std::string& out, const std::string& prefix = {}) const {
        args.insert(args.begin(), root + "bin/brannock_task");
        args.insert(args.end(), {"--local-port", std::to_string(port)});
        if (!prefix.empty()) args.insert(args.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c", prefix, "sh"});
        return spawn(std::move(args), {"KAVO_REGISTRY_ROOT=" + root + "registry"}, out);
    }
};

}  // namespace engine_process
