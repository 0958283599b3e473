// The main of the toolkit's test programs.
//
// The user-interface library frees the font caches at exit (cairo's static
// data reset), which aborts when one of pango's background font threads
// still holds a font, as it may in a process as short as one test. Leaks
// are checked here instead, and the process ends without the exit
// handlers; fontconfig's caches, which those handlers would have freed,
// are not leaks of ours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

extern "C" __attribute__((weak)) void __lsan_do_leak_check();
// Weak: the library may carry the same suppression itself.
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
    std::fflush(nullptr);
    _exit(result);
}
