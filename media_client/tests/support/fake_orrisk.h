#pragma once
// A recording stand-in for the decoder: every trelk_* call is noted with
// its arguments, results can be set, and the registered stream callbacks
// can be driven as the decoder's own threads would.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder/callback_input.h"
#include "decoder/trelk.h"

namespace fake_orrisk {

struct call {
    std::string name;
    std::vector<int64_t> args;
    std::wstring text;  // trelk_open's address
};

void reset();
std::vector<call> calls();
std::vector<std::string> names();
// Waits until a call of that name was made `count` times.
bool wait_for(const std::string& name, size_t count, std::chrono::milliseconds timeout);

// Result of every call whose result the caller passes on.
void set_result(int32_t r);

// Runs inside trelk_close before it returns, as a decoder's close waits
// for its stream thread (empty: nothing). Cleared by reset().
void set_close_hook(std::function<void()> hook);

// The owner and stream callbacks as the decoder keeps them.
using callbacks = kavo::orrisk::stream_callbacks;
callbacks registered();

}  // namespace fake_orrisk
