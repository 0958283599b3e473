// kavo_gate: a gate server for the local demo network and the tests.
//
//   kavo_gate --listen IP:PORT [--listen IP:PORT]...
//             --resource HASH [--resource HASH]...
//             [--res-server TEXT]... [--tracker URL]... [--seed-server URL]...
//             [--status CODE] [--garbage]
//
// A GET whose path names one of the given info hashes (40 hex digits between
// "|" separators, raw or percent-encoded) is answered with the bencoded gate
// reply: "reses" (one {"resvr": TEXT} per --res-server), "tracker_list" and
// "seedlist". Any other path gets 404. --status answers every request with
// that status instead (a gate that is up but refuses), --garbage answers 200
// with a body that is not bencode. Runs until SIGINT or SIGTERM; one line per
// request on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/bencode.h"

namespace {

// Serves a fixed gate reply over plain HTTP for a set of info hashes, one connection at a time.
// main turns the arguments into an options value, opens every listen socket, and polls them all
// together. Each accepted connection goes through serve: read_head gathers the request head,
// hash_of_path takes the hash from the path, and the answer is picked in this order: --status,
// then --garbage, then a known hash, else 404. g_stop is set by the signal handler and read by
// both the poll loop and read_head, so a signal also ends a read in progress.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct options {
    std::vector<std::string> listens;
    // Stored lower-cased so that serve's lookup matches hash_of_path's lower-cased result whatever
    // case the caller used.
    std::set<std::string> resources;  // lower-case hex
    std::vector<std::string> res_servers, trackers, seed_servers;
    // Zero means no override; main accepts only 100 to 599.
    int status = 0;
    bool garbage = false;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "kavo_gate: %s\nusage: kavo_gate --listen IP:PORT... --resource HASH... "
                 "[--res-server TEXT]... [--tracker URL]... [--seed-server URL]... [--status CODE] "
                 "[--garbage]\n",
                 why);
    // Bad usage exits with 2; --help also prints through here, but main returns 0 for it.
    return 2;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_hash(const std::string& s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs two more characters, both hex; a "%" near the end or before non-hex is copied as
        // it is. Example: "%7C" becomes "|".
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The info hash a request path names: the field between the first two "|".
std::string hash_of_path(const std::string& path) {
    std::string p = percent_decode(path);
    size_t a = p.find('|');
    if (a == std::string::npos) return {};
    size_t b = p.find('|', a + 1);
    // A gap of 41 means exactly 40 characters between the separators. Hex digits are not checked
    // here; only the lookup in resources filters them.
    if (b == std::string::npos || b - a != 41) return {};
    return lower(p.substr(a + 1, 40));
}

std::string gate_body(const options& o) {
    // All three keys are always written, as empty lists when no matching option was given.
    CAtomDicti d;
    auto reses = std::make_unique<CAtomList>();
    for (const auto& s : o.res_servers) {
        auto e = std::make_unique<CAtomDicti>();
        e->Put("resvr", std::make_unique<CAtomString>(s));
        reses->Append(std::move(e));
    }
    auto trackers = std::make_unique<CAtomList>();
    for (const auto& t : o.trackers) trackers->Append(std::make_unique<CAtomString>(t));
    auto seeds = std::make_unique<CAtomList>();
    for (const auto& s : o.seed_servers) seeds->Append(std::make_unique<CAtomString>(s));
    d.Put("reses", std::move(reses));
    d.Put("tracker_list", std::move(trackers));
    d.Put("seedlist", std::move(seeds));
    return bencode_encode(d);
}

std::string reply(int status, const std::string& body) {
    // Every status other than 200 and 404 gets the reason text "Error".
    const char* text = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + text +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Reads the request head within 5 s; empty on time-out, close or a head
// larger than 16 KiB.
std::string read_head(int fd) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The size limit applies only while the blank line is still missing, so one last read can
        // take the head past 16 KiB.
        if (left <= 0 || head.size() > 16384 || g_stop) return {};
        pollfd p{fd, POLLIN, 0};
        // A poll time-out or an interrupted poll loops back to recheck the deadline and g_stop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

void serve(int fd, const options& o) {
    std::string head = read_head(fd);
    if (head.empty()) return;
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    // For "GET /a|...|b HTTP/1.1" the path is the text between the first two spaces; without both
    // spaces it stays empty and the request gets 404 unless a flag overrides that.
    std::string path =
        (sp1 == std::string::npos || sp2 == std::string::npos) ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string hash = hash_of_path(path);
    int status;
    std::string body;
    if (o.status) {
        status = o.status;
    } else if (o.garbage) {
        status = 200;
        body = "this is not bencode";
    } else if (!hash.empty() && o.resources.count(hash)) {
        status = 200;
        body = gate_body(o);
    } else {
        status = 404;
    }
    std::string out = reply(status, body);
    // MSG_NOSIGNAL, together with SIGPIPE being ignored, stops a client that already closed from
    // killing the server. The send result is not checked.
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    // The log line is printed whether or not the send reached the client.
    std::printf("%d %s\n", status, path.c_str());
    std::fflush(stdout);
}

int listen_on(const std::string& spec) {
    // The last colon splits off the port.
    size_t colon = spec.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    char* end = nullptr;
    long port = std::strtol(spec.c_str() + colon + 1, &end, 10);
    // A trailing character after the digits is rejected; an empty port parses as 0 and fails the
    // range check.
    if (*end || port < 1 || port > 65535) return -1;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, spec.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted gate bind a port whose old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The comma discards usage's 2, so help exits with 0.
        if (a == "-h" || a == "--help") return usage("a gate server for the demo network"), 0;
        if (a == "--garbage") {
            o.garbage = true;
            continue;
        }
        // Every option except --garbage and help takes the next argument as its value.
        if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
        std::string v = argv[++i];
        if (a == "--listen")
            o.listens.push_back(v);
        else if (a == "--resource") {
            if (!is_hash(v)) return usage(("not a 40-digit info hash: " + v).c_str());
            // A hash given twice is kept once.
            o.resources.insert(lower(v));
        } else if (a == "--res-server")
            o.res_servers.push_back(v);
        else if (a == "--tracker")
            o.trackers.push_back(v);
        else if (a == "--seed-server")
            o.seed_servers.push_back(v);
        else if (a == "--status") {
            char* end = nullptr;
            long s = std::strtol(v.c_str(), &end, 10);
            if (*end || s < 100 || s > 599) return usage(("bad status: " + v).c_str());
            o.status = static_cast<int>(s);
        } else
            return usage(("unknown option " + a).c_str());
    }
    if (o.listens.empty()) return usage("no --listen address");

    std::vector<pollfd> fds;
    for (const auto& l : o.listens) {
        int fd = listen_on(l);
        if (fd < 0) {
            std::fprintf(stderr, "kavo_gate: cannot listen on %s: %s\n", l.c_str(), std::strerror(errno));
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    // sa_flags is zero, so no SA_RESTART: a signal interrupts poll and the loop sees g_stop at
    // once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::printf("kavo_gate: listening\n");
    std::fflush(stdout);
    while (!g_stop) {
        // The 500 ms time-out limits how long a stop can go unnoticed.
        if (poll(fds.data(), fds.size(), 500) <= 0) continue;
        for (auto& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Connections are served in turn, so a slow client holds up the others for up to
            // read_head's 5 s deadline.
            serve(c, o);
            shutdown(c, SHUT_RDWR);
            close(c);
        }
    }
    for (auto& p : fds) close(p.fd);
    return 0;
}
