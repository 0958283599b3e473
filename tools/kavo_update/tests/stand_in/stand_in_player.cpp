// Stands in for the player in the updater's tests: starts as the player
// does (takes its single-instance object), notes "started VERSION PID" in
// log/player.log beside itself (VERSION from player_version.txt there),
// and runs until it is signalled (60 s at most).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"

int main() {
    const std::string exe = kavo::platform::program_path();
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    std::string version;
    std::ifstream(dir + "player_version.txt") >> version;
    auto instance = kavo::platform::named_event::Create("{22B0DD16-7DCE-448c-A19D-95EA420907FB}", false);
    if (!instance) return 1;
    (void)kavo::platform::make_dirs(dir + "log");
    std::ofstream(dir + "log/player.log", std::ios::app) << "started " << version << " " << ::getpid() << "\n";
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
