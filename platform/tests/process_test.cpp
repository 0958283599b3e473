/*
 * Spawns children, finds them by name, kills them and checks that they are reaped; also checks
 * that arguments bypass any shell and that bad programs and pids fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process/process.h"
#include "tests/support/wait.h"

using namespace kavo::platform;
using namespace std::chrono_literals;

namespace {
// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    // The command name in parentheses may hold ')' or spaces, so the last ')' is used; the state
    // letter follows it after one space.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// A zombie still has a /proc entry with state 'Z', so this succeeds only once the child is reaped.
bool wait_gone(pid_t pid) {
    return kavo_test::wait_until("process " + std::to_string(pid) + " to be reaped",
                                 [&] { return process_state(pid) == 0; });
}
}  // namespace

TEST(Process, SpawnFindKillAndReap) {
    pid_t pid = spawn_process("/bin/sleep", {"30"});
    ASSERT_GT(pid, 0);
    auto found = find_processes("SLEEP");  // names compare upper-cased
    EXPECT_NE(std::find(found.begin(), found.end(), pid), found.end());
    EXPECT_TRUE(process_running("sleep"));
    ASSERT_TRUE(kill_process(pid));
    EXPECT_TRUE(wait_gone(pid)) << "the child must be reaped, not left a zombie";
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    const std::string marker = ::testing::TempDir() + "/kavo-spawn-marker";
    std::remove(marker.c_str());
    // A shell would run the touch after ';' and create the marker, but echo only prints it.
    pid_t pid = spawn_process("/bin/echo", {"; touch " + marker});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_gone(pid));
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST(Process, MissingProgramAndUnknownNames) {
    EXPECT_EQ(spawn_process("/nonexistent/program", {}), -1);
    EXPECT_TRUE(find_processes("no-such-program-kavo.exe").empty());
    EXPECT_FALSE(kill_process(0));
    EXPECT_FALSE(kill_process(-1));
}
