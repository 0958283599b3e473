// kavo_webseed: a web-seed server for tests and the demo network. It serves
// the files of one folder to the engine's web seeds, which send ranged GET
// requests wrapped in the "video" frame (plain HTTP requests are answered
// too). Each answer is "206 Partial Content" with Content-Length and
// Content-Range; connections stay open for the next request.
//
//   kavo_webseed --root DIR [--bind 127.0.0.1] [--port 0]
//                [--stall-after BYTES] [--reset-after BYTES] [--rate BYTES_PER_S]
//                [--max-seconds N] [--seeds DIR]
//
// A request path names a file below the root ("/movie.mp4/" serves
// movie.mp4). A path of "|"-separated fields ("/part|hash|v", as resource
// addresses give) serves the file named by its second field, or, when the
// root holds exactly one file, that file. The last three options misbehave
// on purpose, per connection: stop sending (and hold the connection) or
// close it after so many body bytes, or send no faster than the rate.
// A request whose query is "seed=1" asks for the resource's torrent, as a
// resource server is asked when no seed server had it: with --seeds it is
// answered with DIR/<hash>.torrent (the path's second field) whole, or 404;
// without --seeds always 404, never with the data file.
// Nothing outside the root is served: every file is opened beneath it
// (absolute names, "..", and links leading out are refused).
// A connection has --idle-seconds (default 60) for the first byte of a
// request and --head-seconds (default 10) from there for the whole head;
// at most 64 connections from one address are served at once.
// Prints "listening on PORT" once it accepts, and ends by itself after
// --max-seconds (default 3600).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/text.h"

namespace fs = std::filesystem;

namespace {

struct options {
    std::string root;
    std::string bind = "127.0.0.1";
    int port = 0;
    int64_t stall_after = -1;
    int64_t reset_after = -1;
    int64_t rate = 0;
    int max_seconds = 3600;
    std::string seeds;
    int idle_seconds = 60;
    int head_seconds = 10;
};

constexpr int kMaxPerAddress = 64;

options g_opt;
std::atomic<bool> g_running{true};
std::atomic<int> g_active{0};
std::mutex g_sources_lock;
std::map<uint32_t, int> g_sources;  // connections served per address

std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

int g_root_fd = -1;

struct fd_holder {
    int fd = -1;
    explicit fd_holder(int f = -1) : fd(f) {}
    fd_holder(fd_holder&& o) noexcept : fd(o.fd) { o.fd = -1; }
    fd_holder& operator=(fd_holder&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~fd_holder() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a regular file named relative to the root, never outside it: the
// kernel resolves the name beneath the root (absolute names, "..", and
// links out fail). Where it cannot, absolute names, ".." parts and links
// are refused here.
fd_holder open_beneath(const std::string& name) {
    if (name.empty()) return fd_holder{};
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, g_root_fd, name.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
        if (name.front() == '/' || ("/" + name + "/").find("/../") != std::string::npos) return fd_holder{};
        fd = ::openat(g_root_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    fd_holder f(fd);
    struct stat st {};
    if (f.fd >= 0 && (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))) return fd_holder{};
    return f;
}

// The file a request path names, open, or none.
fd_holder resolve(const std::string& raw_path) {
    std::string p = percent_decode(raw_path);
    const size_t q = p.find('?');
    if (q != std::string::npos) p.resize(q);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.find('|') != std::string::npos) {
        const size_t a = p.find('|');
        const size_t b = p.find('|', a + 1);
        const std::string field = p.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (fd_holder f = open_beneath(field); f.fd >= 0) return f;
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(g_opt.root))
            if (e.is_regular_file()) files.push_back(e.path().filename().native());
        return files.size() == 1 ? open_beneath(files[0]) : fd_holder{};
    }
    return open_beneath(p);
}

bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        data += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The answer to a torrent request ("?seed=1"); false when the send failed.
bool send_torrent(int fd, const std::string& proto, const std::string& raw_path) {
    std::string p = percent_decode(raw_path);
    p.resize(p.find('?'));
    const size_t a = p.find('|');
    const size_t b = a == std::string::npos ? a : p.find('|', a + 1);
    std::string body;
    bool found = false;
    // Only a 40-digit hex hash names a file: nothing from the request may
    // reach outside the seeds folder.
    const std::string hash = b != std::string::npos && b - a == 41 ? p.substr(a + 1, 40) : std::string();
    const bool hex = !hash.empty() && hash.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!g_opt.seeds.empty() && hex) {
        const fs::path torrent = fs::path(g_opt.seeds) / (hash + ".torrent");
        std::ifstream in(torrent, std::ios::binary);
        if (in) {
            body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            found = true;
        }
    }
    const std::string r = proto + (found ? " 200 OK" : " 404 Not Found") +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return send_all(fd, r.data(), r.size());
}

