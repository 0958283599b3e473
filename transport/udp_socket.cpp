// The engine's real UDP socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "transport/datagram_socket.h"
#include "transport/socket_error.h"
#include "transport/spin_gate.h"

int datagram_socket::SendBatch(const datagram_out* d, int n) {
    for (int i = 0; i < n; ++i)
        if (SendTo(d[i].data, d[i].len, d[i].to) < 1) return i;
    return n;
}

int datagram_socket::RecvBatch(datagram_in* d, int n, int timeout_ms) {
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

void fill_msg(mmsghdr& m, iovec& iov, void* buf, int len, const sockaddr_in* name) {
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
    ~udp_socket() override {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
    }
    bool Valid() const { return fd_ >= 0; }

    int Bind(uint32_t addr, uint16_t port) override {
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
        // Runs of datagrams from one sender may arrive joined; RecvBatch
        // cuts them apart.
        int on = 1;
        ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        return 0;
    }

    uint16_t LocalPort() const override { return port_; }
    int Handle() const override { return fd_; }

    int SendTo(const void* data, int len, const sockaddr_in& to) override {
        for (;;) {
            ssize_t n =
                ::sendto(fd_, data, size_t(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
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

    int SendBatch(const datagram_out* d, int n) override {
        int done = 0;
        while (done < n) {
            // Runs of datagrams to one address, all of one length but the
            // last, go as one segmented send when the system can: the kernel
            // cuts them apart again, so the wire sees the same datagrams.
            mmsghdr msgs[kBatch];
            iovec iov[kIov];
            alignas(cmsghdr) char ctl[kBatch][CMSG_SPACE(sizeof(uint16_t))];
            int first[kBatch + 1];
            int m = 0;
            int used = 0;
            int i = done;
            const bool gso = gso_.load(std::memory_order_relaxed);
            while (m < kBatch && i < n && used < kIov) {
                int j = i + 1;
                int total = d[i].len;
                while (gso && j < n && j - i < kMaxSegments && used + (j - i) < kIov && d[j - 1].len == d[i].len &&
                       d[j].len <= d[i].len && d[j].len > 0 && total + d[j].len <= kMaxSend &&
                       same_address(d[j].to, d[i].to)) {
                    total += d[j].len;
                    ++j;
                }
                first[m] = i;
                fill_msg(msgs[m], iov[used], const_cast<void*>(d[i].data), d[i].len, &d[i].to);
                // The run's datagrams are the message's pieces, one after
                // the other.
                for (int k = i + 1; k < j; ++k) iov[used + (k - i)] = {const_cast<void*>(d[k].data), size_t(d[k].len)};
                msgs[m].msg_hdr.msg_iovlen = size_t(j - i);
                if (j - i > 1) {
                    msgs[m].msg_hdr.msg_control = ctl[m];
                    msgs[m].msg_hdr.msg_controllen = sizeof ctl[m];
                    cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const uint16_t seg = uint16_t(d[i].len);
                    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
                }
                used += j - i;
                ++m;
                i = j;
            }
            first[m] = i;
            const int r = ::sendmmsg(fd_, msgs, unsigned(m), MSG_NOSIGNAL);
            if (r > 0) {
                done = first[r];
                continue;
            }
            if (first[1] - first[0] > 1) {
                // Segmented sends refused (no support on this system or
                // route): plain sends from now on; a full queue is waited
                // for as below.
                if (errno != EAGAIN && errno != EINTR) gso_.store(false);
                if (errno == EAGAIN) {
                    pollfd p{fd_, POLLOUT, 0};
                    if (::poll(&p, 1, 5) > 0 && !shut_.load()) continue;
                    set_last_socket_error(socket_error_from_errno(EAGAIN));
                    return done;
                }
                continue;
            }
            // The first of the rest failed: SendTo waits for room or sets
            // the error for it, as for a single datagram.
            if (SendTo(d[done].data, d[done].len, d[done].to) < 1) return done;
            ++done;
        }
        return n;
    }

    int RecvBatch(datagram_in* d, int n, int timeout_ms) override {
        const auto start = spin_gate::clock::now();
        const bool waits = timeout_ms > 0;
        for (;;) {
            if (const int served = Serve(d, n); served > 0) {
                gate_.Waited(spin_gate::clock::now() - start);
                return served;
            }
            if (shut_.load()) {
                set_last_socket_error(kWsaENotSock);
                return -1;
            }
            if (Fill() > 0) continue;
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            if (errno != EAGAIN) {
                set_last_socket_error(socket_error_from_errno(errno));
                return -1;
            }
            // Each look is a system call: a few microseconds apart is soon
            // enough for a datagram and costs a fraction of the calls.
            auto next_look = spin_gate::clock::now();
            const auto look = [&] {
                const auto now = spin_gate::clock::now();
                if (now < next_look) return false;
                next_look = now + kLookEvery;
                return Fill() > 0;
            };
            if (timeout_ms > 0 && gate_.Poll(look, start + std::chrono::milliseconds(timeout_ms))) continue;
            pollfd p{fd_, POLLIN, 0};
            const int pr = ::poll(&p, 1, timeout_ms);
            if (pr == 0) {
                // A look that finds nothing is no wait; a timeout is a long one.
                if (waits) gate_.Waited(spin_gate::kShort);
                return 0;
            }
            if (pr < 0 && errno != EINTR) {
                set_last_socket_error(socket_error_from_errno(errno));
                return -1;
            }
            if (p.revents & (POLLHUP | POLLNVAL)) shut_.store(true);
            timeout_ms = 0;
        }
    }

    int RecvFrom(void* buf, int cap, sockaddr_in* from, int timeout_ms) override {
        for (;;) {
            if (shut_.load()) {
                set_last_socket_error(kWsaENotSock);
                return -1;
            }
            socklen_t alen = sizeof(sockaddr_in);
            sockaddr_in src{};
            ssize_t n = ::recvfrom(fd_, buf, size_t(cap), MSG_TRUNC, reinterpret_cast<sockaddr*>(&src), &alen);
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

    void Shutdown() override {
        shut_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    static constexpr int kMaxSegments = 64;
    static constexpr std::chrono::microseconds kLookEvery{5};
    static constexpr int kIov = 1024;
    static constexpr int kMaxSend = 65000;
    static constexpr int kStage = 16;
    static constexpr size_t kStageBytes = 65536;

    static bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }

    // Reads what is waiting into the receive staging buffers (coalesced
    // runs arrive whole when the system joins them): the count of buffers
    // filled; 0 or -1 with errno when none.
    int Fill() {
        // Not zeroed: a page of it is only resident once a datagram lands
        // there, and most datagrams are far smaller than their slot.
        if (!stage_in_) stage_in_ = std::make_unique_for_overwrite<uint8_t[]>(kStage * kStageBytes);
        mmsghdr msgs[kStage];
        iovec iov[kStage];
        alignas(cmsghdr) char ctl[kStage][CMSG_SPACE(sizeof(int))];
        for (int i = 0; i < kStage; ++i) {
            fill_msg(msgs[i], iov[i], stage_in_.get() + size_t(i) * kStageBytes, int(kStageBytes), &in_[i].from);
            msgs[i].msg_hdr.msg_control = ctl[i];
            msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
        }
        const int r = ::recvmmsg(fd_, msgs, kStage, MSG_DONTWAIT, nullptr);
        if (r <= 0) return r;
        in_count_ = 0;
        for (int i = 0; i < r; ++i) {
            if (msgs[i].msg_len == 0) continue;  // an empty datagram carries nothing
            staged& st = in_[in_count_];
            if (i != in_count_) {
                std::memmove(stage_in_.get() + size_t(in_count_) * kStageBytes,
                             stage_in_.get() + size_t(i) * kStageBytes, msgs[i].msg_len);
                st.from = in_[i].from;
            }
            st.len = int(msgs[i].msg_len);
            st.segment = st.len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int seg = 0;
                    std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
                    if (seg > 0) st.segment = seg;
                }
            }
            ++in_count_;
        }
        in_next_ = 0;
        in_offset_ = 0;
        return in_count_ > 0 ? in_count_ : (errno = EAGAIN, 0);
    }

    // Hands out staged datagrams, one per slot.
    int Serve(datagram_in* d, int n) {
        int got = 0;
        while (got < n && in_next_ < in_count_) {
            const staged& st = in_[in_next_];
            const uint8_t* base = stage_in_.get() + size_t(in_next_) * kStageBytes;
            const int len = std::min(st.segment, st.len - in_offset_);
            std::memcpy(d[got].buf, base + in_offset_, size_t(std::min(len, d[got].cap)));
            d[got].len = len;
            d[got].from = st.from;
            ++got;
            in_offset_ += len;
            if (in_offset_ >= st.len) {
                ++in_next_;
                in_offset_ = 0;
            }
        }
        return got;
    }

    struct staged {
        sockaddr_in from{};
        int len = 0;
        int segment = 0;
    };

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> shut_{false};
    spin_gate gate_;  // of the one receiving thread
    std::atomic<bool> gso_{true};
    // Receiving thread only.
    std::unique_ptr<uint8_t[]> stage_in_;
    staged in_[kStage];
    int in_count_ = 0, in_next_ = 0, in_offset_ = 0;
};

}  // namespace

std::unique_ptr<datagram_socket> make_udp_socket() {
    auto s = std::make_unique<udp_socket>();
    if (!s->Valid()) return nullptr;
    return s;
}
