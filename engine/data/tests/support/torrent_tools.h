/*
 * Gives the torrent tests reproducible test data and a way to run outside commands through the
 * shell, capturing their combined output and exit status. run underlies every other command
 * helper. quote turns each path or script into a single shell word, and every command built here
 * depends on that. transmission_show turns the tool's sectioned text report into show_info by
 * keying on the section header lines.
 */
#pragma once
// Helpers for the torrent tests: files, and the outside
// tools (mktorrent, transmission-create/-show, openssl, python3) run as
// independent oracles. A missing tool fails the test: the build installs them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace torrent_tools {

namespace fs = std::filesystem;

// Files in a test's kavo_test::sandbox; `temp_dir` is the same sandbox
// under the name the engine's tests know it by.
using temp_dir = kavo_test::sandbox;
using kavo_test::read_file;
using kavo_test::write_file;

// Equal seed and size give equal bytes on every platform, since std::mt19937 is fully specified;
// each byte is the low 8 bits of one draw.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Single-quotes s for a POSIX shell; an embedded quote closes, escapes and reopens, so it's
// becomes 'it'\''s'.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct run_result {
    int status = -1;
    std::string output;  // stdout and stderr
};

// Output is read to EOF before pclose waits for the child. status is the exit code only for a
// normal exit; a popen failure or a signal leaves -1.
inline run_result run(const std::string& command) {
    run_result r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs a command that must succeed; its output, or a failure that shows it.
inline std::string must_run(const std::string& command) {
    const run_result r = run(command);
    // A non-fatal check: the test goes on and the caller still parses whatever output came back,
    // possibly none.
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return r.output;
}

// command -v succeeds only when the shell can resolve the name; the fatal assertion returns from
// this helper only, not from the calling test.
inline void require_tool(const char* name) {
    ASSERT_EQ(run(std::string("command -v ") + name).status, 0) << name << " is missing; scripts/deps installs it";
}

// SHA-1 of each piece of the concatenated files, by Python's hashlib.
inline std::vector<std::string> python_piece_hashes(const std::vector<std::string>& files, int64_t piece) {
    std::string list;
    for (const auto& f : files) list += " " + quote(f);
    const std::string script =
        "import hashlib,sys\n"
        "n=int(sys.argv[1]); data=b''.join(open(f,'rb').read() for f in sys.argv[2:])\n"
        "for i in range(0,len(data),n): print(hashlib.sha1(data[i:i+n]).hexdigest())\n";
    // One lowercase hex digest per line: piece 16384 over 40000 bytes gives three lines, the last
    // over 7232 bytes; no data gives none.
    std::istringstream out(must_run("/usr/bin/python3 -c " + quote(script) + " " + std::to_string(piece) + list));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(out, line);) hashes.push_back(line);
    return hashes;
}

// Same form as hexdigest, high nibble first: byte 0xA5 gives "a5".
inline std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

// What transmission-show prints about a torrent.
struct show_info {
    std::string name, hash, comment, created_by, created_on;
    int piece_count = -1;
    int64_t piece_size = -1;
    std::vector<std::vector<std::string>> tiers;
    std::vector<std::string> files;  // torrent order, below the top folder
};

// A header line switches section, blank lines are skipped, and any other line is matched only
// against its current section.
inline show_info transmission_show(const std::string& torrent) {
    show_info info;
    const std::string out = must_run("transmission-show -u " + quote(torrent));
    std::istringstream in(out);
    std::string section;
    auto value = [](const std::string& line, const std::string& key) -> std::optional<std::string> {
        const std::string k = "  " + key + ": ";
        if (line.rfind(k, 0) != 0) return std::nullopt;
        return line.substr(k.size());
    };
    for (std::string line; std::getline(in, line);) {
        if (line == "GENERAL" || line == "TRACKERS" || line == "FILES" || line == "WEBSEEDS") {
            section = line;
            continue;
        }
        if (line.empty()) continue;
        if (section == "GENERAL") {
            if (auto v = value(line, "Name")) info.name = *v;
            if (auto v = value(line, "Hash")) info.hash = *v;
            if (auto v = value(line, "Comment")) info.comment = *v;
            if (auto v = value(line, "Created by")) info.created_by = *v;
            if (auto v = value(line, "Created on")) info.created_on = *v;
            if (auto v = value(line, "Piece Count")) info.piece_count = std::stoi(*v);
            if (auto v = value(line, "Piece Size")) {
                const double n = std::stod(*v);
                // Scales by the printed unit: "1.00 MiB" gives 1048576 and "256.0 KiB" gives
                // 262144; llround absorbs the rounding of the printed decimal.
                const int64_t unit = v->find("MiB") != std::string::npos   ? 1 << 20
                                     : v->find("KiB") != std::string::npos ? 1 << 10
                                                                           : 1;
                info.piece_size = std::llround(n * static_cast<double>(unit));
            }
        } else if (section == "TRACKERS") {
            // A Tier line opens a tier; later lines, less their indent, are its URLs. URL lines
            // before any tier are dropped.
            if (line.rfind("  Tier #", 0) == 0)
                info.tiers.emplace_back();
            else if (!info.tiers.empty())
                info.tiers.back().push_back(line.substr(2));
        } else if (section == "FILES") {
            // Cuts the indent and everything from the last " (", so "  a.bin (12 B)" gives
            // "a.bin"; without " (" rfind is npos and the name stays whole.
            std::string f = line.substr(2);
            f = f.substr(0, f.rfind(" ("));
            info.files.push_back(f);
        }
    }
    return info;
}

}  // namespace torrent_tools
