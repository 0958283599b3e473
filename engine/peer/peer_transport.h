#pragma once
// What the peer side asks of the UDP transport, behind an interface: the
// engine passes calls through to the transport library's nat_* functions,
// tests use an in-process network (tests/support/fake_transport.h). Handles
// are the transport's opaque connection objects.
#include <array>
#include <cstdint>

using nat_handle = void*;

// The transport's 43-byte NAT record, byte by byte.
struct nat_info_record {
    std::array<uint8_t, 43> bytes{};

    uint8_t Style() const { return bytes[0]; }
    // Both in network byte order, as the record holds them.
    uint32_t LocalIp() const { return word(1); }
    uint16_t LocalPortNet() const { return half(5); }
    uint32_t PublicIp() const { return word(7); }
    uint16_t PublicPortNet() const { return half(11); }

private:
    uint32_t word(int at) const {
        uint32_t v;
        __builtin_memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    uint16_t half(int at) const {
        uint16_t v;
        __builtin_memcpy(&v, bytes.data() + at, 2);
        return v;
    }
};

class peer_transport {
public:
    virtual ~peer_transport() = default;
    // True when the connect was queued; the outcome comes through the
    // connect callback with `user` as its user data.
    virtual bool Connect(const char* peer_id, const char* ip, uint16_t port, void* user, int32_t task_id) = 0;
    // Bytes taken (1..length), 0 when the send buffer is full, -1 on error.
    virtual int Send(nat_handle h, const void* data, int length) = 0;
    // Raises the close event (8) on the calling thread before it returns.
    virtual int Close(nat_handle h) = 0;
    // The handle is not used by the caller afterwards.
    virtual int Delete(nat_handle h) = 0;
    virtual int SetData(nat_handle h, void* user) = 0;
    // Address and port in network byte order.
    virtual int GetRemoteName(nat_handle h, uint32_t* ip, uint16_t* port) = 0;
    virtual int GetNatInfo(nat_info_record& out) = 0;
    virtual uint16_t GetUdpUpnpPort() = 0;
};

// Connect results and events the transport reports.
enum : int {
    kNatConnectOk = 0,
    kNatConnectTimeout = 6,
    kNatEventRemoteClose = 7,
    kNatEventClose = 8,
    kNatEventKeepTimeout = 9,
};
