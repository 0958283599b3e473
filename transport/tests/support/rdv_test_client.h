#pragma once
// A rendezvous client for tests that need no whole transport engine: one
// real UDP socket, a server_link and a loop thread that feeds the link the
// server's datagrams and polls it, as the engine's receive loop does.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/server_link.h"

namespace rdv_test {

class rdv_test_client : public server_link_host {
public:
    // Binds `bind_ip`:0 (or adopts `fd`, an unbound UDP socket made
    // elsewhere, say inside another network namespace) and starts the loop.
    rdv_test_client(const std::string& server_ip, uint16_t server_port, const std::string& bind_ip,
                    const std::string& peer_id, int fd = -1);
    ~rdv_test_client() override;

    bool ok() const { return fd_ >= 0; }
    uint8_t style() const { return style_.load(); }
    rdv::endpoint public_endpoint();
    rdv::endpoint local_endpoint() const { return local_; }
    // Asks for the peer list on the loop thread.
    void RequestPeerList() { want_list_ = true; }
    // Peer lists received so far, each as its records.
    std::vector<std::vector<rdv::peer_record>> lists();
    void SetUpnp(bool on) { upnp_ = on ? 1 : 0; }
    int server_datagrams() const { return server_datagrams_.load(); }

    // server_link_host
    int SendDatagram(const void* data, int len, const sockaddr_in& to) override;
    void GetNatInfo(uint8_t out[43]) override;
    uint8_t NatStyle() override { return style_.load(); }
    void SetNatStyle(uint8_t s) override { style_ = s; }
    void SetPublicAddress(uint32_t ip, uint16_t port) override;
    bool HasUpnpMapping() override { return upnp_.load() != 0; }
    transport_clock& Clock() override { return default_transport_clock(); }
    mini_log* Log() override { return nullptr; }
    void ReportPeerList(const uint8_t* payload, int len) override;

private:
    void Loop();

    int fd_ = -1;
    uint8_t id_[rdv::kPeerIdLen] = {};
    rdv::endpoint local_;
    std::atomic<uint8_t> style_{0};
    std::atomic<int32_t> upnp_{0};
    std::atomic<bool> want_list_{false};
    std::atomic<bool> running_{true};
    std::atomic<int> server_datagrams_{0};
    std::mutex mutex_;
    rdv::endpoint public_;
    std::vector<std::vector<rdv::peer_record>> lists_;
    server_link link_;
    std::thread thread_;
};

}  // namespace rdv_test
