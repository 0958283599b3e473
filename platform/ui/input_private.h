#pragma once
// Shared between the window layer's queue code and its display reader.
// Plain types (UINT and DWORD are these), so that it needs nothing of
// window.h, which the code that uses it includes anyway.
#include <cstdint>

namespace kavo::ui {

// Posted by the display reader when another program took the keyboard.
inline constexpr unsigned int kFocusLostMessage = 0x7F01;
// Posted by another process through a window's post socket: show the
// window (wParam: the show command) or bring it to the foreground.
inline constexpr unsigned int kRemoteShowMessage = 0x7F02;
inline constexpr unsigned int kRemoteForegroundMessage = 0x7F03;
// Posted by the display reader when a window's X window was destroyed by
// another program (the host window it was placed in went away).
inline constexpr unsigned int kWindowGoneMessage = 0x7F04;
// Posted by the display reader when the window manager moved or sized a
// top-level window (the user dragged or sized it, or maximised it there):
// the window's thread takes the server's place and size as its own.
inline constexpr unsigned int kWindowConfiguredMessage = 0x7F05;

// Mouse input for a window at client point (x, y), event time in ms:
// follows capture, synthesises double clicks for classes that ask for them.
// The caller holds the window layer's lock.
void mouse_input_locked(uint32_t id, unsigned int msg, int x, int y, uint32_t time);

}  // namespace kavo::ui
