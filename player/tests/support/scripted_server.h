#pragma once
// Test stand-ins of the player's tests: a scripted play server on loopback
// and a player control that records what its host asks of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/activex/iweb_player_wnd.h"
#include "service/play_head.h"

namespace morvid_test {

// A play server that answers each request head with what `reply` gives
// (bytes, sent in the pieces listed), one client at a time.
class scripted_server {
public:
    using reply_fn = std::function<std::vector<std::string>(const PLAY_HEAD&)>;
    explicit scripted_server(reply_fn reply, uint16_t port = 0) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~scripted_server() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            for (;;) {
                char head[kPlayHeadSize];
                size_t got = 0;
                while (got < sizeof head && !stop_) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 50) <= 0) continue;
                    const ssize_t n = ::recv(c, head + got, sizeof head - got, 0);
                    if (n <= 0) break;
                    got += static_cast<size_t>(n);
                }
                if (got < sizeof head) break;
                ++requests_;
                for (const std::string& piece : reply_(PLAY_HEAD::Parse(head))) {
                    ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            ::close(c);
        }
    }
    reply_fn reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A get_res_list reply carrying `payload`.
inline std::string list_reply(const std::string& payload) {
    PLAY_HEAD h;
    h.fun = static_cast<int32_t>(play_cmd::get_res_list);
    h.datalen = static_cast<int32_t>(payload.size());
    return h.Bytes() + payload;
}

// One row of a resource list as the service encodes it.
inline std::string res_row(const std::string& id, const std::string& file, const std::string& folder,
                           const std::string& addr, const std::string& viewname = "", int64_t size = 100,
                           int64_t down_size = 5) {
    auto s = [](const std::string& t) { return std::to_string(t.size()) + ":" + t; };
    return "d4:file" + s(file) + "8:filepath" + s(folder) + "9:down_size" + s(std::to_string(down_size)) +
           "8:play_posi0e6:refurl0:8:res_addr" + s(addr) + "9:res_stylei0e4:size" + s(std::to_string(size)) +
           "7:task_id" + s(id) + "8:viewname" + s(viewname) + "e";
}

// What the in-process fake control was asked.
struct fake_player_log {
    std::vector<std::wstring> opened;
    LONG mode = 0;
    int set_mode_calls = 0;
    HWND host = nullptr;
    LONG playing = 0;  // what IsPlaying answers
    int stops = 0;
    std::vector<WPARAM> keys;  // the keys the control's window was given
};
fake_player_log& player_log();
// Registers the fake control under the player control's class id;
// `with_window`: it makes a window of its own that takes Space, Enter,
// the arrows and Page Up/Down as the player's default hot keys (and logs
// every key it is given).
void RegisterFakePlayer(bool with_window = false);

}  // namespace morvid_test
