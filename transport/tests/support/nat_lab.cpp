/*
 * Builds and tears down the three-namespace NAT lab by running the ip and nft tools as child
 * processes. The constructor calls setup, which removes leftovers, creates the namespaces and veth
 * links, sets addresses and routes, turns on forwarding in the router and loads the router's
 * nftables rules. The first failing step stops setup and leaves its reason in why_. run_in,
 * spawn_in and exec_in then put code or programs inside a namespace. Spawned programs are recorded
 * so the destructor can stop them before it deletes the namespaces.
 */
#include "support/nat_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/sandbox.h"

extern char** environ;

namespace rdv_test {
namespace {

// Starts argv[0], looked up on PATH, with stdout sent to output_file (or /dev/null) and stderr
// joined to it. Returns -1 when it cannot start; the caller must reap the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output_file) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = output_file.empty() ? "/dev/null" : output_file;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The child's exit code, or -1 when it could not start, could not be waited for or was ended by a
// signal.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, "");
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// The pid taken modulo 100000 keeps the prefix at most eight characters, so interface names such
// as the prefix plus "o" stay within the kernel's 15-character limit.
nat_lab::nat_lab(const rules& router) : prefix_("rdv" + std::to_string(::getpid() % 100000)) { ok_ = setup(router); }

nat_lab::~nat_lab() {
    // SIGTERM first, then up to 100 checks 20 ms apart (about two seconds), and only then SIGKILL
    // and a blocking reap.
    for (pid_t pid : children_) {
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    // Removing a namespace also removes the veth pairs that end in it.
    for (const char* ns : {"c", "r", "i"}) run({"ip", "netns", "del", prefix_ + ns});
}

bool nat_lab::setup(const rules& router) {
    // Creating namespaces, links and nftables rules needs root; without it the lab records why and
    // does nothing else.
    if (::geteuid() != 0) {
        why_ = "network namespaces need root";
        return false;
    }
    const std::string c = prefix_ + "c", r = prefix_ + "r", i = prefix_ + "i";
    // A namespace left by an earlier run of a process with the same id.
    for (const auto& ns : {c, r, i}) run({"ip", "netns", "del", ns});
    // Order matters here: namespaces come before the links placed in them, and addresses before
    // the links come up. The client's default route comes after its address and link, because the
    // gateway must lie on a subnet the client is connected to. The internet side gets two
    // addresses on one link.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", c},
        {"ip", "netns", "add", r},
        {"ip", "netns", "add", i},
        {"ip", "-n", c, "link", "set", "lo", "up"},
        {"ip", "-n", r, "link", "set", "lo", "up"},
        {"ip", "-n", i, "link", "set", "lo", "up"},
        {"ip", "link", "add", prefix_ + "c", "netns", c, "type", "veth", "peer", "name", inside_if(), "netns", r},
        {"ip", "link", "add", outside_if(), "netns", r, "type", "veth", "peer", "name", prefix_ + "w", "netns", i},
        {"ip", "-n", c, "addr", "add", std::string(kClientIp) + "/24", "dev", prefix_ + "c"},
        {"ip", "-n", c, "link", "set", prefix_ + "c", "up"},
        {"ip", "-n", c, "route", "add", "default", "via", kRouterInside},
        {"ip", "-n", r, "addr", "add", std::string(kRouterInside) + "/24", "dev", inside_if()},
        {"ip", "-n", r, "link", "set", inside_if(), "up"},
        {"ip", "-n", r, "addr", "add", std::string(kRouterOutside) + "/24", "dev", outside_if()},
        {"ip", "-n", r, "link", "set", outside_if(), "up"},
        {"ip", "-n", i, "addr", "add", std::string(kInternetIp1) + "/24", "dev", prefix_ + "w"},
        {"ip", "-n", i, "addr", "add", std::string(kInternetIp2) + "/24", "dev", prefix_ + "w"},
        {"ip", "-n", i, "link", "set", prefix_ + "w", "up"},
        {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    // Each step must exit with 0. The reason quotes the first four words of the failing command,
    // e.g. "ip -n rdv123c addr".
    for (const auto& step : steps) {
        if (run(step) != 0) {
            why_ = "cannot build the namespaces (" + step[0] + " " + step[1] + " " + step[2] + " " + step[3] + ")";
            return false;
        }
    }
    // The filter and nat tables carry the chains a UPnP gateway fills in
    // (its nat chains in the table named by upnp_nat_table_name).
    const std::string ruleset = replace_all(
        "table inet filter {\n"
        "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
        "  chain miniupnpd { }\n"
        "  chain input { type filter hook input priority 0; policy accept; IN }\n"
        "}\n"
        "table inet nat {\n"
        "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
        "    jump prerouting_miniupnpd; PRE }\n"
        "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
        "    jump postrouting_miniupnpd; POST }\n"
        "  chain prerouting_miniupnpd { }\n"
        "  chain postrouting_miniupnpd { }\n"
        "}\n",
        "OUT", outside_if());
    // The rules go through a file of the lab's own, gone with it.
    const kavo_test::sandbox box("nft", kavo_test::sandbox::registry::shared);
    const std::string file = box / "router.nft";
    {
        std::ofstream out(file);
        // IN is filled before OUT, so the last pass turns any OUT placeholder in the router's own
        // rules into the outside interface name.
        out << replace_all(
            replace_all(replace_all(replace_all(ruleset, "PRE", router.prerouting), "POST", router.postrouting), "IN",
                        router.input),
            "OUT", outside_if());
    }
    // The file is loaded inside the router namespace, so the tables exist only there.
    const int rc = run({"ip", "netns", "exec", r, "nft", "-f", file});
    if (rc != 0) {
        why_ = "nft refused the router's rules";
        return false;
    }
    return true;
}

// Each triple lists postrouting, prerouting, then input, in the order of the rules fields.
nat_lab::rules nat_lab::masquerade() { return {"oifname \"OUT\" masquerade;", "", ""}; }
nat_lab::rules nat_lab::masquerade_firewalled() {
    return {"oifname \"OUT\" masquerade;", "", "iifname \"OUT\" ct state new drop;"};
}
nat_lab::rules nat_lab::random_fully() { return {"oifname \"OUT\" masquerade fully-random;", "", ""}; }
nat_lab::rules nat_lab::full_cone() {
    // SNAT pins the client to the router's outside address. DNAT sends any UDP datagram for ports
    // 1024-65535 of that address to the client on the same port, whoever sent it.
    return {std::string("oifname \"OUT\" ip saddr ") + kClientIp + " snat ip to " + kRouterOutside + ";",
            std::string("iifname \"OUT\" ip daddr ") + kRouterOutside + " udp dport 1024-65535 dnat ip to " +
                kClientIp + ";",
            ""};
}

bool nat_lab::run_in(const std::string& ns, const std::function<void()>& fn) {
    // Only the first letter of ns counts, so "client" and "c" both pick the client namespace; ip
    // netns add created the file under /run/netns.
    const std::string path = "/run/netns/" + prefix_ + ns.substr(0, 1);
    bool entered = false;
    // setns changes only the calling thread's network namespace, so a fresh thread enters it and
    // the caller's namespace stays as it was.
    std::thread t([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        // fn runs only when the switch worked, and the result reports whether it ran.
        if (entered) fn();
    });
    t.join();
    return entered;
}

pid_t nat_lab::spawn_in(const std::string& ns, const std::vector<std::string>& argv, const std::string& output_file) {
    // ip netns exec makes the switch for the child, and the pid is kept for the destructor.
    std::vector<std::string> full = {"ip", "netns", "exec", prefix_ + ns.substr(0, 1)};
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = spawn(full, output_file);
    if (pid > 0) children_.push_back(pid);
    return pid;
}

// Returns the exit code of ip netns exec, or -1 as from run.
int nat_lab::exec_in(const std::string& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", prefix_ + ns.substr(0, 1)};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
}

}  // namespace rdv_test
