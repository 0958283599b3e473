#pragma once
// The client side of the rendezvous protocol: logs into the server, runs the
// NAT-type test (tests 2, 3 and 4 with their retries), keeps the server
// informed and asks for the peer list. It owns no socket and no thread: the
// engine hands it the server's datagrams and calls Poll after every wait.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/mini_log.h"
#include "transport/rdv_clock.h"
#include "transport/rdv_packet.h"

// What the link needs of its engine.
class server_link_host {
public:
    virtual ~server_link_host() = default;
    // One datagram on the engine's socket: bytes sent, or -1 with errno set.
    virtual int SendToServer(const sockaddr_in& to, const uint8_t* data, int len) = 0;
    // Bytes 1-6 of the engine's NAT record: the bound address and port.
    virtual rdv::endpoint LocalEndpoint() = 0;
    // The 20-byte local peer id.
    virtual const uint8_t* LocalPeerId() = 0;
    virtual uint8_t NatStyle() = 0;
    virtual void SetNatStyle(uint8_t style) = 0;
    // Bytes 7-12: the address the server saw.
    virtual rdv::endpoint PublicEndpoint() = 0;
    virtual void SetPublicEndpoint(rdv::endpoint e) = 0;
    // 1 while a UPnP mapping is held, else 0.
    virtual int32_t UpnpIndicator() = 0;
    // A peer-list reply with a payload: count, then count 43-byte records.
    virtual void OnPeerList(const uint8_t* payload, size_t len) = 0;
};

class server_link {
public:
    static constexpr int64_t kRetryMs = 1000;
    static constexpr int64_t kServerTimeoutSec = 15;
    static constexpr int64_t kKeepAliveSec = 3;
    static constexpr int kRetriesPerTest = 5;

    // `server_ip` is dotted text (the resolved server host); one that does
    // not convert leaves the link with the all-ones address, unreachable.
    server_link(server_link_host* host, mini_log* log, rdv_clock* clock, const std::string& server_ip,
                uint16_t server_port);

    // Sends the login and starts the server silence count.
    void Start();
    // After every wait of the engine's loop: test retries, the server
    // time-out and the keep-alive.
    void Poll();

    // True when the datagram's source is one of the server's addresses
    // (compared as address and port, never as their sum).
    bool IsServerSource(const sockaddr_in& source) const;
    // A datagram from the server. False (dropped unparsed) when it fails the
    // length checks of rdv::parse_reply.
    bool OnServerPacket(const uint8_t* data, size_t len);

    void SendRequest(uint8_t cmd);
    void SendPeerListRequest();
    // The retry check of the NAT test.
    void CheckTimeOUt();

    int test_step() const { return step_; }
    int retry_count() const { return retries_; }
    const sockaddr_in& server_address(int i) const { return addr_[i]; }

private:
    int Send(const sockaddr_in& to, const uint8_t* data, int len);

    server_link_host* host_;
    mini_log* log_;
    rdv_clock* clock_;
    sockaddr_in addr_[3]{};
    bool have_addr23_ = false;
    int step_ = rdv::CMD_LOGIN;
    int retries_ = 0;
    int64_t last_request_ms_ = 0;
    int64_t last_keep_sec_ = 0;
    int64_t last_server_sec_ = 0;
    uint8_t flag_ = 0;
};

// The server host of nat_init as an address to send to: dotted text is used
// as it is; otherwise the host part of a URL (or the whole text) is looked
// up, at most six times while `keep_going` says so. Failure gives the name
// itself, which then converts to no address.
std::string resolve_server_host(const std::string& host, const std::function<bool()>& keep_going);
