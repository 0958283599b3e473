/*
 * Keeps the program and port exception lists as string values in the registry store, under two
 * list keys built from kProfileKey. Each value is named by its head (an image path, or
 * "<port>:<protocol>"), and its text repeats that head, then ":*:", an Enabled or Disabled state
 * and the display name. The put functions build that text, and the find functions take it apart
 * with split_entry. Programs are found by scanning the value names without case, and ports by
 * looking up their exact name.
 */
#include "platform/firewall/firewall.h"

#include <cwctype>

#include "platform/fs/fs.h"
#include "platform/registry/store.h"

namespace kavo::platform::firewall {

namespace reg = kavo::platform::registry;

namespace {

std::wstring apps_key() { return std::wstring(kProfileKey) + L"\\AuthorizedApplications\\List"; }
std::wstring ports_key() { return std::wstring(kProfileKey) + L"\\GloballyOpenPorts\\List"; }

// Any protocol other than kProtocolUdp reads as TCP, so find_port(80, 6) and find_port(80, 1) both
// look up "80:TCP".
std::wstring protocol_text(int protocol) { return protocol == kProtocolUdp ? L"UDP" : L"TCP"; }

std::wstring port_value_name(uint16_t port, int protocol) {
    return std::to_wstring(port) + L":" + protocol_text(protocol);
}

std::wstring upper(std::wstring_view s) {
    std::wstring u(s);
    for (auto& c : u) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return u;
}

// "<head>:*:Enabled:<name>", where the head is the value's own name (an
// image path or "<port>:<protocol>"); the display name may hold ':'.
bool split_entry(const std::wstring& text, const std::wstring& head, bool& enabled, std::wstring& name) {
    const std::wstring prefix = head + L":*:";
    // The head compares without case, so a value named "C:\APP.EXE" accepts text that begins
    // "c:\app.exe:*:".
    if (text.size() < prefix.size() || upper(text.substr(0, prefix.size())) != upper(prefix)) return false;
    const size_t state_end = text.find(L':', prefix.size());
    if (state_end == std::wstring::npos) return false;
    // Only the exact word "Enabled" counts as on: "443:TCP:*:Disabled:Web" gives enabled false and
    // name "Web", and so would "enabled".
    enabled = text.substr(prefix.size(), state_end - prefix.size()) == L"Enabled";
    name = text.substr(state_end + 1);
    return true;
}

}  // namespace

bool profile_available() { return make_dirs(reg::root_dir()); }

std::optional<app_entry> find_app(std::wstring_view image_path) {
    const std::wstring want = upper(image_path);
    for (const std::wstring& n : reg::value_names(reg::hive::local_machine, apps_key())) {
        // The first name that matches decides the result: if its text is malformed, nullopt comes
        // back and later names are not tried.
        if (upper(n) != want) continue;
        auto v = reg::get_value(reg::hive::local_machine, apps_key(), n);
        if (!v || v->type != reg::value_type::string) return std::nullopt;
        app_entry e;
        if (!split_entry(v->text, n, e.enabled, e.name)) return std::nullopt;
        // The stored spelling of the path is returned, not the caller's.
        e.image_path = n;
        return e;
    }
    return std::nullopt;
}

bool put_app(const app_entry& entry) {
    if (entry.image_path.empty()) return false;
    reg::value v;
    v.name = entry.image_path;
    v.type = reg::value_type::string;
    v.text = entry.image_path + L":*:" + (entry.enabled ? L"Enabled" : L"Disabled") + L":" + entry.name;
    return reg::set_value(reg::hive::local_machine, apps_key(), v);
}

std::optional<port_entry> find_port(uint16_t port, int protocol) {
    auto v = reg::get_value(reg::hive::local_machine, ports_key(), port_value_name(port, protocol));
    if (!v || v->type != reg::value_type::string) return std::nullopt;
    port_entry e;
    if (!split_entry(v->text, port_value_name(port, protocol), e.enabled, e.name)) return std::nullopt;
    e.port = port;
    e.protocol = protocol;
    return e;
}

bool put_port(const port_entry& entry) {
    reg::value v;
    v.name = port_value_name(entry.port, entry.protocol);
    v.type = reg::value_type::string;
    v.text = v.name + L":*:" + (entry.enabled ? L"Enabled" : L"Disabled") + L":" + entry.name;
    return reg::set_value(reg::hive::local_machine, ports_key(), v);
}

}  // namespace kavo::platform::firewall
