#pragma once
// Size of the window the picture goes into: the X window's client size on
// the display named by DISPLAY, or nothing for a headless window.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kavo::orrisk {

class window_size_source {
public:
    virtual ~window_size_source() = default;
    virtual std::optional<std::pair<int32_t, int32_t>> size() = 0;
};

// Never null; answers nothing when there is no display or no such window.
std::unique_ptr<window_size_source> open_window_size(uintptr_t window);

}  // namespace kavo::orrisk
