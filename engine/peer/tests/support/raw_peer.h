#pragma once
// A scripted remote peer on the fake transport: it accepts or dials one
// connection, sends whatever bytes a test gives, and splits what it
// receives into the remote handshake and framed messages for assertions.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/peer/async_socket_ex.h"
#include "engine/peer/peer_wire.h"
#include "support/fake_transport.h"

namespace peer_test {

class raw_peer : public CAsyncSocketEx {
public:
    raw_peer(fake_network& net, const std::string& ip, uint16_t port)
        : CAsyncSocketEx(&transport_), transport_(net, ip, port) {
        transport_.on_accept = [this](nat_handle h) {
            SetAttached(true);
            SetHandle(h);
            transport_.SetData(h, UserKey());
        };
    }
    ~raw_peer() override {
        if (m_hConn) {
            transport_.SetData(m_hConn, nullptr);
            transport_.Close(m_hConn);
            transport_.Delete(m_hConn);
            m_hConn = nullptr;
        }
    }

    bool Dial(const std::string& ip, uint16_t port) {
        SetAttached(true);
        return Connect("", ip.c_str(), port, 1);
    }
    // Queued: the transport takes at most its buffer's room at a time.
    void SendBytes(const std::string& b) {
        pending_ += b;
        Flush();
    }
    void Flush() {
        while (!pending_.empty()) {
            const int n = Send(pending_.data(), static_cast<int>(pending_.size()));
            if (n <= 0) return;
            pending_.erase(0, static_cast<size_t>(n));
        }
    }
    void OnSend(int) override { Flush(); }
    void SendHandshake(const std::array<uint8_t, 20>& hash, const std::array<uint8_t, 20>& id) {
        const auto h = build_handshake(hash.data(), id.data());
        SendBytes(std::string(reinterpret_cast<const char*>(h.data()), h.size()));
    }
    // A framed message: id and payload.
    void SendMessage(const std::string& body) {
        std::string frame(4, '\0');
        put_u32_be(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(body.size()));
        SendBytes(frame + body);
    }
    static std::string U32(uint32_t v) {
        std::string s(4, '\0');
        put_u32_be(reinterpret_cast<uint8_t*>(s.data()), v);
        return s;
    }
    static std::string Request(uint8_t id, int32_t index, int32_t begin, int32_t length) {
        return std::string(1, static_cast<char>(id)) + U32(static_cast<uint32_t>(index)) +
               U32(static_cast<uint32_t>(begin)) + U32(static_cast<uint32_t>(length));
    }

    void OnConnect(int code) override { connected = code == 0; }
    void OnReceiveData(const uint8_t* data, int length, int) override {
        received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    void OnClose(int event) override { closed_event = event; }

    // The messages after the 68-byte handshake (keep-alives as empty
    // strings), or all frames when `with_handshake` is false.
    std::vector<std::string> Messages(bool with_handshake = true) const {
        std::vector<std::string> out;
        size_t at = with_handshake ? kHandshakeSize : 0;
        while (received.size() >= at + 4) {
            const uint32_t n = get_u32_be(reinterpret_cast<const uint8_t*>(received.data() + at));
            if (received.size() < at + 4 + n) break;
            out.push_back(received.substr(at + 4, n));
            at += 4 + n;
        }
        return out;
    }
    // Messages with the given id.
    std::vector<std::string> OfId(uint8_t id, bool with_handshake = true) const {
        std::vector<std::string> out;
        for (auto& m : Messages(with_handshake))
            if (!m.empty() && static_cast<uint8_t>(m[0]) == id) out.push_back(m);
        return out;
    }

    fake_transport& Transport() { return transport_; }

    std::string received;
    bool connected = false;
    int closed_event = 0;

private:
    std::string pending_;
    fake_transport transport_;
};

}  // namespace peer_test
