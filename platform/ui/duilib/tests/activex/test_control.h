#pragma once
// What the test control library records of its hosting, read by the tests
// through the exported TestControlState().
#include "platform/ui/com.h"

// {5D0C2A71-3B8E-4F6A-9C14-7E2B90A1C3D5}
inline constexpr CLSID CLSID_TestControl = {
    0x5D0C2A71, 0x3B8E, 0x4F6A, {0x9C, 0x14, 0x7E, 0x2B, 0x90, 0xA1, 0xC3, 0xD5}};

struct test_control_state {
    int live_objects;
    int activations;
    HWND parent;  // of the last activation
    RECT rect;    // of the last activation or SetObjectRects
    int deactivations;
};
typedef test_control_state* (*test_control_state_fn)();
