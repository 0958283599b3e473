#pragma once
// IPv4 interfaces of this machine, in the order getifaddrs lists them.
#include <cstdint>
#include <string>
#include <vector>

namespace kavo::platform {

struct ipv4_interface {
    std::string name;
    uint32_t address = 0;   // first IPv4 address, host byte order
    uint32_t gateway = 0;   // first gateway routed through it, 0 when none
};

std::vector<ipv4_interface> ipv4_interfaces();

// Dotted text of a host-order address.
std::string ipv4_text(uint32_t address);

}  // namespace kavo::platform
