#pragma once
// Shell commands for the tests that run the installed programs.
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

namespace shell {

// `s` as one word of a sh command line, whatever it holds.
inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct result {
    int status = -1;  // the command's exit status, -1 when it did not exit
    std::string output;
};

// Runs `cmd` through sh and collects its standard output.
inline result run(const std::string& cmd) {
    result r;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p.get()) != nullptr) r.output += buf;
    const int st = pclose(p.release());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace shell
