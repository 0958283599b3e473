// Precise seeks against mpv's, in the same run on the same clip: from the
// seek to the first picture at its target, paused (nothing but the seek is
// decoded), for a seek to a key frame and to 5 s and 8 s after one, on a
// 640x360 H.264/AAC clip with a key frame every ten seconds. Goal: 5 s and
// 8 s after a key frame at most 1.0x mpv's median.
//   - mpv: `mpv --pause --hr-seek=yes --vo=null --ao=null FILE`, driven
//     through its JSON IPC socket: `seek T absolute+exact`, timed to its
//     "playback-restart" event (the picture of the target is up);
//   - orrisk: trelk_seek(T) to the first picture drawn (off screen), the
//     clip read through the decoder's callbacks from memory; also the first
//     picture after trelk_open (no anchor: mpv's figure would be a process
//     start).
// Each seek must land on its target (within a frame, never before it) in
// both, or the round fails. Each round starts mpv afresh and opens the clip
// afresh; each figure is the median of the round's seeks. KAVO_BENCH_SMOKE=1:
// one round on a small short clip, two seeks each.
#include "bench/support/rounds.h"
#include "bench/support/usage.h"
#include "decoder/orrisk_probe.h"
#include "decoder/trelk.h"
// X's headers after ours: they define None.
#include "tests/support/wm_session.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKeySeconds = 10;
constexpr auto kWaitLimit = 20s;
// A headless window: the decoder draws off screen.
void* const kWindow = reinterpret_cast<void*>(uintptr_t{0x6b730001});

// How big a run is: the full one, or the smoke test's.
struct run_size {
    bool smoke = false;
    int width = 640, height = 360, seconds = 60;
    std::vector<int> keys{20, 40};  // key frames the seeks start from, in turn
    int seeks = 5;                  // of each kind, a round
};

run_size size_of_run() {
    run_size r;
    if (kavo::bench::env_text("KAVO_BENCH_SMOKE") == "1") {
        r.smoke = true;
        r.width = 320;
        r.height = 180;
        r.seconds = 20;
        r.keys = {0, 10};
        r.seeks = 2;
    }
    return r;
}

// The seeks of a round: each kind (seconds after a key frame) in turn.
constexpr int kPastKey[] = {0, 5, 8};
std::string label_of(int past_key) { return "ms " + std::to_string(past_key) + " s after a key frame"; }

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The clip in memory, served through the decoder's five callbacks.
struct clip_source {
    std::vector<uint8_t> data;
    std::mutex lock;
    int64_t pos = 0;

    static clip_source* of(void* o) { return static_cast<clip_source*>(o); }
    static int32_t open(void*, intptr_t) { return 0; }
    static int32_t close(void*) { return 0; }
    static int32_t size(void* o, int64_t* s) {
        *s = static_cast<int64_t>(of(o)->data.size());
        return 0;
    }
    static int32_t read(void* o, uint8_t* buf, int32_t count) {
        clip_source& c = *of(o);
        std::lock_guard hold(c.lock);
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(c.data.size()) - c.pos);
        if (n <= 0) return 0;
        std::memcpy(buf, c.data.data() + c.pos, static_cast<size_t>(n));
        c.pos += n;
        return static_cast<int32_t>(n);
    }
    static int64_t seek(void* o, int64_t p, int32_t) {
        clip_source& c = *of(o);
        std::lock_guard hold(c.lock);
        if (p < 0 || p > static_cast<int64_t>(c.data.size())) return -1;
        c.pos = p;
        return p;
    }
};

orrisk_stats decoder_stats() {
    orrisk_stats s{};
    orrisk_probe_stats(&s);
    return s;
}

