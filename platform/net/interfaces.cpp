#include "platform/net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace kavo::platform {
namespace {

// First non-zero gateway of each interface, from the kernel's IPv4 routes.
std::map<std::string, uint32_t> gateways() {
    std::map<std::string, uint32_t> out;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, dest, gw;
        if (!(fields >> name >> dest >> gw)) continue;
        unsigned long g = std::strtoul(gw.c_str(), nullptr, 16);
        // The file holds addresses in network byte order, printed as a
        // host-order number.
        uint32_t host = ntohl(static_cast<uint32_t>(g));
        if (host != 0 && out.find(name) == out.end()) out[name] = host;
    }
    return out;
}

}  // namespace

std::vector<ipv4_interface> ipv4_interfaces() {
    std::vector<ipv4_interface> out;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return out;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    auto gw = gateways();
    for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
        std::string name = a->ifa_name;
        bool seen = false;
        for (const auto& o : out) seen = seen || o.name == name;
        if (seen) continue;  // only the first address of each interface
        ipv4_interface itf;
        itf.name = name;
        itf.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        auto g = gw.find(name);
        itf.gateway = g == gw.end() ? 0 : g->second;
        out.push_back(std::move(itf));
    }
    return out;
}

std::string ipv4_text(uint32_t address) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 255, (address >> 16) & 255,
                  (address >> 8) & 255, address & 255);
    return buf;
}

}  // namespace kavo::platform
