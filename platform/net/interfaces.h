#pragma once
// IPv4 interfaces of this machine, in the order getifaddrs lists them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform {

struct ipv4_interface {
    std::string name;
    uint32_t address = 0;  // first IPv4 address, host byte order
    uint32_t gateway = 0;  // first gateway routed through it, 0 when none
};

std::vector<ipv4_interface> ipv4_interfaces();

// The first non-zero gateway (host byte order) routed through `name` in a
// table in the form of /proc/net/route; 0 when there is none.
uint32_t route_gateway(std::string_view route_table, std::string_view name);

// Dotted text of a host-order address.
std::string ipv4_text(uint32_t address);

}  // namespace kavo::platform
