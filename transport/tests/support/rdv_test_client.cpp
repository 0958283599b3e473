/*
 * A bare rendezvous client for tests: one UDP socket and one thread that pass server datagrams to
 * link_ and drive its requests, time-outs and keep-alives. The client acts as link_'s host. It
 * supplies NAT info and sends datagrams for the link. It also stores the public address and the
 * peer lists the link reports, under mutex_, so tests on other threads can read them.
 */
#include "support/rdv_test_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rdv_test {

rdv_test_client::rdv_test_client(const std::string& server_ip, uint16_t server_port, const std::string& bind_ip,
                                 const std::string& peer_id, int fd)
    : link_(*this, server_ip, server_port) {
    std::memcpy(id_, peer_id.data(), std::min(peer_id.size(), sizeof id_));
    // A passed-in fd is adopted and later closed here; otherwise a new UDP socket is made. The
    // port stays 0, so bind picks an ephemeral port, which getsockname reads back into local_.
    fd_ = fd >= 0 ? fd : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_ip.c_str(), &sa.sin_addr);
    // On failure fd_ becomes -1 and no thread starts, so the client never sends anything.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    socklen_t sl = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    local_ = rdv::endpoint::from(sa);
    thread_ = std::thread([this] { Loop(); });
}

rdv_test_client::~rdv_test_client() {
    running_ = false;
    // Loop waits in poll for at most 50 ms at a time, so this join lasts about that long after
    // running_ is cleared.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

rdv::endpoint rdv_test_client::public_endpoint() {
    std::lock_guard lock(mutex_);
    return public_;
}

void rdv_test_client::SetPublicAddress(uint32_t ip, uint16_t port) {
    std::lock_guard lock(mutex_);
    public_ = {ip, port};
}

void rdv_test_client::GetNatInfo(uint8_t out[43]) {
    // Layout of the 43 bytes: byte 0 is the style, 1-4 and 5-6 the local address and port, 7-10
    // and 11-12 the public ones, 13-32 the id, and the rest is zero.
    std::memset(out, 0, 43);
    out[0] = style_.load();
    std::memcpy(out + 1, &local_.addr, 4);
    std::memcpy(out + 5, &local_.port, 2);
    const rdv::endpoint pub = public_endpoint();
    std::memcpy(out + 7, &pub.addr, 4);
    std::memcpy(out + 11, &pub.port, 2);
    std::memcpy(out + 13, id_, 20);
}

std::vector<std::vector<rdv::peer_record>> rdv_test_client::lists() {
    std::lock_guard lock(mutex_);
    return lists_;
}

int rdv_test_client::SendDatagram(const void* data, int len, const sockaddr_in& to) {
    return static_cast<int>(
        ::sendto(fd_, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

void rdv_test_client::ReportPeerList(const uint8_t* payload, int len_in) {
    const size_t len = static_cast<size_t>(len_in);
    int32_t count = 0;
    std::memcpy(&count, payload, 4);
    std::vector<rdv::peer_record> records;
    // The count comes from the payload, but reading stops where the payload ends: a count of 5
    // with room for 2 records yields 2.
    for (int32_t i = 0; i < count && 4 + (i + 1) * rdv::kNatInfoLen <= len; ++i)
        records.push_back(rdv::peer_record::read(payload + 4 + i * rdv::kNatInfoLen));
    std::lock_guard lock(mutex_);
    lists_.push_back(std::move(records));
}

void rdv_test_client::Loop() {
    link_.SendCurrentRequest();
    int64_t last_server_ms = Clock().NowMs();
    uint8_t buf[2048];
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            sockaddr_in from{};
            socklen_t sl = sizeof from;
            // MSG_TRUNC makes recvfrom return the datagram's full length, so a datagram larger
            // than buf fails the size check and is dropped rather than read cut short.
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &sl);
            if (n > 0 && static_cast<size_t>(n) <= sizeof buf && link_.IsServerSource(from)) {
                ++server_datagrams_;
                last_server_ms = Clock().NowMs();
                link_.OnServerPacket(buf, static_cast<int>(n));
            }
        }
        // exchange clears the flag as it reads it, so each request raised by another thread is
        // sent once.
        if (want_list_.exchange(false)) link_.SendPeerListRequest();
        link_.CheckTimeOUt();
        // After 15 s without a server datagram the link is told of a time-out, and the timer
        // restarts, so this fires at most once every 15 s.
        if (Clock().NowMs() - last_server_ms > 15000) {
            link_.OnServerTimeout();
            last_server_ms = Clock().NowMs();
        }
        link_.KeepAlive();
    }
}

}  // namespace rdv_test
