#pragma once
// The command line of a benchmark program, read before anything starts:
// -h/--help answers with the usage, and a wrong option or round count is
// said (naming it) instead of being run past.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavo::bench {

// A round count as "--rounds=N" and KAVO_BENCH_ROUNDS take it: 1 to 100.
inline bool rounds_text_ok(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && n >= 1 && n <= 100;
}

// Reads argv[1..]: "-h" or "--help" anywhere prints `usage` (its first line
// "usage: bench_NAME ...") to standard output: 0. "--rounds=N" and
// KAVO_BENCH_ROUNDS must be whole numbers from 1 to 100; other arguments
// starting with '-' must begin with `option_prefix` (nullptr: none may),
// and at most `max_plain` others may be given. Any of these wrong: a line
// naming it and the usage on standard error: 2. All well: -1 (run).
inline int check_command_line(int argc, char** argv, const char* usage, int max_plain = 0,
                              const char* option_prefix = nullptr) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    const char* name = argc > 0 ? argv[0] : "bench";
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    const auto wrong = [&](const std::string& what) {
        std::fprintf(stderr, "%s: %s\n%s", name, what.c_str(), usage);
        return 2;
    };
    if (const char* env = std::getenv("KAVO_BENCH_ROUNDS"); env != nullptr && *env != '\0' && !rounds_text_ok(env))
        return wrong(std::string("KAVO_BENCH_ROUNDS must be a whole number from 1 to 100, not \"") + env + "\"");
    int plain = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--rounds=", 9) == 0) {
            if (!rounds_text_ok(a + 9))
                return wrong(std::string("--rounds needs a whole number from 1 to 100, not \"") + (a + 9) + "\"");
        } else if (a[0] == '-') {
            if (option_prefix == nullptr || std::strncmp(a, option_prefix, std::strlen(option_prefix)) != 0)
                return wrong(std::string("unknown option \"") + a + "\"");
        } else if (++plain > max_plain) {
            return wrong(std::string("unexpected argument \"") + a + "\"");
        }
    }
    return -1;
}

}  // namespace kavo::bench
