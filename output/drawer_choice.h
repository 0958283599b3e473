#pragma once
// The choice behind CreateScellig: the overlay drawer first, the software
// drawer when the overlay cannot be prepared; null when neither can.
#include "output/base_drawer.h"
#include "output/video_port.h"

#include <memory>

namespace kavo::scellig {

std::unique_ptr<base_drawer> create_drawer(uintptr_t window, int32_t width, int32_t height, const port_factory& ports);

}  // namespace kavo::scellig
