#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/named_object.h"
#include "platform/time/clock.h"
#include "tests/support/other_user.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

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

// A wait's time-out runs on the clock it is given: it ends when that clock
// has moved the whole time-out, and a set before then still wakes it.
TEST(NamedEvent, AWaitTimesOutOnTheGivenClock) {
    const std::string name = unique_name("clock");
    auto ev = named_event::Create(name, false);
    ASSERT_TRUE(ev);
    kavo::manual_clock clock;
    for (const bool set_midway : {false, true}) {
        SCOPED_TRACE(set_midway ? "set before the time-out" : "never set");
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = ev->Wait(1h, clock) ? 1 : 0; });
        const bool asleep = clock.WaitUntilAsleep();
        if (!asleep) named_event::Set(name);  // a wait on real time would last the hour
        if (asleep) {
            clock.Advance(59min);
            EXPECT_TRUE(clock.WaitUntilAsleep());
            EXPECT_EQ(result.load(), -1) << "the wait ended before its time-out";
            if (set_midway) {
                EXPECT_TRUE(named_event::Set(name));
            } else {
                clock.Advance(1min);
            }
        }
        const bool ended = kavo_test::wait_until("the wait to end", [&] { return result.load() != -1; });
        if (!ended) named_event::Set(name);
        waiter.join();
        ASSERT_TRUE(ended);
        ASSERT_TRUE(asleep) << "the wait does not run on the given clock";
        EXPECT_EQ(result.load(), set_midway ? 1 : 0);
    }
    // A negative time-out waits for a set whatever the clock does.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = ev->Wait(-1ms, clock) ? 1 : 0; });
    clock.Advance(24h);
    ASSERT_TRUE(named_event::Set(name));
    waiter.join();
    EXPECT_EQ(result.load(), 1);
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
    // The name the dead holder left is taken by the next creator, once.
    named_event::create_result r{};
    auto again = named_event::Create(name, false, &r);
    EXPECT_TRUE(again) << static_cast<int>(r);
    EXPECT_FALSE(named_event::Create(name, false, &r));
    EXPECT_EQ(r, named_event::create_result::already_exists);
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
                told_exists[t] = static_cast<char>(exists);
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

bool send_to_path(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char byte = 1;
    const bool ok = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1;
    ::close(fd);
    return ok;
}

