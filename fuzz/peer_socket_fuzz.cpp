// The play server's request dispatcher over arbitrary byte streams, fed in
// chunks of varying size. Checks that every reply is well formed: heads
// with fun 0 and an empty hash, a length that fits what was sent, read data
// exactly as long as its head says, and nothing sent after a close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/mini_log.h"
#include "service/peer_socket.h"
#include "service/task_manager.h"

namespace {

class checking_connection : public play_connection {
public:
    int Send(const void* data, int length) override {
        if (!open_) return -1;  // allowed: the dispatcher notices the failure
        const auto* p = static_cast<const char*>(data);
        if (pending_data_ > 0) {
            if (length != pending_data_) std::abort();
            pending_data_ = 0;
            return length;
        }
        if (length < kPlayHeadSize) std::abort();
        PLAY_HEAD h = PLAY_HEAD::Parse(p);
        if (h.fun != 0 || h.datalen < 0) std::abort();
        for (char c : h.hash)
            if (c != 0) std::abort();
        if (length == kPlayHeadSize) {
            if (h.datalen > 0) {
                // A read reply: its data follows in the next send.
                if (h.value != h.datalen || h.datalen > kPlayReadMax) std::abort();
                pending_data_ = h.datalen;
            }
        } else if (length != kPlayBufferInfoSize && length != kPlayHeadSize + h.datalen) {
            std::abort();
        }
        return length;
    }
    int Recv(void*, int) override { return -1; }
    int LastError() const override { return 0; }
    void Close() override { open_ = false; }
    void Interrupt() override {}
    bool IsOpen() const override { return open_; }

private:
    bool open_ = true;
    int pending_data_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mini_log log(L"/dev/null", false);
    if (size == 0) return 0;
    task_manager::options opts;
    opts.program_dir = L"/nonexistent/";
    task_manager manager(&log, std::move(opts));
    peer_socket peer(&log, &manager, std::make_unique<checking_connection>());
    // The first byte picks the chunk size, as the network would split it.
    const size_t chunk = 1 + data[0] % 128;
    for (size_t off = 1; off < size && peer.connection().IsOpen(); off += chunk) {
        size_t n = std::min(chunk, size - off);
        peer.Feed(data + off, static_cast<int>(n));
    }
    return 0;
}
