// fenwrit_server: hosts the rendezvous server of libfenwrit.
//
//   fenwrit_server IP1:PORT1 IP2:PORT2 IP3:PORT3
//
// Address 1 answers logins, keep-alives and peer lists, address 2 the NAT
// tests 2 and 3, address 3 test 4; address 2 should have another IP address
// than address 1, and address 3 the IP of address 1 with another port.
// Runs until SIGINT or SIGTERM. The server logs to log/natserver.log beside
// the library; logins and departures are also printed on standard output.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "transport/nat_ser.h"

namespace {

bool split(const char* text, std::string& ip, uint16_t& port) {
    const std::string s(text);
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    ip = s.substr(0, colon);
    in_addr probe{};
    if (::inet_pton(AF_INET, ip.c_str(), &probe) != 1) return false;
    char* end = nullptr;
    const long p = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (end == s.c_str() + colon + 1 || *end != '\0' || p < 1 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

std::string endpoint_text(uint32_t ip, uint16_t port) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(port));
}

void on_info(const char* id, uint32_t local_ip, uint16_t local_port, uint32_t ip, uint16_t port, uint8_t flag) {
    std::printf("login %s local %s public %s flag %u\n", id, endpoint_text(local_ip, local_port).c_str(),
                endpoint_text(ip, port).c_str(), flag);
    std::fflush(stdout);
}

void on_leave(const char* id) {
    std::printf("leave %s\n", id);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string ip[3];
    uint16_t port[3] = {};
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(
            "usage: fenwrit_server IP1:PORT1 IP2:PORT2 IP3:PORT3\n"
            "Hosts the rendezvous server: address 1 answers logins, keep-alives and peer\n"
            "lists, address 2 the NAT tests 2 and 3 (another IP address than address 1),\n"
            "address 3 test 4 (the IP of address 1, another port). Runs until SIGINT or\n"
            "SIGTERM; logs to log/natserver.log beside the library.\n",
            stdout);
        return 0;
    }
    if (argc != 4 || !split(argv[1], ip[0], port[0]) || !split(argv[2], ip[1], port[1]) ||
        !split(argv[3], ip[2], port[2])) {
        std::fprintf(stderr, "usage: %s IP1:PORT1 IP2:PORT2 IP3:PORT3\n", argc > 0 ? argv[0] : "fenwrit_server");
        return 2;
    }
    // The signals are taken by sigwait below, never by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (nat_ser_init(ip[0].c_str(), port[0], ip[1].c_str(), port[1], ip[2].c_str(), port[2]) != 0) {
        std::fprintf(stderr, "fenwrit_server: the server could not be created\n");
        return 1;
    }
    nat_ser_set_cb(on_info, on_leave, nullptr);
    if (nat_ser_run() != 0) {
        std::fprintf(stderr, "fenwrit_server: cannot bind %s:%u, %s:%u, %s:%u (see log/natserver.log)\n", ip[0].c_str(),
                     port[0], ip[1].c_str(), port[1], ip[2].c_str(), port[2]);
        nat_ser_uninit();
        return 1;
    }
    std::printf("fenwrit_server ready %s:%u %s:%u %s:%u\n", ip[0].c_str(), port[0], ip[1].c_str(), port[1],
                ip[2].c_str(), port[2]);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    nat_ser_uninit();
    std::printf("fenwrit_server stopped\n");
    return 0;
}
