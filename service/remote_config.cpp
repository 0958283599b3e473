/*
 * Builds the remote settings from the defaults, overriding each one only when [remote] gives a
 * usable value: a non-empty text, or a number above 0. It also builds the gate and statistics
 * URLs, one for each port in the order they are tried.
 */
#include "service/remote_config.h"

#include "foundation/file.h"
#include "foundation/mini_inifile.h"

namespace {

std::vector<std::wstring> endpoints(const std::wstring& host, std::initializer_list<int> ports) {
    std::vector<std::wstring> out;
    for (int port : ports) out.push_back(L"http://" + host + L":" + std::to_wstring(port) + L"/");
    return out;
}

}  // namespace

remote_config remote_config::load(const std::wstring& path) {
    remote_config cfg;
    mini_inifile ini(path);
    const auto text = [&](const wchar_t* key, std::wstring& value) {
        // The current value is the fallback for a missing key, and a key set to empty also keeps
        // it.
        std::wstring v = ini.GetString(L"remote", key, value);
        if (!v.empty()) value = v;
    };
    const auto number = [&](const wchar_t* key, int& value) {
        const int v = ini.GetInt(L"remote", key, value);
        // Zero or negative values are ignored: io_timeout_ms=0 keeps 10000.
        if (v > 0) value = v;
    };
    text(L"gate_host", cfg.gate_host);
    text(L"stat_host", cfg.stat_host);
    number(L"gate_connect_timeout_ms", cfg.gate_connect_timeout_ms);
    number(L"server_connect_timeout_ms", cfg.server_connect_timeout_ms);
    number(L"io_timeout_ms", cfg.io_timeout_ms);
    number(L"gate_phase_timeout_ms", cfg.gate_phase_timeout_ms);
    return cfg;
}

remote_config remote_config::load_default() { return load(path_dir(get_module_path()) + L"config/quorra.ini"); }

std::vector<std::wstring> gate_endpoints(const std::wstring& host) {
    // The ports stay in this order because the endpoints are tried in the order returned.
    return endpoints(host, {8095, 6096, 6097, 6098, 6099});
}

std::vector<std::wstring> stat_endpoints(const std::wstring& host) { return endpoints(host, {12344, 12345}); }
