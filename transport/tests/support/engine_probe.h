#pragma once
// A whole transport engine (udpx) for the rendezvous tests, with a look at
// its NAT record and the peer lists it receives.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/rdv_packet.h"
#include "transport/udpx.h"

namespace rdv_test {

// Peer lists delivered through nat_peer_list_cb by any engine of the process.
inline std::mutex g_list_mutex;
inline std::vector<std::vector<rdv::peer_record>> g_lists;

inline void record_peer_list(const char* list) {
    int32_t count = 0;
    std::memcpy(&count, list, 4);
    std::vector<rdv::peer_record> records;
    for (int32_t i = 0; i < count; ++i)
        records.push_back(rdv::peer_record::read(reinterpret_cast<const uint8_t*>(list) + 4 + i * rdv::kNatInfoLen));
    std::lock_guard lock(g_list_mutex);
    g_lists.push_back(std::move(records));
}

inline std::vector<std::vector<rdv::peer_record>> peer_lists() {
    std::lock_guard lock(g_list_mutex);
    return g_lists;
}

// The 20-byte id an engine is made with: `name` padded with '.'.
inline std::string peer_id(const std::string& name) {
    std::string id = name.substr(0, 20);
    id.resize(20, '.');
    return id;
}

// Without `upnp` the engine gets no UPnP worker: no search may leave a
// test that runs outside a namespace of its own.
inline std::unique_ptr<udpx> make_engine(const std::string& server_ip, uint16_t server_port, const std::string& bind_ip,
                                         const std::string& name, bool upnp = false) {
    udpx_options o;
    o.log_path = L"-";
    if (!upnp)
        o.make_upnp = [](const std::string&, uint16_t, mini_log*, upnp_result_fn) {
            return std::make_unique<null_upnp_worker>();
        };
    o.receive_wait_ms = 50;
    const std::string id = peer_id(name);
    auto e = std::make_unique<udpx>(server_ip.c_str(), server_port, bind_ip.c_str(), 0,
                                    reinterpret_cast<const uint8_t*>(id.data()), o);
    e->SetPeerListCallback(record_peer_list);
    return e;
}

inline rdv::endpoint public_endpoint(udpx& e) {
    uint8_t info[43];
    e.GetNatInfo(info);
    rdv::endpoint p;
    std::memcpy(&p.addr, info + 7, 4);
    std::memcpy(&p.port, info + 11, 2);
    return p;
}

inline std::string text(rdv::endpoint e) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = e.addr;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(e.port));
}

}  // namespace rdv_test