std::string netns_id() {
    struct stat st {};
    ::stat("/proc/self/ns/net", &st);
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

// Another user takes every name of ours first, wherever a name can be
// taken: the abstract socket names and shared-memory files the objects once
// used, its own objects of the same names, and our folder and paths. Our
// objects are still made, work between our own users of them, and nothing
// of ours reaches the stranger's objects; it cannot set ours either.
TEST(NamedObjects, AnotherUsersSquatsAreNotOurs) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to run a client as another user");
    const std::string name = unique_name("squat");
    const std::string uid = std::to_string(::geteuid());
    const std::string folder = object_folder();
    ASSERT_FALSE(folder.empty());
    const std::string our_event = object_address(name);
    const std::string old_shm = "/dev/shm/kavo." + uid + "." + netns_id() + "." + name;
    struct removed_at_end {
        std::string path;
        ~removed_at_end() { ::unlink(path.c_str()); }
    } old_shm_file{old_shm};

    std::vector<int> squatted;
    std::unique_ptr<named_event> their_event;
    std::unique_ptr<shared_mapping> their_map;
    kavo_test::stranger other(
        [&] {
            for (const std::string& a : {"kavo/" + uid + "/" + name, "kavo/" + uid + "/shm/" + old_shm.substr(8)})
                squatted.push_back(kavo_test::bind_abstract(a));
            const int f = ::open(old_shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (f >= 0) {
                (void)!::ftruncate(f, 64);
                ::close(f);
            }
            (void)::mkdir(folder.c_str(), 0777);
            their_event = named_event::Create(name, false);
            their_map = shared_mapping::Create(name, 64);
        },
        [&] {
            // Bit by bit what went wrong, 0 when nothing did.
            int wrong = 0;
            if (!their_event || !their_map) wrong |= 1;
            if (their_event && their_event->Wait(0ms)) wrong |= 2;
            if (their_map && static_cast<const char*>(their_map->data())[0] != 0) wrong |= 4;
            for (int fd : squatted)
                if (fd < 0 || kavo_test::has_datagram(fd)) wrong |= 8;
            if (send_to_path(our_event)) wrong |= 16;
            if (named_object_exists(name) && object_address(name) == our_event) wrong |= 32;
            their_event.reset();  // its own names go with it
            their_map.reset();
            return wrong;
        });
    ASSERT_TRUE(other.ready());

    EXPECT_FALSE(named_object_exists(name)) << "a stranger's name taken for a live object of ours";
    named_event::create_result r{};
    auto ours = named_event::Create(name, false, &r);
    ASSERT_TRUE(ours) << "create result " << static_cast<int>(r);
    bool exists = true;
    auto map = shared_mapping::Create(name, 64, &exists);
    ASSERT_TRUE(map);
    EXPECT_FALSE(exists);
    std::memcpy(map->data(), "ours", 5);
    auto reader = shared_mapping::Open(name, 64);
    ASSERT_TRUE(reader);
    EXPECT_STREQ(static_cast<const char*>(reader->data()), "ours");
    EXPECT_TRUE(named_object_exists(name));
    ASSERT_TRUE(named_event::Set(name));
    EXPECT_TRUE(ours->Wait(5000ms));

    EXPECT_EQ(other.finish(), 0);
    EXPECT_FALSE(ours->Wait(0ms)) << "the stranger set our event";
}

// A mapping is opened only when its file is a plain file of ours that
// nobody else may read or write; anything else at its place is refused.
TEST(SharedMapping, OpensOnlyAPrivateFileOfOurs) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to give a file to another user");
    const std::string name = unique_name("rec");
    const std::string path = shared_mapping::file_path(name);
    ASSERT_FALSE(path.empty());
    const std::string elsewhere = path + ".elsewhere";
    struct plant {
        const char* what;
        std::function<void()> make;
        bool opens;
    };
    auto file = [](const std::string& at, mode_t mode, uid_t owner) {
        const int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << at;
        ASSERT_EQ(::ftruncate(fd, 64), 0);
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ASSERT_EQ(::fchown(fd, owner, owner), 0);
        ::close(fd);
    };
    const plant plants[] = {
        {"a private file of ours", [&] { file(path, 0600, ::geteuid()); }, true},
        {"a file others may read", [&] { file(path, 0644, ::geteuid()); }, false},
        {"a file others may write", [&] { file(path, 0606, ::geteuid()); }, false},
        {"another user's file", [&] { file(path, 0600, 65534); }, false},
        {"a link to a private file of ours",
         [&] {
             file(elsewhere, 0600, ::geteuid());
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         false},
        {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, false},
    };
    for (const plant& p : plants) {
        SCOPED_TRACE(p.what);
        p.make();
        EXPECT_EQ(shared_mapping::Open(name, 64) != nullptr, p.opens);
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        ::unlink(elsewhere.c_str());
    }
}

// A user without a runtime folder once kept its objects in /tmp/kavo-UID,
// where another user could make that name first (a folder of any mode, a
// link, a file) and so stop the user's player and service. Whatever stands
// there, the user's objects are made in a private folder of its own, never
// in /tmp, and work; a user with no private place at all is told so
// ("failed", never "already exists").
TEST(NamedObjects, WhatAnotherUserMadeInTmpFirstStopsNothing) {
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to run two other users");
    // A uid no user has: no runtime folder, no home of its own.
    const uid_t kVictim = kavo_test::unused_uid();
    ASSERT_NE(kVictim, 0u) << "no uid is free for a user of the test's own";
    const std::string squatted = "/tmp/kavo-" + std::to_string(kVictim);
    const std::string theirs = "/tmp/kavo-squatter-" + std::to_string(::getpid());
    auto clear = [&] {
        ::unlink(squatted.c_str());
        ::rmdir(squatted.c_str());
        ::rmdir(theirs.c_str());
    };
    struct plant {
        const char* what;
        std::function<void()> make;  // run as the squatter
    };
    const plant plants[] = {
        {"a folder anyone may write", [&] { (void)::mkdir(squatted.c_str(), 0777); }},
        {"a private folder", [&] { (void)::mkdir(squatted.c_str(), 0700); }},
        {"a link to the squatter's folder",
         [&] {
             (void)::mkdir(theirs.c_str(), 0777);
             (void)::symlink(theirs.c_str(), squatted.c_str());
         }},
        {"a file", [&] { ::close(::open(squatted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666)); }},
    };
    // 0 when the victim's objects work and none lies in /tmp; else bits.
    auto victim_works = [&] {
        const object_folder_status folder = ObjectFolderStatus();
        int wrong = 0;
        if (folder.path.empty() || folder.problem != object_folder_problem::none) wrong |= 1;
        // In its home (the stranger's own), never in what the squatter made.
        const char* home = std::getenv("HOME");
        if (folder.path.rfind(squatted, 0) == 0 || home == nullptr || folder.path.rfind(home, 0) != 0) wrong |= 2;
        const std::string name = unique_name("victim");
        named_event::create_result r{};
        auto ev = named_event::Create(name, false, &r);
        if (!ev || r != named_event::create_result::created) wrong |= 4;
        if (!named_event::Set(name) || !ev || !ev->Wait(5000ms)) wrong |= 8;
        return wrong;
    };
    for (const plant& p : plants) {
        SCOPED_TRACE(p.what);
        clear();
        kavo_test::stranger other(p.make, [] { return 0; });
        ASSERT_TRUE(other.ready());
        struct stat st {};
        ASSERT_EQ(::lstat(squatted.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 65534u);
        kavo_test::stranger victim([] {}, victim_works, kVictim);
        ASSERT_TRUE(victim.ready());
        EXPECT_EQ(victim.finish(), 0);
        EXPECT_EQ(other.finish(), 0);
    }
    // A runtime folder named by the environment counts only when it is the
    // user's own and private: the squatter's is not.
    {
        SCOPED_TRACE("XDG_RUNTIME_DIR naming the squatter's folder");
        clear();
        kavo_test::stranger other([&] { (void)::mkdir(theirs.c_str(), 0700); }, [] { return 0; });
        ASSERT_TRUE(other.ready());
        kavo_test::stranger victim(
            [&] { ::setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1); },
            [&] { return ObjectFolderStatus().path.rfind(theirs, 0) == 0 ? 16 : victim_works(); }, kVictim);
        ASSERT_TRUE(victim.ready());
        EXPECT_EQ(victim.finish(), 0);
        EXPECT_EQ(other.finish(), 0);
    }
    // No runtime folder and no home: no folder, and every object says it
    // failed (not that another holds it), with a reason to show.
    {
        SCOPED_TRACE("no private place");
        clear();
        kavo_test::stranger other([&] { (void)::mkdir(squatted.c_str(), 0777); }, [] { return 0; });
        ASSERT_TRUE(other.ready());
        kavo_test::stranger homeless(
            [] {},
            [] {
                const object_folder_status folder = ObjectFolderStatus();
                int wrong = 0;
                if (!folder.path.empty() || folder.problem != object_folder_problem::no_private_folder) wrong |= 1;
                if (ObjectFolderAdvice(folder).find("XDG_RUNTIME_DIR") == std::string::npos) wrong |= 2;
                named_event::create_result r{};
                if (named_event::Create(unique_name("homeless"), false, &r) || r != named_event::create_result::failed)
                    wrong |= 4;
                bool exists = true;
                if (named_mutex::Create(unique_name("homeless"), &exists) || exists) wrong |= 8;
                return wrong;
            },
            kVictim, kavo_test::stranger::home::homeless);
        ASSERT_TRUE(homeless.ready());
        EXPECT_EQ(homeless.finish(), 0);
        EXPECT_EQ(other.finish(), 0);
    }
    clear();
}
