/*
 * Provides the play-server test helpers: a blocking TCP client, a way to run a child program as
 * user 65534 through setpriv, log reading, and control of a quorra child process. The client keeps
 * a single socket in fd_, and every receive bounds its wait with a timeout. quorra_process copies
 * the installed programs with prepare, then starts them with Launch, then waits with WaitReady or
 * WaitExit. Kill and the destructor end any process still recorded in pid_.
 */
#include "support/play_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/ipc/named_object.h"
#include "service/listen_thread.h"

extern char** environ;

namespace play_test {

std::string request(int32_t fun, std::string_view id, std::string_view payload, int32_t value, int64_t pos) {
    return play_request(fun, id, payload, value, pos);
}

// Appends one NUL byte, so "ab" becomes the three bytes 'a', 'b', '\0'.
std::string text_payload(std::string_view text) { return std::string(text) + '\0'; }

client::~client() { Close(); }

bool client::Connect(uint16_t port, const char* ipv4) {
    // Calling Close first means a second Connect drops the previous socket instead of leaking it.
    Close();
    // SOCK_CLOEXEC keeps this socket out of children started with posix_spawn below.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ipv4, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Close();
        return false;
    }
    return true;
}

bool client::Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return rather than a SIGPIPE that
        // would end the test. A short send is resumed from `done`.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> client::RecvExact(size_t n, int timeout_ms) {
    std::string out(n, '\0');
    size_t got = 0;
    // One deadline covers the whole read. For example, with 10000 ms and 4000 ms already spent on
    // partial data, the next poll waits 6000 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The remaining time is truncated to whole milliseconds, so less than 1 ms left counts as
        // expired.
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return std::nullopt;
        ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        // Zero means the peer closed before n bytes arrived. Bytes already read are dropped with
        // the result.
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

std::optional<PLAY_HEAD> client::RecvHead(int timeout_ms) {
    // Only the fixed-size head is read here. Any payload stays in the socket for RecvExact.
    auto bytes = RecvExact(kPlayHeadSize, timeout_ms);
    if (!bytes) return std::nullopt;
    return PLAY_HEAD::Parse(bytes->data());
}

bool client::ClosedWithoutReply(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives false.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    // An orderly close (0) or an error such as a reset gives true. If a byte arrives instead, it
    // is consumed and the result is false.
    return ::recv(fd_, &c, 1, 0) <= 0;
}

void client::Abort() {
    if (fd_ < 0) return;
    // Linger on with a zero time makes close send a reset and discard unsent data instead of a
    // normal FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
}

void client::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool can_run_as_other_user() {
    // Root is required so that setpriv may switch to another uid. Both programs must be
    // executable.
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

int run_as_other_user(const std::vector<std::string>& argv, int timeout_ms) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // These pointers point into `full`, which outlives the spawn.
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // The child inherits this process's environment. A spawn failure returns -1.
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    // Polls every 20 ms. Past the deadline, the child is killed and then reaped, so no zombie
    // remains.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> refused_client_program(uint16_t port, int connections) {
    // All connections open before any sends, so they are all pending at once. Send errors are
    // ignored because the server may already have closed the connection. A reset counts as no
    // data, and any received data makes the program exit 1.
    const std::string program =
        "import socket, struct, sys\n"
        "head = struct.pack('<iiqdi41s', 0x2007, 0, 0, 0.0, 0, b'id')\n"
        "socks = [socket.create_connection(('127.0.0.1', " +
        std::to_string(port) + "), timeout=20) for _ in range(" + std::to_string(connections) +
        ")]\n"
        "for s in socks:\n"
        "    try:\n"
        "        s.sendall(head)\n"
        "    except OSError:\n"
        "        pass\n"
        "for s in socks:\n"
        "    try:\n"
        "        data = s.recv(100)\n"
        "    except ConnectionResetError:\n"
        "        data = b''\n"
        "    if data:\n"
        "        sys.exit(1)\n"
        "sys.exit(0)\n";
    return {"/usr/bin/python3", "-c", program};
}

std::vector<std::string> log_messages(const std::string& path) {
    // Trailing CR and NUL bytes are stripped, then everything up to and including the first tab.
    // For example, "t0\tstarted\r" becomes "started". A line without a tab is kept whole.
    std::vector<std::string> out;
    std::string all = read_file(path);
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
        auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

std::string random_bytes(size_t n, uint32_t seed) {
    // The same seed always yields the same bytes. Each char keeps the low 8 bits of one generator
    // output.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

std::string quorra_process::install_dir() {
    const char* dir = std::getenv("KAVO_INSTALL_DIR");
    // Unset and empty both give an empty string.
    return dir && *dir ? std::string(dir) : std::string();
}

bool quorra_process::prepare(const std::string& dir) {
    namespace fs = std::filesystem;
    const fs::path from = install_dir();
    std::error_code ec;
    // With no regular file named quorra, nothing is copied.
    if (!fs::is_regular_file(from / "quorra", ec)) return false;
    for (const auto& entry : fs::directory_iterator(from, ec)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file()) continue;
        // Only quorra is kept, plus any regular file whose name contains ".so" anywhere, such as
        // "libx.so.1".
        if (name != "quorra" && name.find(".so") == std::string::npos) continue;
        fs::path to = fs::path(dir) / name;
        // A hard link where the file system allows it, a copy elsewhere.
        if (::link(entry.path().c_str(), to.c_str()) != 0 &&
            !fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec))
            return false;
    }
    return true;
}

bool quorra_process::Launch(const std::string& dir) {
    // `dir` is joined without a separator, so it has to end with '/'.
    std::string path = dir + "quorra";
    char* argv[] = {path.data(), nullptr};
    return ::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) == 0;
}

std::optional<int> quorra_process::WaitExit(int timeout_ms) {
    if (pid_ < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Follows the shell convention for signals, so SIGKILL (9) gives 137. Clearing pid_
            // keeps Kill and the destructor from signalling a reaped pid.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool quorra_process::WaitReady(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Readiness is judged by whether kReadyEventName exists.
        if (kavo::platform::named_object_exists(kReadyEventName)) return true;
        int status = 0;
        // If the process has exited, it is reaped and the wait ends at once instead of running out
        // the timeout.
        if (pid_ >= 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void quorra_process::Kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

quorra_process::~quorra_process() { Kill(); }

}  // namespace play_test
