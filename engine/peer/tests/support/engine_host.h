#pragma once
// Engine hosts as separate processes for the multi-process tests: each its
// own copy of tools/brannock_task with its configuration (bind address),
// registry store and peer id, started with arguments and waited for with a
// deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/task_fixture.h"

extern char** environ;

namespace task_test {

// A free UDP port on `ip` (the kernel's choice).
inline uint16_t free_udp_port(const char* ip)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// One engine host: its own copy of the program (whose folder holds the
// configuration with the bind address), registry store and peer id.
struct host {
    std::string root, ip;
    uint16_t port;
    host(const kavo_test::sandbox& d, const std::string& name, const std::string& address, const std::string& peer_id,
         const std::string& settings = {})
        : root(d.dir() + name + "/"), ip(address), port(free_udp_port(address.c_str()))
    {
        std::filesystem::create_directories(root + "bin/config");
        std::filesystem::copy_file(BRANNOCK_TASK_PATH, root + "bin/brannock_task");
        std::filesystem::permissions(root + "bin/brannock_task", std::filesystem::perms::owner_all);
        write_file(root + "bin/config/Harnfold.ini", "[Vossberg]\nBindIP=" + ip + "\n" + settings);
        write_file(root + "registry/HKEY_LOCAL_MACHINE.reg", "[SOFTWARE\\Harnfold]\n\"WEXID\"=\"" + peer_id + "\"\n");
    }
    // Starts the program with these arguments; its output goes to `out`.
    // `prefix` runs first and execs the program (a shell command taking the
    // program and its arguments as "$@").
    pid_t Run(std::vector<std::string> args, const std::string& out, const std::string& prefix = {}) const
    {
        args.insert(args.begin(), root + "bin/brannock_task");
        args.insert(args.end(), {"--local-port", std::to_string(port)});
        if (!prefix.empty()) args.insert(args.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c", prefix, "sh"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"KAVO_REGISTRY_ROOT=" + root + "registry"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "KAVO_REGISTRY_ROOT=", 19) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
};

// The exit code, or -1 when the deadline passed (the process is killed).
inline int wait_exit(pid_t pid, double seconds, const char* what)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "timed out waiting for " << what;
    return -1;
}

inline void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace task_test
