#pragma once
// Where the service's outside servers are and how long it waits for them.
// Read from the program directory's "config/quorra.ini", section [remote];
// every key is optional. The default host names end in ".invalid", which
// never resolves, so an unconfigured service sends nothing anywhere.
#include <string>
#include <vector>

struct remote_config {
    std::wstring gate_host = L"gate.kavo.invalid";
    std::wstring stat_host = L"stat.kavo.invalid";
    // Bounded connects: a gate that never answers must not pin a task.
    int gate_connect_timeout_ms = 5000;
    int server_connect_timeout_ms = 3000;
    // Longest wait for any one send or receive once connected.
    int io_timeout_ms = 10000;
    // Longest time all gate tries together may take.
    int gate_phase_timeout_ms = 60000;

    // Reads `path` (an INI file); missing keys keep the defaults.
    static remote_config load(const std::wstring& path);
    // The program directory's "config/quorra.ini".
    static remote_config load_default();
};

// The five gate endpoints in the order they are tried (ports 8095, 6096,
// 6097, 6098, 6099), as "http://host:port/".
std::vector<std::wstring> gate_endpoints(const std::wstring& host);
// The two statistics endpoints in the order they are tried. Their ports are
// 12344 and 12345: the 16-bit values the reporter's port texts 77880 and
// 77881 have always connected to.
std::vector<std::wstring> stat_endpoints(const std::wstring& host);
