#pragma once
// Running the test thread's window messages, as the program's loop would.
#include "platform/ui/window.h"
#include "tests/support/wait.h"

namespace morvid_test {

// Runs the messages that are waiting.
inline void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Runs the messages until `done` holds (deadline-bounded): false when it never did.
template <class Pred>
bool pump_until(const char* what, Pred done) {
    return kavo_test::wait_until(what, [&] {
        pump();
        return done();
    });
}

}  // namespace morvid_test
