#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/named_object.h"
#include "tests/support/skip.h"

using namespace kavo::platform;
using namespace std::chrono_literals;

namespace {
std::string unique_name(const char* tag) {
    return std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}
}  // namespace

TEST(NamedEvent, ExistsExactlyWhileHeldAndGlobalPrefixIsDropped) {
    const std::string name = unique_name("ev");
    EXPECT_FALSE(named_object_exists(name));
    named_event::create_result r;
    auto ev = named_event::Create("Global\\" + name, false, &r);
    ASSERT_TRUE(ev);
    EXPECT_EQ(r, named_event::create_result::created);
    EXPECT_TRUE(named_object_exists(name));

    auto second = named_event::Create(name, false, &r);
    EXPECT_FALSE(second);
    EXPECT_EQ(r, named_event::create_result::already_exists);

    ev.reset();
    EXPECT_FALSE(named_object_exists(name));
    EXPECT_TRUE(named_event::Create(name, false));
}

TEST(NamedEvent, AutoResetWakesOncePerSet) {
    const std::string name = unique_name("auto");
    auto ev = named_event::Create(name, false);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->Wait(0ms));
    ASSERT_TRUE(named_event::Set(name));
    EXPECT_TRUE(ev->Wait(1000ms));
    EXPECT_FALSE(ev->Wait(0ms)) << "an auto-reset event resets on a successful wait";
}

TEST(NamedEvent, ManualResetStaysSignalledUntilReset) {
    const std::string name = unique_name("manual");
    auto ev = named_event::Create(name, true);
    ASSERT_TRUE(ev);
    ASSERT_TRUE(named_event::Set(name));
    EXPECT_TRUE(ev->Wait(1000ms));
    EXPECT_TRUE(ev->Wait(0ms));
    ev->Reset();
    EXPECT_FALSE(ev->Wait(0ms));
}

TEST(NamedEvent, SetWakesAWaiterInAnotherThreadAndFailsWithoutHolder) {
    const std::string name = unique_name("wake");
    EXPECT_FALSE(named_event::Set(name));
    auto ev = named_event::Create(name, false);
    ASSERT_TRUE(ev);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        named_event::Set(name);
    });
    EXPECT_TRUE(ev->Wait(5000ms));
    setter.join();
}

TEST(NamedEvent, VanishesWhenTheHoldingProcessDies) {
    const std::string name = unique_name("crash");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto ev = named_event::Create(name, false);
        char c = ev ? 1 : 0;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    EXPECT_TRUE(named_object_exists(name));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(named_object_exists(name)) << "no stale object after a crash";
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(NamedMutex, SecondCreateReportsAlreadyExists) {
    const std::string name = unique_name("mtx");
    bool exists = true;
    auto m = named_mutex::Create(name, &exists);
    ASSERT_TRUE(m);
    EXPECT_FALSE(exists);
    EXPECT_FALSE(named_mutex::Create(name, &exists));
    EXPECT_TRUE(exists);
}

TEST(SharedMapping, CreatorZeroesOpenersShareAndNameGoesWithCreator) {
    const std::string name = "Global\\{" + unique_name("map") + "}";
    {
        bool exists = true;
        auto owner = shared_mapping::Create(name, 4112, &exists);
        ASSERT_TRUE(owner);
        EXPECT_FALSE(exists);
        const auto* bytes = static_cast<const unsigned char*>(owner->data());
        for (size_t i = 0; i < owner->size(); ++i) ASSERT_EQ(bytes[i], 0u);

        auto reader = shared_mapping::Open(name, 4112);
        ASSERT_TRUE(reader);
        std::memcpy(owner->data(), "hello", 6);
        EXPECT_STREQ(static_cast<const char*>(reader->data()), "hello");

        EXPECT_FALSE(shared_mapping::Create(name, 4112, &exists));
        EXPECT_TRUE(exists);
        EXPECT_FALSE(shared_mapping::Open(name, 8192)) << "larger than the mapping";
    }
    EXPECT_FALSE(shared_mapping::Open(name, 4112));
}

TEST(SharedMapping, NameLeftByACrashedCreatorIsReclaimed) {
    const std::string name = unique_name("stale");
    pid_t child = ::fork();
    if (child == 0) {
        auto m = shared_mapping::Create(name, 64);
        if (m) std::memcpy(m->data(), "old", 4);
        ::_exit(m ? 0 : 1);  // no destructor: the name stays behind
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto fresh = shared_mapping::Create(name, 64);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(static_cast<const char*>(fresh->data())[0], 0);
}

// Creators racing for one name: exactly one gets the mapping, every other
// one hears that it exists, and none takes the name from the winner.
TEST(SharedMapping, RacingCreatorsGetOneMapping) {
    constexpr int kThreads = 8, kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = unique_name("race");
        std::vector<std::unique_ptr<shared_mapping>> got(kThreads);
        std::vector<char> told_exists(kThreads, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                bool exists = false;
                got[t] = shared_mapping::Create(name, 64, &exists);
                told_exists[t] = exists;
            });
        }
        for (auto& th : threads) th.join();
        int winners = 0, losers = 0;
        for (int t = 0; t < kThreads; ++t) {
            winners += got[t] != nullptr;
            losers += told_exists[t] != 0;
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        ASSERT_EQ(losers, kThreads - 1) << "round " << round;
    }
}

namespace {

// Runs `fn` in a child process of the unprivileged user "nobody" (65534)
// and returns its exit code (-1 when it did not exit normally).
int as_other_user(const std::function<int()>& fn) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(100);
        ::_exit(fn());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// One datagram to a raw abstract address, as any local program can send.
bool send_raw(const std::string& address) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, address.data(), address.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char byte = 1;
    const bool ok = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&addr), len) == 1;
    ::close(fd);
    return ok;
}

}  // namespace

// Another user can neither set our events (a stop request from a stranger
// is dropped) nor see or take our names: its own objects of the same name
// are separate ones.
TEST(NamedEvent, AnotherUserCanNeitherSetNorShareOurNames) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to run a client as another user");
    const std::string name = unique_name("stop");
    const std::string ours = object_address(name);
    EXPECT_NE(ours.find("/" + std::to_string(::geteuid()) + "/"), std::string::npos) << ours;
    auto ev = named_event::Create(name, false);
    ASSERT_TRUE(ev);

    // 1: sent, 2: our name not visible, 3: its own event of that name made.
    EXPECT_EQ(as_other_user([&] { return send_raw(ours) ? 0 : 1; }), 0);
    EXPECT_FALSE(ev->Wait(300ms)) << "a set from another user was taken";
    EXPECT_EQ(as_other_user([&] {
                  if (named_object_exists(name)) return 2;
                  auto own = named_event::Create(name, false);
                  return own ? 0 : 3;
              }),
              0);
    // Our own user's set still arrives after the stranger's was dropped.
    ASSERT_TRUE(named_event::Set(name));
    EXPECT_TRUE(ev->Wait(5000ms));
}
