// The engine's real UDP socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "transport/datagram_socket.h"
#include "transport/socket_error.h"

int datagram_socket::SendBatch(const datagram_out* d, int n)
{
    for (int i = 0; i < n; ++i)
        if (SendTo(d[i].data, d[i].len, d[i].to) < 1) return i;
    return n;
}

int datagram_socket::RecvBatch(datagram_in* d, int n, int timeout_ms)
{
    int got = 0;
    while (got < n) {
        const int r = RecvFrom(d[got].buf, d[got].cap, &d[got].from, got == 0 ? timeout_ms : 0);
        if (r <= 0) return got > 0 ? got : r;
        d[got++].len = r;
    }
    return got;
}

namespace {

// Most datagrams one sendmmsg / recvmmsg call moves.
constexpr int kBatch = 64;

void fill_msg(mmsghdr& m, iovec& iov, void* buf, int len, const sockaddr_in* name)
{
    iov = {buf, size_t(len)};
    m = {};
    m.msg_hdr.msg_name = const_cast<sockaddr_in*>(name);
    m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
}

class udp_socket final : public datagram_socket {
public:
    udp_socket() { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
    ~udp_socket() override
    {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
    }
    bool Valid() const { return fd_ >= 0; }

    int Bind(uint32_t addr, uint16_t port) override
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = addr;
        sa.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            set_last_socket_error(socket_error_from_errno(errno));
            return -1;
        }
        // A large receive buffer rides out bursts while the transport
        // thread hands datagrams on.
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        return 0;
    }

    uint16_t LocalPort() const override { return port_; }
    int Handle() const override { return fd_; }

    int SendTo(const void* data, int len, const sockaddr_in& to) override
    {
        for (;;) {
            ssize_t n = ::sendto(fd_, data, size_t(len), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n >= 0) return int(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The socket's send queue is full: wait briefly for room
                // rather than lose the datagram outright.
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 5) > 0 && !shut_.load()) continue;
            }
            set_last_socket_error(socket_error_from_errno(errno));
            return -1;
        }
    }

    int SendBatch(const datagram_out* d, int n) override
    {
        int done = 0;
        while (done < n) {
            mmsghdr msgs[kBatch];
            iovec iov[kBatch];
            const int k = std::min(n - done, kBatch);
            for (int i = 0; i < k; ++i) {
                const datagram_out& o = d[done + i];
                fill_msg(msgs[i], iov[i], const_cast<void*>(o.data), o.len, &o.to);
            }
            const int r = ::sendmmsg(fd_, msgs, unsigned(k), MSG_NOSIGNAL);
            if (r > 0) {
                done += r;
                continue;
            }
            // The first of the rest failed: SendTo waits for room or sets
            // the error for it, as for a single datagram.
            if (SendTo(d[done].data, d[done].len, d[done].to) < 1) return done;
            ++done;
        }
        return n;
    }

    int RecvBatch(datagram_in* d, int n, int timeout_ms) override
    {
        for (;;) {
            if (shut_.load()) {
                set_last_socket_error(kWsaENotSock);
                return -1;
            }
            mmsghdr msgs[kBatch];
            iovec iov[kBatch];
            const int k = std::min(n, kBatch);
            for (int i = 0; i < k; ++i) {
                fill_msg(msgs[i], iov[i], d[i].buf, d[i].cap, &d[i].from);
            }
            const int r = ::recvmmsg(fd_, msgs, unsigned(k), MSG_TRUNC | MSG_DONTWAIT, nullptr);
            if (r > 0) {
                // Empty datagrams carry nothing: squeeze them out.
                int kept = 0;
                for (int i = 0; i < r; ++i) {
                    if (msgs[i].msg_len == 0) continue;
                    if (kept != i) {
                        std::memcpy(d[kept].buf, d[i].buf, std::min<size_t>(size_t(d[kept].cap), msgs[i].msg_len));
                        d[kept].from = d[i].from;
                    }
                    d[kept++].len = int(msgs[i].msg_len);
                }
                if (kept > 0) return kept;
                continue;
            }
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            if (errno != EAGAIN) {
                set_last_socket_error(socket_error_from_errno(errno));
                return -1;
            }
            pollfd p{fd_, POLLIN, 0};
            const int pr = ::poll(&p, 1, timeout_ms);
            if (pr == 0) return 0;
            if (pr < 0 && errno != EINTR) {
                set_last_socket_error(socket_error_from_errno(errno));
                return -1;
            }
            if (p.revents & (POLLHUP | POLLNVAL)) shut_.store(true);
            timeout_ms = 0;
        }
    }

    int RecvFrom(void* buf, int cap, sockaddr_in* from, int timeout_ms) override
    {
        for (;;) {
            if (shut_.load()) {
                set_last_socket_error(kWsaENotSock);
                return -1;
            }
            socklen_t alen = sizeof(sockaddr_in);
            sockaddr_in src{};
            ssize_t n = ::recvfrom(fd_, buf, size_t(cap), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&src), &alen);
            if (n > 0) {
                if (from) *from = src;
                return int(n);
            }
            if (n == 0) continue;  // an empty datagram carries nothing: skip it
            if (errno == EINTR) continue;
            if (errno == ECONNREFUSED) continue;  // a late ICMP for an earlier send
            if (errno != EAGAIN) {
                set_last_socket_error(socket_error_from_errno(errno));
                return -1;
            }
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, timeout_ms);
            if (r == 0) return 0;
            if (r < 0 && errno != EINTR) {
                set_last_socket_error(socket_error_from_errno(errno));
                return -1;
            }
            if (p.revents & (POLLHUP | POLLNVAL)) shut_.store(true);
            timeout_ms = 0;
        }
    }

    void Shutdown() override
    {
        shut_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> shut_{false};
};

}  // namespace

std::unique_ptr<datagram_socket> make_udp_socket()
{
    auto s = std::make_unique<udp_socket>();
    if (!s->Valid()) return nullptr;
    return s;
}
