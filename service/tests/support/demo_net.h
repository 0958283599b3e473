#pragma once
// The local demo network (scripts/demo-net) for end-to-end tests: a gate,
// the seed server, the rendezvous server, opentracker, a web seed, seeding
// engines and the service, all in a network namespace of their own, with a
// command run inside; and what kavo_play printed there, parsed.
//
//     demo_test::network net;                      // in SetUp
//     if (auto why = net.missing(); !why.empty()) KAVO_SKIP_OR_FAIL(why);
//     auto r = net.run({"--seeders", "2"}, "\"$KAVO_DEMO_PLAY\" \"$KAVO_DEMO_ADDRESS\"");
//
// Header-only, so every service test program may include it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "media_client/tests/support/shell.h"
#include "tests/support/sandbox.h"

namespace demo_test {

namespace fs = std::filesystem;

// A clip for torrents: each second a flat colour (bit 0 red, bit 1 green,
// bit 2 blue of the second's number), light noise over it so that it has
// some bytes to download, a key frame every 2 seconds, a 1 kHz tone. The
// noise leaves the centre's colour well inside the checks' tolerance.
struct clip {
    static constexpr int tone_hz = 1000;
    int seconds = 16;
    fs::path path;
};

inline bool make_clip(clip& c, const fs::path& dir) {
    c.path = dir / "clip.mp4";
    const std::string s = std::to_string(c.seconds);
    const std::string video =
        "nullsrc=s=320x240:r=25:d=" + s +
        ",format=gbrp,geq=r='255*mod(floor(T),2)':g='255*mod(floor(T/2),2)':b='255*mod(floor(T/4),2)'"
        ",noise=alls=12:allf=t";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + video +
                            "\" -f lavfi -i \"sine=frequency=" + std::to_string(clip::tone_hz) +
                            ":sample_rate=44100:duration=" + s +
                            "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 400k -maxrate 400k "
                            "-bufsize 200k -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 64k "
                            "-movflags +faststart " +
                            shell::quote(c.path.string());
    return std::system(cmd.c_str()) == 0 && fs::file_size(c.path) > 0;
}

inline int colour_bits_of_second(int k) { return k & 7; }

// The colour bits a picture centre shows, or -1 when it is no clean colour.
inline int colour_bits(int r, int g, int b) {
    const auto bit = [](int v) { return v >= 195 ? 1 : v <= 60 ? 0 : -1; };
    const int br = bit(r), bg = bit(g), bb = bit(b);
    if (br < 0 || bg < 0 || bb < 0) return -1;
    return br | bg << 1 | bb << 2;
}

// kavo_play's output, line by line.
struct play_output {
    struct tick {
        int position = -1, duration = -1, service_state = -1;
        std::string state;
        double rate = 0;
        long long downloaded = -1;
        size_t line = 0;
    };
    struct picture {
        long long ms = 0;
        int r = 0, g = 0, b = 0;
        size_t line = 0;
    };
    std::vector<tick> ticks;
    std::vector<picture> pictures;
    long long seek_landed_ms = -1;
    size_t seek_line = 0;

    explicit play_output(const std::string& out) {
        std::istringstream in(out);
        size_t n = 0;
        for (std::string line; std::getline(in, line); ++n) {
            tick t;
            char state[32] = {};
            picture p;
            int seek_s = 0;
            if (std::sscanf(line.c_str(), "position %d s / duration %d s, %31[a-z]", &t.position, &t.duration, state) ==
                3) {
                t.state = state;
                t.line = n;
                if (auto at = line.find("service state "); at != std::string::npos)
                    std::sscanf(line.c_str() + at, "service state %d", &t.service_state);
                if (auto at = line.find("rate "); at != std::string::npos)
                    std::sscanf(line.c_str() + at, "rate %lf B/s, downloaded %lld bytes", &t.rate, &t.downloaded);
                ticks.push_back(t);
            } else if (std::sscanf(line.c_str(), "picture %lld ms centre %d %d %d", &p.ms, &p.r, &p.g, &p.b) == 4) {
                p.line = n;
                pictures.push_back(p);
            } else if (std::sscanf(line.c_str(), "seek to %d s landed at %lld ms", &seek_s, &seek_landed_ms) == 2) {
                seek_line = n;
            }
        }
    }

