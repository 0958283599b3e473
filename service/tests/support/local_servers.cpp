/*
 * Runs a test's helper programs as child processes and gives them fixed inputs. child_process
 * spawns a program with its standard output and error appended to a file, and reaps it with
 * waitpid: Running polls it, and Stop sends TERM, then KILL once the grace period ends.
 * wait_for_listener polls loopback TCP connects until a listener answers, the watched process ends
 * or the deadline passes. seed_server and gate_server each build an argument list, start their
 * program through a child_process and then wait for its ports. make_torrent builds a bencoded
 * single-file torrent and its info hash, and the two config functions return fixed ini text.
 */
#include "support/local_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>

#include "foundation/bencode.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "tests/support/ports.h"

extern char** environ;

namespace local_servers {

namespace fs = std::filesystem;

// A second Start on a live object returns false without spawning. posix_spawn does not search
// PATH, so argv[0] must be a path to the program.
bool child_process::Start(const std::vector<std::string>& argv, const std::string& output) {
    if (pid_ >= 0 || argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in order in the child: fd 1 is opened on `output` first, so the later
    // dup2 sends fd 2 to the same appended file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int r = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn may have written pid_ even on failure, so it is reset to keep "pid_ < 0" meaning
    // no child.
    if (r != 0) pid_ = -1;
    return r == 0;
}

bool child_process::Running() {
    if (pid_ < 0) return false;
    int status = 0;
    // Only a return equal to pid_ counts as ended; the child is then reaped, so later calls return
    // false without calling waitpid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// With the default 5000 ms grace and 20 ms sleeps, the child is checked about 250 times before
// KILL. The blocking waitpid after KILL reaps the child, so none is left unreaped.
void child_process::Stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {

// A connect that succeeds means something listens; the socket is closed at once. SOCK_CLOEXEC
// keeps it out of any child spawned meanwhile.
bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = kavo_test::loopback_address(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool wait_for_listener(uint16_t port, child_process* process, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (accepts(port)) return true;
        // Without a process only the deadline ends the wait; with one, an early exit returns false
        // at once instead of after the full deadline.
        if (process && !process->Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so a listener that came up during the final sleep still
    // counts.
    return accepts(port);
}

seed_server::seed_server(std::string dir) : dir_(std::move(dir)) {}

std::string seed_server::program() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

bool seed_server::Start(uint16_t port) {
    // Each failure sets error_ and returns false in one statement through the comma operator.
    if (program().empty()) return error_ = "nginx is not installed", false;
    // The demo network's seed server, so the tests serve seeds the same way.
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    if (!src) return error_ = "KAVO_SOURCE_DIR is not set (scripts/seed-server is looked up there)", false;
    const std::string script = (fs::path(src) / "scripts" / "seed-server").string();
    std::error_code ec;
    for (const char* sub : {"seeds", "logs"}) fs::create_directories(fs::path(dir_) / sub, ec);
    // A port of 0 asks free_port for one; if that also gives 0, Start fails.
    port_ = port ? port : kavo_test::free_port();
    if (port_ == 0) return error_ = "no free port", false;
    const std::string d = fs::absolute(dir_).string();
    if (!process_.Start({script, d, std::to_string(port_)}, d + "/logs/stdout.log"))
        return error_ = "cannot start " + script, false;
    if (!wait_for_listener(port_, &process_))
        return error_ = "nginx did not listen on port " + std::to_string(port_) + " (see " + d + "/logs)", false;
    return true;
}

// Writes seeds/<hex_hash>.torrent under dir_, replacing any earlier file. Returns false when the
// file cannot be opened or written.
bool seed_server::Put(std::string_view hex_hash, std::string_view bytes) {
    std::ofstream out(fs::path(dir_) / "seeds" / (std::string(hex_hash) + ".torrent"), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string seed_server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool gate_server::Start(const std::string& program, const options& o, const std::string& output) {
    std::vector<std::string> argv{program};
    for (uint16_t p : o.ports) argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(p)});
    for (const auto& h : o.resources) argv.insert(argv.end(), {"--resource", h});
    for (const auto& s : o.res_servers) argv.insert(argv.end(), {"--res-server", s});
    for (const auto& t : o.trackers) argv.insert(argv.end(), {"--tracker", t});
    for (const auto& s : o.seed_servers) argv.insert(argv.end(), {"--seed-server", s});
    if (o.status) argv.insert(argv.end(), {"--status", std::to_string(o.status)});
    if (o.garbage) argv.push_back("--garbage");
    // Checked only after argv is built; with no ports nothing is spawned. A status of 0 leaves out
    // --status.
    if (o.ports.empty()) return error_ = "no port to listen on", false;
    if (!process_.Start(argv, output)) return error_ = "cannot start " + program, false;
    // Ports are waited on one at a time, each with the default 30000 ms deadline.
    for (uint16_t p : o.ports)
        if (!wait_for_listener(p, &process_))
            return error_ = "kavo_gate did not listen on port " + std::to_string(p) + " (see " + output + ")", false;
    return true;
}

torrent make_torrent(const std::string& name, std::string data, int32_t piece_length) {
    torrent t;
    t.data = std::move(data);
    const auto bytes_of = [](std::string_view s) {
        return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    std::string pieces;
    const std::string_view all(t.data);
    // Each slice of piece_length bytes gets a 20-byte SHA-1, and the last slice may be shorter.
    // For example, 100000 bytes at 32768 gives slices of 32768, 32768, 32768 and 1696, so 80 bytes
    // of pieces. Empty data gives no pieces.
    for (size_t at = 0; at < all.size(); at += static_cast<size_t>(piece_length)) {
        const auto d = sha1_of(bytes_of(all.substr(at, static_cast<size_t>(piece_length))));
        pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    auto info = std::make_unique<CAtomDicti>();
    info->Put("length", std::make_unique<CAtomLong>(static_cast<int64_t>(all.size())));
    info->Put("name", std::make_unique<CAtomString>(name));
    info->Put("piece length", std::make_unique<CAtomLong>(piece_length));
    info->Put("pieces", std::make_unique<CAtomString>(pieces));
    // Encoded before info is moved into root; the info hash is the SHA-1 of this encoding.
    const std::string info_text = bencode_encode(*info);
    CAtomDicti root;
    root.Put("announce", std::make_unique<CAtomString>("http://127.0.0.1:1/announce"));
    root.Put("info", std::move(info));
    t.bytes = bencode_encode(root);
    t.hex_hash = hash_to_hex(sha1_of(bytes_of(info_text)).data());
    return t;
}

std::string service_config() { return "[remote]\ngate_host=127.0.0.1\n"; }

std::string engine_config() { return "[Vossberg]\nBindIP=127.0.0.1\n"; }

}  // namespace local_servers
