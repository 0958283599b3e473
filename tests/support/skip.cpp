/*
 * Decides when a test's skip must become a failure: only under CI, and only for reasons not on the
 * allowed list.
 */
#include "tests/support/skip.h"

#include <cstdlib>
#include <cstring>

namespace kavo_test {

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

bool skip_must_fail(std::string_view reason) {
    if (!running_in_ci()) return false;
    // A reason matches only as the exact whole text, so one with any extra words still fails in
    // CI.
    for (auto allowed : ci_allowed_skips)
        if (reason == allowed) return false;
    return true;
}

}  // namespace kavo_test
