// Which X connections have their errors recorded rather than handed to the
// process's earlier handler (whose default ends the process).
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its templates.
#include "output/x11_util.h"

using namespace kavo::scellig;

namespace {

// A connection closed on one thread can leave its address to a connection
// opened on another before the closer forgets it; the newer connection's
// errors must still be recorded. The addresses are never dereferenced.
TEST(XErrors, AReusedAddressStaysTrackedUntilEveryOwnerHasGone) {
    static char slots[2];
    Display* reused = reinterpret_cast<Display*>(&slots[0]);
    Display* other = reinterpret_cast<Display*>(&slots[1]);
    EXPECT_FALSE(record_x_error(reused));

    track_x_connection(reused);   // the connection about to be closed
    track_x_connection(reused);   // a new one that got the same address
    forget_x_connection(reused);  // the closer catches up
    EXPECT_TRUE(record_x_error(reused));
    EXPECT_FALSE(record_x_error(other));

    forget_x_connection(reused);
    EXPECT_FALSE(record_x_error(reused));
    forget_x_connection(reused);  // one forget too many changes nothing
    track_x_connection(reused);
    EXPECT_TRUE(record_x_error(reused));
    forget_x_connection(reused);
    EXPECT_FALSE(record_x_error(reused));
}

}  // namespace
