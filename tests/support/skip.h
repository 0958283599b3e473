#pragma once
// Skipping a test because the machine lacks something (a display, a network
// namespace, the install folder, a font, a sound device).
//
//     if (!display_available()) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
//
// On a developer's machine this skips. In CI (CI=true) it fails instead,
// since scripts/test provides all of these and a skip there would let the
// run pass with the end-to-end tests never run, unless the reason is on the
// list below of skips that stay allowed in CI:
//
// - "no interface with a gateway here": the test reads the address of the
//   interface carrying the default route; CI machines may run with no route
//   out at all, and the suite sends nothing off the machine.
// - "descriptor limit too low to test": the hard RLIMIT_NOFILE of a CI
//   runner is its owner's choice and cannot be raised from inside it.
//
// Add to the list only a skip CI cannot cure, with its reason here.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kavo_test {

inline constexpr std::string_view ci_allowed_skips[] = {
    "no interface with a gateway here",
    "descriptor limit too low to test",
};

// True when CI=true (or 1) is set.
bool running_in_ci();
// True when a skip for `reason` must fail the test here.
bool skip_must_fail(std::string_view reason);

}  // namespace kavo_test

// Use only inside a test body or SetUp(): it returns from there.
#define KAVO_SKIP_OR_FAIL(reason)                                                                     \
    do {                                                                                              \
        const std::string kavo_skip_reason_ = (reason);                                               \
        if (::kavo_test::skip_must_fail(kavo_skip_reason_))                                           \
            GTEST_FAIL() << "CI=true, so this test may not skip itself: " << kavo_skip_reason_        \
                         << " (scripts/test should provide it; allowed skips: tests/support/skip.h)"; \
        else                                                                                          \
            GTEST_SKIP() << kavo_skip_reason_;                                                        \
    } while (0)
