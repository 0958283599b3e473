#pragma once
// The client side of the rendezvous protocol: logs into the server, runs the
// NAT-type test (tests 2, 3 and 4 with their retries) and keeps the server
// informed. It owns no socket and no thread: the engine's transport thread
// hands it the server's datagrams and calls its checks after every wait.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "transport/rdv_packet.h"
#include "transport/server_link_iface.h"

class server_link final : public server_link_iface {
public:
    static constexpr int64_t kRetryMs = 1000;
    static constexpr int64_t kKeepAliveSec = 3;
    static constexpr int kRetriesPerTest = 5;

    // `server_ip` is dotted text (the resolved server host); one that does
    // not convert leaves the link with the all-ones address, unreachable.
    server_link(server_link_host& host, const std::string& server_ip, uint16_t server_port);

    // server_link_iface. IsServerSource compares address and port as a
    // pair, never their sum. OnServerPacket drops (returns without effect)
    // what fails the length checks of rdv::parse_reply.
    bool IsServerSource(const sockaddr_in& from) const override;
    void SendCurrentRequest() override { SendRequest(static_cast<uint8_t>(step_)); }
    void OnServerPacket(const uint8_t* data, int len) override;
    void CheckTimeOUt() override;
    void OnServerTimeout() override;
    void KeepAlive() override;
    int SendPeerListRequest() override;

    void SendRequest(uint8_t cmd);

    int test_step() const { return step_; }
    int retry_count() const { return retries_; }
    const sockaddr_in& server_address(int i) const { return addr_[i]; }

private:
    int Send(const sockaddr_in& to, const uint8_t* data, int len);

    server_link_host& host_;
    sockaddr_in addr_[3]{};
    bool have_addr23_ = false;
    int step_ = rdv::CMD_LOGIN;
    int retries_ = 0;
    // Also written by SendPeerListRequest, which any thread may call.
    std::atomic<int64_t> last_request_ms_{0};
    int64_t last_keep_sec_ = 0;
    uint8_t flag_ = 0;
};
