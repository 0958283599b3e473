// Whatever a play server answers, the client reads it without writing past
// any buffer it was given and without waiting forever.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "media_client/service_conn.h"

namespace {

// Stands in for the service process: it always reports the process as running and the ready event
// as present, StartProcess returns 1, and Sleep returns at once, so no call here waits on real
// process state.
class quiet_host : public kavo::media::service_host {
public:
    bool ProcessRunning(std::wstring_view) override { return true; }
    int StartProcess(const std::wstring&, const std::vector<std::string>&) override { return 1; }
    bool ReadyEventExists() override { return true; }
    void Sleep(std::chrono::milliseconds) override {}
};

class owner : public kavo::media::conn_owner {
public:
    std::string ResourceId() const override { return std::string(40, 'f'); }
    void SetLocalError(int32_t) override {}
};

// Bytes of '#' kept past each buffer's usable length. If any of them changes, the client wrote
// past the size it was given.
constexpr size_t kGuard = 64;

// Checks every byte from `used` to the end of the buffer. It traps on the first one that is no
// longer '#'.
void check_guard(const std::vector<char>& buf, size_t used) {
    for (size_t i = used; i < buf.size(); ++i)
        if (buf[i] != '#') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 32768) return 0;
    static quiet_host host;
    static owner own;
    static mini_log log(L"/dev/null", false);
    kavo::media::conn_config config;
    // A short reply timeout keeps each run quick when the reply stream ends before a full answer.
    config.reply_timeout = std::chrono::milliseconds(20);
    kavo::media::service_conn conn(own, log, config, host);

    int pair[2];
    // pair[0] becomes the client's socket and pair[1] acts as the server.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // The reply stream is written whole, then the server side stops
    // writing. It stays open for reading: a closed peer would fail the
    // client's request before any reply byte was read.
    const uint8_t op = data[0];
    ssize_t off = 0;
    const auto rest = static_cast<ssize_t>(size - 1);
    // Keeps sending until the whole reply is queued or a send fails; a partial send only moves
    // `off` on.
    while (off < rest) {
        ssize_t n = ::send(pair[1], data + 1 + off, static_cast<size_t>(rest - off), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
    }
    ::shutdown(pair[1], SHUT_WR);
    conn.AdoptSocket(pair[0]);

    // The low bits of `op` pick the buffer size (1 to 37) and its high nibble picks the call. For
    // example, op 0x50 gives 80 % 37 + 1 = 7 and case 5, Seek.
    const size_t small = 1 + op % 37;
    std::vector<char> buf(small + kGuard, '#');
    std::vector<char> gong[4];
    for (auto& g : gong) g.assign(kavo::media::kMaxPayload + kGuard, '#');
    // Repeats the chosen call at most three times, stopping as soon as the connection drops.
    for (int round = 0; round < 3 && conn.IsConnected(); ++round) {
        switch ((op >> 4) % 8) {
            case 0:
                conn.Read(reinterpret_cast<uint8_t*>(buf.data()), static_cast<int32_t>(small));
                break;
            case 1:
                conn.GetAdInfo(buf.data(), static_cast<int32_t>(small));
                break;
            case 2:
                conn.GetGonggao(gong[0].data(), gong[1].data(), gong[2].data(), gong[3].data());
                break;
            case 3: {
                int32_t a, b;
                conn.GetBufferInfo(&a, &b);
                break;
            }
            case 4: {
                int64_t s;
                conn.Size(&s);
                break;
            }
            case 5:
                conn.Seek(1);
                break;
            case 6:
                conn.GetTaskInfo(buf.data(), static_cast<int32_t>(small));
                break;
            default:
                conn.DownloadRate();
                break;
        }
    }
    ::close(pair[1]);
    check_guard(buf, small);
    for (auto& g : gong) check_guard(g, kavo::media::kMaxPayload);
    return 0;
}
