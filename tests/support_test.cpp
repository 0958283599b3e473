// The shared test support: what a sandbox leaves behind, what a timed-out
// wait says, and when a skip turns into a failure.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

TEST(Sandbox, OwnsItsFolderAndTheRegistryRootWhileItLives) {
    ::setenv("KAVO_REGISTRY_ROOT", "/outer/registry", 1);
    std::filesystem::path kept;
    {
        kavo_test::sandbox box("support");
        kept = box.path();
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), box.registry_root().string());
        ASSERT_TRUE(kavo_test::write_file(box / "deep/er/file.bin", std::string("a\0b", 3)));
        EXPECT_EQ(kavo_test::read_file(box / "deep/er/file.bin"), std::string("a\0b", 3));
        EXPECT_EQ(box.wide("x"), L"" + box.wide() + L"x");
        {
            kavo_test::sandbox inner;
            EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), inner.registry_root().string());
        }
        EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), box.registry_root().string());
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_STREQ(std::getenv("KAVO_REGISTRY_ROOT"), "/outer/registry");
    ::unsetenv("KAVO_REGISTRY_ROOT");
    { kavo_test::sandbox box; }
    EXPECT_EQ(std::getenv("KAVO_REGISTRY_ROOT"), nullptr);
}

TEST(Wait, ReturnsOnceTheConditionHolds) {
    std::atomic<bool> set{false};
    std::thread t([&] { set = true; });
    EXPECT_TRUE(kavo_test::wait_until("the flag", [&] { return set.load(); }));
    t.join();
}

TEST(Wait, FailsNamingWhatItWaitedFor) {
    EXPECT_NONFATAL_FAILURE(
        {
            const bool held = kavo_test::wait_until(
                "the moon", [] { return false; }, std::chrono::milliseconds(20));
            EXPECT_FALSE(held);
        },
        "waiting for the moon");
    std::mutex m;
    std::condition_variable cv;
    EXPECT_NONFATAL_FAILURE(
        {
            std::unique_lock lock(m);
            const bool held = kavo_test::wait_until(
                "a signal", cv, lock, [] { return false; }, std::chrono::milliseconds(20));
            EXPECT_FALSE(held);
        },
        "waiting for a signal");
}

TEST(Skip, FailsInCiUnlessAllowed) {
    const char* old = std::getenv("CI");
    const std::string saved = old ? old : "";
    struct row {
        const char* ci;  // nullptr: unset
        const char* reason;
        bool fails;
    } rows[] = {
        {nullptr, "KAVO_TEST_DISPLAY not set", false},       {"false", "KAVO_TEST_DISPLAY not set", false},
        {"true", "KAVO_TEST_DISPLAY not set", true},         {"1", "no private network namespace (needs root)", true},
        {"true", "no interface with a gateway here", false}, {"true", "descriptor limit too low to test", false},
    };
    for (const auto& r : rows) {
        if (r.ci)
            ::setenv("CI", r.ci, 1);
        else
            ::unsetenv("CI");
        EXPECT_EQ(kavo_test::skip_must_fail(r.reason), r.fails) << (r.ci ? r.ci : "(unset)") << " " << r.reason;
    }
    if (old)
        ::setenv("CI", saved.c_str(), 1);
    else
        ::unsetenv("CI");
}

void skip_for(const char* reason) { KAVO_SKIP_OR_FAIL(reason); }

TEST(Skip, MacroFailsTheTestInCi) {
    const char* old = std::getenv("CI");
    const std::string saved = old ? old : "";
    ::setenv("CI", "true", 1);
    EXPECT_FATAL_FAILURE(skip_for("KAVO_TEST_DISPLAY not set"), "may not skip itself: KAVO_TEST_DISPLAY not set");
    if (old)
        ::setenv("CI", saved.c_str(), 1);
    else
        ::unsetenv("CI");
}

}  // namespace