    // Pictures taken well inside a second of the clip (not near a change of
    // colour) from output line `from` on, whose colour is not that of
    // their second: "ms r g b" each. Counts the pictures looked at.
    std::string wrong_pictures(int clip_seconds, size_t from, int& looked_at) const {
        std::string wrong;
        looked_at = 0;
        for (const picture& p : pictures) {
            const int into = static_cast<int>(p.ms % 1000);
            if (p.line < from || into < 150 || into > 850 || p.ms >= clip_seconds * 1000LL) continue;
            ++looked_at;
            if (colour_bits(p.r, p.g, p.b) != colour_bits_of_second(static_cast<int>(p.ms / 1000)))
                wrong += std::to_string(p.ms) + " " + std::to_string(p.r) + " " + std::to_string(p.g) + " " +
                         std::to_string(p.b) + "\n";
        }
        return wrong;
    }
};

class network {
public:
    network() : box_("demo-net") {
        const char* src = std::getenv("KAVO_SOURCE_DIR");
        const char* inst = std::getenv("KAVO_INSTALL_DIR");
        if (src) script_ = fs::path(src) / "scripts" / "demo-net";
        if (inst) install_ = inst;
    }

    // Why the network cannot run here; empty when it can.
    std::string missing() const {
        if (install_.empty()) return "KAVO_INSTALL_DIR is not set";
        for (const char* p : {"quorra", "kavo_play", "kavo_gate", "kavo_webseed", "kavo_maketorrent", "fenwrit_server",
                              "brannock_task"})
            if (!fs::exists(install_ / p)) return std::string("the install folder has no ") + p;
        if (!fs::exists(script_)) return "KAVO_SOURCE_DIR names no tree with scripts/demo-net";
        for (const char* p : {"/usr/sbin/nginx", "/usr/bin/opentracker", "/usr/bin/ffmpeg", "/usr/bin/python3"})
            if (!fs::exists(p)) return std::string(p) + " is not installed";
        if (::geteuid() != 0 || shell::run("unshare -n true 2>/dev/null").status != 0)
            return "no private network namespace can be made here (needs root)";
        // opentracker drops to the user nobody: not in a user namespace.
        if (shell::run("awk '$1 <= 65534 && 65534 < $1 + $3 { ok = 1 } END { exit !ok }' /proc/self/uid_map").status !=
            0)
            return "the user nobody does not exist here (a user namespace), which opentracker needs";
        return {};
    }

    const kavo_test::sandbox& dir() const { return box_; }
    const fs::path& install() const { return install_; }

    // Makes the torrent of `data` (announcing to the network's tracker);
    // its path, empty on failure.
    std::string make_torrent(const fs::path& data) {
        const std::string t = box_ / "clip.torrent";
        const auto r =
            shell::run(shell::quote((install_ / "kavo_maketorrent").string()) + " " + shell::quote(data.string()) +
                       " " + shell::quote(t) + " --announce http://127.0.0.1:6969/announce --piece-size 32768");
        if (r.status != 0 || r.output.size() < 40) return {};
        hash_ = r.output.substr(0, 40);
        return t;
    }
    const std::string& hash() const { return hash_; }

    // Runs the network with `args` (options of scripts/demo-net besides
    // --torrent, --data, --work, --install) and `command` (sh text) inside;
    // KAVO_DEMO_PLAY names kavo_play there, KAVO_DEMO_NET the script. Each
    // run has a working folder of its own, kept for a look afterwards
    // (work() is the last one's).
    shell::result run(const std::string& torrent, const fs::path& data, const std::vector<std::string>& args,
                      const std::string& command) {
        work_ = box_ / ("work" + std::to_string(++runs_));
        std::string cmd = "KAVO_DEMO_PLAY=" + shell::quote((install_ / "kavo_play").string()) +
                          " KAVO_DEMO_NET=" + shell::quote(script_.string()) +
                          " DISPLAY= TMPDIR=" + shell::quote(box_.str()) + " " + shell::quote(script_.string()) +
                          " --install " + shell::quote(install_.string()) + " --work " + shell::quote(work()) +
                          " --torrent " + shell::quote(torrent) + " --data " + shell::quote(data.string());
        for (const auto& a : args) cmd += " " + shell::quote(a);
        cmd += " -- sh -c " + shell::quote(command) + " 2>&1";
        return shell::run(cmd);
    }
    const std::string& work() const { return work_; }
    std::string service_log() const { return kavo_test::read_file(work() + "/service/log/quorra.log"); }

private:
    kavo_test::sandbox box_;
    fs::path script_, install_;
    std::string hash_;
    std::string work_;
    int runs_ = 0;
};

}  // namespace demo_test
