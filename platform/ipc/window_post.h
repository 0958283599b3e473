#pragma once
// Window messages posted to another process's window. A window handle is a
// 32-bit number; the window layer binds the named object
// "window/<handle in decimal>", a datagram socket in the user's private
// folder, for each window that takes posts from other processes.
//
// Datagram format, 20 bytes, little-endian:
//   offset 0  uint32  message id (for example 2028)
//   offset 4  uint64  wParam
//   offset 12 int64   lParam
// One datagram is one posted message; a receiver drops datagrams of any
// other length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kavo::platform {

inline constexpr size_t kWindowPostSize = 20;

struct window_post {
    uint32_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
};

// The object name of a window's post socket ("window/<handle>").
std::string window_post_name(uint32_t window);

std::array<uint8_t, kWindowPostSize> encode_window_post(const window_post& post);
std::optional<window_post> decode_window_post(std::span<const uint8_t> datagram);

// Posts to the window of that handle; false when no such window takes posts.
bool post_window_message(uint32_t window, uint32_t message, uint64_t wparam, int64_t lparam);

}  // namespace kavo::platform
