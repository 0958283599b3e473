/*
 * Lists each interface's first IPv4 address with a gateway found in the kernel's routing table.
 * ipv4_interfaces reads /proc/net/route once into a string and hands it to route_gateway for each
 * name; addresses come out in host byte order, which ipv4_text prints dotted.
 */
#include "platform/net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace kavo::platform {
uint32_t route_gateway(std::string_view route_table, std::string_view name) {
    std::istringstream in{std::string(route_table)};
    std::string line;
    // The first line holds column titles; an empty table gives 0.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string itf, dest, gw;
        // Columns are interface, destination, gateway; short lines and other interfaces are passed
        // over.
        if (!(fields >> itf >> dest >> gw) || itf != name) continue;
        // The table prints each address's bytes, in network order, as one
        // host-order hexadecimal number.
        uint32_t raw = static_cast<uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
        // On a little-endian machine "0101A8C0" parses to 0x0101A8C0, and ntohl makes 0xC0A80101,
        // that is 192.168.1.1.
        uint32_t host = ntohl(raw);
        // Routes with gateway 0 are skipped, so the first real gateway wins.
        if (host != 0) return host;
    }
    return 0;
}

std::vector<ipv4_interface> ipv4_interfaces() {
    std::vector<ipv4_interface> out;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return out;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    std::string routes;
    {
        // An unreadable table leaves routes empty, and every gateway is then 0.
        std::ifstream table("/proc/net/route");
        std::stringstream ss;
        ss << table.rdbuf();
        routes = ss.str();
    }
    for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
        std::string name = a->ifa_name;
        bool seen = false;
        // Checks the names already collected.
        for (const auto& o : out) seen = seen || o.name == name;
        if (seen) continue;  // only the first address of each interface
        ipv4_interface itf;
        itf.name = name;
        itf.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        itf.gateway = route_gateway(routes, name);
        out.push_back(std::move(itf));
    }
    return out;
}

std::string ipv4_text(uint32_t address) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                  address & 255);
    return buf;
}

}  // namespace kavo::platform
