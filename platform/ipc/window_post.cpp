/*
 * Turns a window post into the 20-byte little-endian datagram and back, and sends one to the
 * datagram socket bound under the window's object name. Each post opens a fresh unbound socket,
 * makes one non-blocking send and closes it, so a window nobody holds, or one whose queue is full,
 * just gives false.
 */
#include "platform/ipc/window_post.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/ipc/named_object.h"

namespace kavo::platform {

std::string window_post_name(uint32_t window) { return "window/" + std::to_string(window); }

std::array<uint8_t, kWindowPostSize> encode_window_post(const window_post& post) {
    std::array<uint8_t, kWindowPostSize> out{};
    // Byte i of a field holds its bits 8i to 8i+7, lowest first: message 2028 (0x7EC) gives
    // out[0]=0xEC, out[1]=0x07, out[2]=out[3]=0.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(post.message >> (8 * i));
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(post.wparam >> (8 * i));
    // The shifts run on the unsigned form so a negative lparam stays defined: -1 goes out as eight
    // 0xFF bytes and decodes back to -1.
    const auto l = static_cast<uint64_t>(post.lparam);
    for (int i = 0; i < 8; ++i) out[12 + i] = static_cast<uint8_t>(l >> (8 * i));
    return out;
}

std::optional<window_post> decode_window_post(std::span<const uint8_t> datagram) {
    if (datagram.size() != kWindowPostSize) return std::nullopt;
    window_post post;
    uint64_t l = 0;
    for (int i = 0; i < 4; ++i) post.message |= static_cast<uint32_t>(datagram[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) post.wparam |= static_cast<uint64_t>(datagram[4 + i]) << (8 * i);
    for (int i = 0; i < 8; ++i) l |= static_cast<uint64_t>(datagram[12 + i]) << (8 * i);
    post.lparam = static_cast<int64_t>(l);
    return post;
}

bool post_window_message(uint32_t window, uint32_t message, uint64_t wparam, int64_t lparam) {
    sockaddr_un addr;
    const socklen_t len = object_sockaddr(window_post_name(window), &addr);
    // Zero means no private folder, so no window can be reached.
    if (len == 0) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto bytes = encode_window_post({message, wparam, lparam});
    // A post never waits for a slow window.
    ssize_t n =
        ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    ::close(fd);
    // A failed or short send counts as not posted.
    return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace kavo::platform