// Polls the decoder's figures until `done`; a short sleep, not a spin, so
// the waiting takes no core from the decoder's threads.
template <class Pred>
bool wait_for_decoder(Pred done) {
    const auto end = clock_type::now() + kWaitLimit;
    while (!done(decoder_stats())) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

bool landed_on(double landed_ms, int target_s) {
    return landed_ms >= target_s * 1000.0 - 0.5 && landed_ms < target_s * 1000.0 + 40;
}

// The seeks of one round, by kind; `seek` times one seek to `target`
// seconds (nothing when it failed or missed its target).
template <class Seek>
kavo::bench::figures seek_round(const run_size& size, Seek seek) {
    std::vector<std::vector<double>> took(std::size(kPastKey));
    size_t key = 0;
    for (int i = 0; i < size.seeks; ++i) {
        for (size_t k = 0; k < std::size(kPastKey); ++k) {
            const int target = size.keys[key] + kPastKey[k];
            key = (key + 1) % size.keys.size();
            const std::optional<double> ms = seek(target);
            if (!ms) return {};
            took[k].push_back(*ms);
        }
    }
    kavo::bench::figures f;
    for (size_t k = 0; k < std::size(kPastKey); ++k) f[label_of(kPastKey[k])] = kavo::bench::median(took[k]);
    return f;
}

// mpv with its JSON IPC socket, for one round.
class mpv_player {
public:
    mpv_player(const fs::path& clip, const fs::path& socket) : socket_path_(socket) {
        fs::remove(socket);
        proc_ = kavo_test::child({"mpv", "--no-config", "--pause", "--hr-seek=yes", "--vo=null", "--ao=null",
                                  "--keep-open=yes", "--input-ipc-server=" + socket.string(), clip.string()},
                                 {}, {.quiet_all = true});
    }
    ~mpv_player() {
        if (fd_ >= 0) ::close(fd_);
        proc_.end();
    }
    mpv_player(const mpv_player&) = delete;
    mpv_player& operator=(const mpv_player&) = delete;

    // Connected, and the first picture is up.
    bool start() {
        if (proc_.pid <= 0) return false;
        const auto end = clock_type::now() + kWaitLimit;
        while (fd_ < 0 && clock_type::now() < end) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                fd_ = fd;
                break;
            }
            ::close(fd);
            std::this_thread::sleep_for(10ms);
        }
        if (fd_ < 0) return false;
        // Paused at the start: the first picture is up once the output is set up.
        while (clock_type::now() < end) {
            if (property("vo-configured") == "true") return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // A precise seek to `target` seconds, timed to its picture.
    std::optional<double> seek(int target) {
        const auto t0 = clock_type::now();
        if (!send("{\"command\":[\"seek\"," + std::to_string(target) + ",\"absolute+exact\"]}\n")) return std::nullopt;
        if (!wait_for_line("\"event\":\"playback-restart\"")) return std::nullopt;
        const double ms = ms_since(t0);
        const std::string at = property("time-pos");
        const double landed = at.empty() ? -1.0 : std::strtod(at.c_str(), nullptr);
        if (!landed_on(landed * 1000, target)) {
            std::printf("mpv's seek to %d s landed at %.3f s\n", target, landed);
            return std::nullopt;
        }
        return ms;
    }

private:
    // A property's value as the JSON text of its reply; empty when mpv has none.
    std::string property(const std::string& name) {
        const int id = ++request_;
        if (!send("{\"command\":[\"get_property\",\"" + name + "\"],\"request_id\":" + std::to_string(id) + "}\n"))
            return {};
        const std::optional<std::string> line = wait_for_line("\"request_id\":" + std::to_string(id));
        if (!line || line->find("\"error\":\"success\"") == std::string::npos) return {};
        const size_t at = line->find("\"data\":");
        if (at == std::string::npos) return {};
        const size_t end = line->find_first_of(",}", at + 7);
        return line->substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    }

    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // The next line holding `what` (lines before it are passed over).
    std::optional<std::string> wait_for_line(const std::string& what) {
        const auto end = clock_type::now() + kWaitLimit;
        for (;;) {
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.find(what) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    fs::path socket_path_;
    kavo_test::child proc_;
    int fd_ = -1;
    int request_ = 0;
    std::string buffer_;
};

struct environment {
    run_size size = size_of_run();
    fs::path dir, file;
    clip_source clip;
    std::string error;

    bool start() {
        std::string tmpl = (fs::temp_directory_path() / "kavo-seek-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            error = "no temporary folder";
            return false;
        }
        dir = tmpl;
        file = dir / "clip.mp4";
        const int gop = 25 * kKeySeconds;
        const std::string length = std::to_string(size.seconds);
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=" + std::to_string(size.width) + "x" +
            std::to_string(size.height) + ":r=25:d=" + length + " -f lavfi -i sine=frequency=440:duration=" + length +
            " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g " + std::to_string(gop) + " -keyint_min " +
            std::to_string(gop) + " -sc_threshold 0 -c:a aac -movflags +faststart '" + file.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            error = "ffmpeg could not make the clip";
            return false;
        }
        std::ifstream in(file, std::ios::binary);
        clip.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::setenv("KAVO_SOUND_SINK", "null", 1);
        ::unsetenv("DISPLAY");
        trelk_create();
        trelk_cb(&clip, clip_source::open, clip_source::close, clip_source::size, clip_source::read, clip_source::seek);
        return true;
    }

    ~environment() {
        trelk_close();
        trelk_free();
        if (!dir.empty()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }

    kavo::bench::figures mpv_round() {
        mpv_player mpv(file, dir / "mpv.socket");
        if (!mpv.start()) {
            std::printf("mpv did not start (is it installed?)\n");
            return {};
        }
        return seek_round(size, [&](int target) { return mpv.seek(target); });
    }

    kavo::bench::figures orrisk_round() {
        trelk_close();
        const int64_t opens = decoder_stats().opens;
        const auto t0 = clock_type::now();
        trelk_open(L"clip", kWindow, 1, 0, 1, 0);
        if (!wait_for_decoder([&](const orrisk_stats& s) { return s.opens > opens && s.frames_drawn > 0; })) {
            std::printf("orrisk: no first picture\n");
            return {};
        }
        const double first = ms_since(t0);
        kavo::bench::figures f = seek_round(size, [&](int target) -> std::optional<double> {
            const int64_t seeks = decoder_stats().seeks;
            const auto t = clock_type::now();
            trelk_seek(target);
            if (!wait_for_decoder([&](const orrisk_stats& s) { return s.seeks > seeks && s.frames_drawn > 0; }))
                return std::nullopt;
            const double ms = ms_since(t);
            const int64_t landed = decoder_stats().seek_landed_ms;
            if (!landed_on(static_cast<double>(landed), target)) {
                std::printf("orrisk's seek to %d s landed at %lld ms\n", target, static_cast<long long>(landed));
                return std::nullopt;
            }
            return ms;
        });
        if (!f.empty()) f["ms first picture after open"] = first;
        return f;
    }
};

}  // namespace

constexpr const char* kUsage =
    "usage: bench_seek [--rounds=N]\n"
    "Precise seeks of the decoder against mpv's on the same clip, to the first picture at the target.\n"
    "  --rounds=N   rounds (1 to 100; default 3, or KAVO_BENCH_ROUNDS)\n"
    "KAVO_BENCH_SMOKE=1: one round on a small clip. Needs mpv and ffmpeg.\n";

int main(int argc, char** argv) {
    if (const int rc = kavo::bench::check_command_line(argc, argv, kUsage); rc >= 0) return rc;
    environment env;
    const int asked = kavo::bench::take_rounds(&argc, argv, 3);
    const int rounds = env.size.smoke ? 1 : asked;
    std::printf(
        "precise seeks (paused, to the first picture at the target) against mpv --hr-seek=yes absolute+exact on "
        "the same %dx%d clip, key frame every %d s; %d seeks of each kind a round%s; goal: 5 s and 8 s after a "
        "key frame <= 1.0x mpv's median\n",
        env.size.width, env.size.height, kKeySeconds, env.size.seeks, env.size.smoke ? " (smoke run)" : "");
    if (!env.start()) {
        std::printf("cannot run: %s\n", env.error.c_str());
        return 1;
    }
    const auto r = kavo::bench::interleaved_rounds(
        rounds, {{"mpv", [&] { return env.mpv_round(); }}, {"orrisk", [&] { return env.orrisk_round(); }}}, false);
    // A run where our side never measured fails, so a smoke run catches it.
    if (!r.median("orrisk", label_of(8))) {
        std::printf("bench_seek: failed: no seek of ours was measured\n");
        return 1;
    }
    return 0;
}
