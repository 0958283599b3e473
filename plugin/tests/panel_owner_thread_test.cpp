// The play objects of a page share one media client, counted on the
// thread of the players: that count and the item's owner are that thread's
// alone while a player lives, and free again once the last one is gone.
#include <gtest/gtest.h>

#include <thread>

#include "plugin/play_object.h"

namespace {

#ifdef KAVO_CHECKS

TEST(PlayObjectOwner, PlayersShareOneThreadUntilTheLastGoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        CPlayObject first(nullptr, nullptr, nullptr, L"");
        EXPECT_DEATH(std::thread([] { CPlayObject second(nullptr, nullptr, nullptr, L""); }).join(),
                     "check failed: KAVO_CHECK_OWNER\\(g_ui_thread\\)");
    }
    // Every player gone: another thread may start over, and after it this one.
    std::thread([] {
        CPlayObject other(nullptr, nullptr, nullptr, L"");
        other.Open(L"qvtp://7|0123456789abcdef0123456789abcdef01234567|Film", 0, 0, 0);
        other.Close();
    }).join();
    CPlayObject again(nullptr, nullptr, nullptr, L"");
    again.Open(L"qvtp://8|0123456789abcdef0123456789abcdef01234567|Film", 0, 0, 0);
}

#endif

}  // namespace