// Reads one request head (plain or framed); empty on end, error, or when
// the request does not begin within the idle time or its head is not
// whole within the head time.
std::string read_request(int fd, std::string& pending) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::seconds(pending.empty() ? g_opt.idle_seconds : g_opt.head_seconds);
    bool begun = !pending.empty();
    while (g_running && clock::now() < deadline) {
        if (pending.size() >= 9 && pending.compare(0, 5, "video") == 0) {
            const auto* b = reinterpret_cast<const uint8_t*>(pending.data() + 5);
            const size_t len = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
            if (len > (1u << 20)) return {};
            if (pending.size() >= 9 + len) {
                std::vector<uint8_t> out(len / 4 * 3 + 4);
                const int n = base64_decode(pending.data() + 9, len, out.data());
                pending.erase(0, 9 + len);
                if (n <= 0) return {};
                return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
            }
        } else if (const size_t end = pending.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            return head;
        } else if (pending.size() > (1u << 20)) {
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        pending.append(buf, static_cast<size_t>(n));
        if (!begun) {
            begun = true;
            deadline = std::min(deadline, clock::now() + std::chrono::seconds(g_opt.head_seconds));
        }
    }
    return {};
}

void serve(int fd) {
    std::string pending;
    int64_t body_sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (g_running) {
        const std::string head = read_request(fd, pending);
        if (head.empty()) break;
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        const size_t eol = head.find("\r\n");
        if (sp1 == std::string::npos || sp2 == std::string::npos || eol == std::string::npos || eol < sp2) break;
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string proto = head.substr(sp2 + 1, eol - sp2 - 1);
        if (proto.size() < 4) proto = "HTTP/1.1";
        if (path.find("?seed=1") != std::string::npos) {
            if (!send_torrent(fd, proto, path)) break;
            continue;
        }
        const fd_holder file = resolve(path);
        struct stat st {};
        const int64_t size = file.fd < 0 || ::fstat(file.fd, &st) != 0 ? -1 : static_cast<int64_t>(st.st_size);
        if (size < 0) {
            const std::string r = proto + " 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            if (!send_all(fd, r.data(), r.size())) break;
            continue;
        }
        int64_t first = 0, last = size - 1;
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (const size_t r = lower.find("\r\nrange: bytes="); r != std::string::npos) {
            const size_t at = r + 15;
            first = std::strtoll(head.c_str() + at, nullptr, 10);
            const size_t dash = head.find('-', at);
            if (dash != std::string::npos && isdigit(static_cast<unsigned char>(head[dash + 1])))
                last = std::min<int64_t>(std::strtoll(head.c_str() + dash + 1, nullptr, 10), size - 1);
        }
        if (first < 0 || first > last || first >= size) {
            const std::string r = proto + " 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
            if (!send_all(fd, r.data(), r.size())) break;
            continue;
        }
        const int64_t n = last - first + 1;
        const std::string r = proto + " 206 Partial Content\r\nContent-Length: " + std::to_string(n) +
                              "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(size) + "\r\n\r\n";
        // The head goes out with the first body bytes: a head sent alone
        // would hold the body behind the client's delayed acknowledgement.
        std::string pending_head = r;
        int64_t at = first;
        const auto read_at = [&](char* out, int64_t want) {
            const ssize_t got = ::pread(file.fd, out, static_cast<size_t>(want), at);
            if (got > 0) at += got;
            return got == want;
        };
        std::vector<char> buf(65536);
        int64_t left = n;
        while (left > 0 && g_running) {
            int64_t want = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
            if (g_opt.rate > 0) want = std::min<int64_t>(want, std::max<int64_t>(g_opt.rate / 20, 1));
            if (g_opt.reset_after >= 0 && body_sent + want > g_opt.reset_after) {
                want = g_opt.reset_after - body_sent;
                if (!pending_head.empty()) send_all(fd, pending_head.data(), pending_head.size());
                if (want > 0 && read_at(buf.data(), want)) send_all(fd, buf.data(), static_cast<size_t>(want));
                linger l{1, 0};  // a reset, not an orderly close
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                return;
            }
            if (g_opt.stall_after >= 0 && body_sent + want > g_opt.stall_after) {
                if (!pending_head.empty()) send_all(fd, pending_head.data(), pending_head.size());
                while (g_running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return;
            }
            if (!read_at(buf.data(), want)) return;
            if (!pending_head.empty()) {
                pending_head.append(buf.data(), static_cast<size_t>(want));
                if (!send_all(fd, pending_head.data(), pending_head.size())) return;
                pending_head.clear();
            } else if (!send_all(fd, buf.data(), static_cast<size_t>(want))) {
                return;
            }
            body_sent += want;
            left -= want;
            if (g_opt.rate > 0) {
                const auto due = start + std::chrono::microseconds(body_sent * 1000000 / g_opt.rate);
                std::this_thread::sleep_until(due);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: kavo_webseed --root DIR [--bind 127.0.0.1] [--port 0] [--stall-after BYTES]\n"
        "                    [--reset-after BYTES] [--rate BYTES_PER_S] [--max-seconds N] [--seeds DIR]\n"
        "                    [--idle-seconds N] [--head-seconds N]\n"
        "Serves the files of DIR to the engine's web seeds; prints \"listening on PORT\".\n";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "kavo_webseed: %s needs a value\n%s", argv[argc - 1], kUsage);
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        // Every other option takes a whole number.
        const bool text = k == "--root" || k == "--bind" || k == "--seeds";
        const std::optional<long long> n =
            whole_number(v, 0, k == "--port" ? 65535 : std::numeric_limits<int32_t>::max());
        if (!text && !n) {
            std::fprintf(stderr, "kavo_webseed: %s needs a whole number, not \"%s\"\n", k.c_str(), v.c_str());
            return 2;
        }
        if (k == "--root")
            g_opt.root = v;
        else if (k == "--bind")
            g_opt.bind = v;
        else if (k == "--port")
            g_opt.port = static_cast<int>(*n);
        else if (k == "--stall-after")
            g_opt.stall_after = *n;
        else if (k == "--reset-after")
            g_opt.reset_after = *n;
        else if (k == "--rate")
            g_opt.rate = *n;
        else if (k == "--max-seconds")
            g_opt.max_seconds = static_cast<int>(*n);
        else if (k == "--seeds")
            g_opt.seeds = v;
        else if (k == "--idle-seconds")
            g_opt.idle_seconds = static_cast<int>(*n);
        else if (k == "--head-seconds")
            g_opt.head_seconds = static_cast<int>(*n);
        else {
            std::fprintf(stderr, "kavo_webseed: unknown option %s\n%s", k.c_str(), kUsage);
            return 2;
        }
    }
    if (g_opt.root.empty() || !fs::is_directory(g_opt.root)) {
        std::fprintf(stderr, "usage: kavo_webseed --root DIR [--bind IP] [--port N] ...\n");
        return 2;
    }
    g_root_fd = ::open(g_opt.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_root_fd < 0) {
        std::perror("kavo_webseed: root");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_opt.port));
    if (inet_pton(AF_INET, g_opt.bind.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        std::perror("kavo_webseed: bind");
        return 1;
    }
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    std::printf("listening on %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_opt.max_seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Bounded: a client opening connections without end is refused,
        // and one address cannot take every slot.
        const uint32_t source = from.sin_addr.s_addr;
        {
            std::lock_guard<std::mutex> lock(g_sources_lock);
            if (g_active.load() >= 256 || g_sources[source] >= kMaxPerAddress) {
                ::close(c);
                continue;
            }
            ++g_sources[source];
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++g_active;
        std::thread([c, source] {
            serve(c);
            ::close(c);
            {
                std::lock_guard<std::mutex> lock(g_sources_lock);
                if (--g_sources[source] == 0) g_sources.erase(source);
            }
            --g_active;
        }).detach();
    }
    g_running = false;
    for (int i = 0; i < 100 && g_active.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
    return 0;
}
