#pragma once
// Stand-in for the firewall's exception lists of the current profile: the
// authorised programs and the globally open ports, kept in the registry
// store under the keys and in the value form the firewall itself uses:
//   ...\AuthorizedApplications\List  "<image path>" = "<image path>:*:Enabled:<name>"
//   ...\GloballyOpenPorts\List       "<port>:<TCP|UDP>" = "<port>:<TCP|UDP>:*:Enabled:<name>"
// Nothing is filtered; the lists only record what programs asked for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::platform::firewall {

inline constexpr std::wstring_view kProfileKey =
    L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile";
inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolUdp = 17;

struct app_entry {
    std::wstring image_path;
    std::wstring name;
    bool enabled = true;
};

struct port_entry {
    uint16_t port = 0;
    int protocol = kProtocolTcp;
    std::wstring name;
    bool enabled = true;
};

// True when the store can hold the lists (its folder exists or can be made).
bool profile_available();

// Image paths compare without case, as the firewall compares them.
std::optional<app_entry> find_app(std::wstring_view image_path);
bool put_app(const app_entry& entry);

std::optional<port_entry> find_port(uint16_t port, int protocol);
bool put_port(const port_entry& entry);

}  // namespace kavo::platform::firewall
