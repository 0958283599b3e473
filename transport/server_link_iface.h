#pragma once
// What the transport thread needs of the rendezvous link, and what the link
// may use of its engine. The transport thread owns one link, created after
// the socket is bound and deleted when the thread ends; every call below
// comes on the transport thread except SendPeerListRequest (any thread).
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/time/clock.h"

class mini_log;

// The engine side, implemented by udpx.
class server_link_host {
public:
    virtual ~server_link_host() = default;
    // One datagram on the engine's socket: bytes sent or -1 (last socket
    // error set).
    virtual int SendDatagram(const void* data, int len, const sockaddr_in& to) = 0;
    // A copy of the engine's 43-byte nat_info.
    virtual void GetNatInfo(uint8_t out[43]) = 0;
    virtual uint8_t NatStyle() = 0;
    virtual void SetNatStyle(uint8_t style) = 0;
    // The public address the server saw (both network order).
    virtual void SetPublicAddress(uint32_t ip, uint16_t port) = 0;
    // True once the gateway confirmed a UPnP mapping.
    virtual bool HasUpnpMapping() = 0;
    virtual kavo::clock& Clock() = 0;
    // The engine's log; may be null.
    virtual mini_log* Log() = 0;
    // Hands a peer-list payload (count, then 43-byte records; `len` bytes)
    // to the peer-list callback when one is registered.
    virtual void ReportPeerList(const uint8_t* payload, int len) = 0;
};

// The link, implemented by the rendezvous client.
class server_link_iface {
public:
    virtual ~server_link_iface() = default;
    // True when `from` is one of the server's three addresses.
    virtual bool IsServerSource(const sockaddr_in& from) const = 0;
    // Sends the request of the current test step (the login at first).
    virtual void SendCurrentRequest() = 0;
    // A datagram from the server that is at least 41 bytes long and holds
    // the whole payload its head announces. The engine has already noted
    // the time of the last server packet.
    virtual void OnServerPacket(const uint8_t* data, int len) = 0;
    // The retry check, run after every receive wait of at most a second.
    virtual void CheckTimeOUt() = 0;
    // The server was silent for more than 15 seconds: back to the login,
    // NAT style 0.
    virtual void OnServerTimeout() = 0;
    // Sends the keep-alive when one is due (style known, more than 3
    // seconds since the last).
    virtual void KeepAlive() = 0;
    // Sends the peer-list request. 0; -1 when it could not be sent.
    virtual int SendPeerListRequest() = 0;
};

// server_host: dotted IPv4 text as the engine resolved it (a name that did
// not resolve is passed as it stands); port in host order.
using server_link_factory = std::function<std::unique_ptr<server_link_iface>(
    server_link_host& host, const std::string& server_host, uint16_t server_port)>;

// The rendezvous client the engine uses unless given another.
std::unique_ptr<server_link_iface> create_server_link(server_link_host& host, const std::string& server_host,
                                                      uint16_t server_port);

// A link with no server: recognises no address and sends nothing.
class null_server_link final : public server_link_iface {
public:
    bool IsServerSource(const sockaddr_in&) const override { return false; }
    void SendCurrentRequest() override {}
    void OnServerPacket(const uint8_t*, int) override {}
    void CheckTimeOUt() override {}
    void OnServerTimeout() override {}
    void KeepAlive() override {}
    int SendPeerListRequest() override { return 0; }
};
