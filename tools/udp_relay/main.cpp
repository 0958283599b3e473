// udp_relay: a UDP relay on loopback that impairs what it carries, for the
// transport's end-to-end tests. Datagrams from clients to the front socket
// go out to the target from the back socket; the target's answers go back
// to the client that spoke last. Each datagram may be dropped, duplicated,
// delayed and held back (reordered), from a seeded generator.
//
//   udp_relay --target 127.0.0.1:PORT [--loss P] [--dup P] [--reorder P]
//             [--delay MS] [--jitter MS] [--seed N] [--port-file PATH]
//             [--lifetime SECONDS] [--hold-seq N]
//
// --hold-seq N holds the first data packet numbered N (transport command
// 106, sequence number in bytes 9-12) of each direction back by 50 ms, so
// that the packets sent after it overtake it.
//
// It listens on 127.0.0.1 (ephemeral port, written to --port-file as one
// line "front-port"), ends on SIGINT/SIGTERM or after --lifetime seconds
// (default 300), and prints its counts when it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct pending {
    int fd;
    sockaddr_in to;
    std::vector<char> bytes;
};

bool parse_addr(const std::string& text, sockaddr_in* out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

int open_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in target{};
    bool have_target = false;
    double loss = 0, dup = 0, reorder = 0;
    int delay = 0, jitter = 0, lifetime = 300;
    unsigned seed = 1;
    std::string port_file;
    long long hold_seq = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--target")
            have_target = parse_addr(v, &target);
        else if (k == "--loss")
            loss = std::atof(v.c_str());
        else if (k == "--dup")
            dup = std::atof(v.c_str());
        else if (k == "--reorder")
            reorder = std::atof(v.c_str());
        else if (k == "--delay")
            delay = std::atoi(v.c_str());
        else if (k == "--jitter")
            jitter = std::atoi(v.c_str());
        else if (k == "--seed")
            seed = unsigned(std::strtoul(v.c_str(), nullptr, 10));
        else if (k == "--port-file")
            port_file = v;
        else if (k == "--lifetime")
            lifetime = std::atoi(v.c_str());
        else if (k == "--hold-seq")
            hold_seq = std::strtoll(v.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "udp_relay: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (!have_target || target.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        std::fprintf(stderr, "udp_relay: --target 127.0.0.1:PORT is required (loopback only)\n");
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    const int front = open_socket(), back = open_socket();
    if (front < 0 || back < 0) {
        std::perror("udp_relay: socket");
        return 1;
    }
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 1;
        std::fprintf(f, "%u\n", unsigned(port_of(front)));
        std::fclose(f);
        std::rename(tmp.c_str(), port_file.c_str());
    }

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(lifetime);
    std::multimap<clock::time_point, pending> queue;
    sockaddr_in client{};
    bool have_client = false;
    unsigned long carried = 0, dropped = 0, doubled = 0, held = 0;
    bool seq_held[2] = {false, false};  // per direction

    while (!g_stop && clock::now() < end) {
        int wait_ms = 100;
        if (!queue.empty()) {
            const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(queue.begin()->first - clock::now());
            wait_ms = int(std::max<long>(0, std::min<long>(100, d.count())));
        }
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        poll(fds, 2, wait_ms);
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            for (;;) {
                char buf[65536];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                int out_fd;
                sockaddr_in to;
                if (fds[i].fd == front) {
                    client = from;
                    have_client = true;
                    out_fd = back;
                    to = target;
                } else {
                    if (!have_client) continue;
                    out_fd = front;
                    to = client;
                }
                if (chance(rng) < loss) {
                    ++dropped;
                    continue;
                }
                const int copies = chance(rng) < dup ? 2 : 1;
                doubled += copies - 1;
                int hold_ms = 0;
                if (hold_seq >= 0 && !seq_held[i] && n >= 13 && uint8_t(buf[0]) == 106) {
                    const uint32_t seq = uint32_t(uint8_t(buf[9])) | uint32_t(uint8_t(buf[10])) << 8 |
                                         uint32_t(uint8_t(buf[11])) << 16 | uint32_t(uint8_t(buf[12])) << 24;
                    if (seq == uint64_t(hold_seq)) {
                        seq_held[i] = true;
                        hold_ms = 50;
                        ++held;
                    }
                }
                for (int c = 0; c < copies; ++c) {
                    int ms = delay + (jitter > 0 ? int(rng() % unsigned(jitter + 1)) : 0) + (c == 0 ? hold_ms : 0);
                    if (chance(rng) < reorder) {
                        ms += 5;
                        ++held;
                    }
                    queue.emplace(clock::now() + std::chrono::milliseconds(ms),
                                  pending{out_fd, to, std::vector<char>(buf, buf + n)});
                }
                ++carried;
            }
        }
        while (!queue.empty() && queue.begin()->first <= clock::now()) {
            pending& p = queue.begin()->second;
            sendto(p.fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to);
            queue.erase(queue.begin());
        }
    }
    std::printf("udp_relay: carried %lu dropped %lu duplicated %lu held back %lu\n", carried, dropped, doubled, held);
    close(front);
    close(back);
    return 0;
}
