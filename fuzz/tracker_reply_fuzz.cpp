// A tracker's reply body, plain or compressed, is read without fault
// whatever it holds; the peers taken from it are well formed.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/peer/http_tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    static const wchar_t* const kEncodings[] = {L"", L"gzip", L"deflate", L"identity"};
    const tracker_reply r = parse_tracker_reply(body, kEncodings[mode & 3], (mode & 4) != 0, nullptr);
    if (r.code != tracker_reply::kOk && !r.peers.empty()) std::abort();
    // Every peer taken is a dialable dotted IPv4 address.
    for (const auto& p : r.peers) {
        in_addr a{};
        std::string ip;
        for (wchar_t c : p.ip) ip.push_back(static_cast<char>(c));
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1) std::abort();
    }
    return 0;
}
