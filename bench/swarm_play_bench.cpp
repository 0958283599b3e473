// A "qvtp://" address played on the local demo network (scripts/demo-net:
// gate, seed server, tracker, rendezvous server, web seed, 4 seeding
// engines, the service), 2 minutes of 1280x720 H.264/AAC at about
// 4 Mbit/s: time from media_open to the first picture, time from a seek
// to 60 s (not downloaded yet) to the first picture after it, stalls over
// the 60 s of playing that follow, and the download rate against the
// clip's bitrate. Anchor in the same run: python3-libtorrent streaming the
// same torrent from 4 python3-libtorrent seeders on loopback (sequential
// download, piece deadlines): time until the first 4 MiB are in, in order,
// and (a second, fresh download whose connections are up) until the two
// pieces 60 s into the clip are in after a deadline on them.
// Each once a round, the anchor first, in interleaved rounds (a fresh
// network and fresh downloads each time). Ratios: our time / anchor time
// (lower is better; ours includes the gate, the torrent fetch and the
// decoder, the anchor only the bytes).
//
// Takes the programs from KAVO_INSTALL_DIR and scripts/demo-net from
// KAVO_SOURCE_DIR; without them it installs its own build folder (as
// scripts/bench builds it, optimised) beside itself and finds the tree from
// that folder's cache. Runs as root or where user namespaces are allowed.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/rounds.h"

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p.get())) out += buf;
    const int st = pclose(p.release());
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Seeks to this second of the 120 s clip (of 20 s in smoke mode), and
// plays on to the end and a while after it (4 s in smoke mode).
const int kSeekSeconds = kavo::bench::smoke_or(60, 10);
const int kClipSeconds = kavo::bench::smoke_or(120, 20);
const int kPlaySeconds = kavo::bench::smoke_or(kClipSeconds - kSeekSeconds + 15, 4);

const char* kAnchor = R"PY(
import libtorrent as lt, os, shutil, sys, time
torrent, data, work, seek_fraction = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
info = lt.torrent_info(torrent)
def session(port):
    return lt.session({'listen_interfaces': '127.0.0.1:%d' % port, 'enable_dht': False, 'enable_lsd': False,
                       'enable_upnp': False, 'enable_natpmp': False, 'allow_multiple_connections_per_ip': True,
                       'alert_mask': 0})
keep = []
for i in range(4):
    d = os.path.join(work, 'seed%d' % i)
    os.makedirs(d, exist_ok=True)
    target = os.path.join(d, info.files().file_path(0))
    if not os.path.exists(target):
        try: os.link(data, target)
        except OSError: shutil.copy(data, target)
    s = session(17100 + i)
    p = lt.add_torrent_params(); p.ti = info; p.save_path = d; p.flags = lt.torrent_flags.seed_mode
    keep.append((s, s.add_torrent(p)))
def leecher(port, name):
    s = session(port)
    p = lt.add_torrent_params(); p.ti = lt.torrent_info(torrent); p.save_path = os.path.join(work, name)
    h = s.add_torrent(p)
    h.set_flags(lt.torrent_flags.sequential_download)
    for i in range(4): h.connect_peer(('127.0.0.1', 17100 + i))
    return s, h
def wait(h, pieces, limit=300):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if all(h.have_piece(k) for k in pieces): return True
        time.sleep(0.002)
    return False
plen, count = info.piece_length(), info.num_pieces()
first = min(count, ((4 << 20) + plen - 1) // plen)
# The start: the first 4 MiB, in order, from a cold start.
start = time.monotonic()
s1, h = leecher(17200, 'leech1')
for k in range(first): h.set_piece_deadline(k, 100 * (k + 1))
if not wait(h, range(first)): sys.exit(1)
t_first = time.monotonic() - start
# The seek: a fresh download that has its first piece (its connections are
# up), then deadlines on the pieces at the seek position.
s2, h = leecher(17201, 'leech2')
if not wait(h, [0]): sys.exit(1)
at = int(info.total_size() * seek_fraction) // plen
want = list(range(at, min(count, at + 2)))
if all(h.have_piece(k) for k in want): sys.exit(2)
seek_start = time.monotonic()
for j, k in enumerate(want): h.set_piece_deadline(k, 100 * (j + 1))
if not wait(h, want): sys.exit(1)
print('%.6f %.6f' % (t_first, time.monotonic() - seek_start))
)PY";

// What every round plays: the clip, its torrent and the programs.
struct setup {
    std::string why;  // empty when it is ready
    std::string install, source;
    fs::path dir;
    std::string clip, torrent;
    long long clip_bytes = 0;
};

// What the bench shows beside the times, from the last round of ours.
struct play_details {
    int stalls = -1;
    long long stalled_ms = -1, playing_ms = -1;
    double peak_rate = 0;             // the service's download rate at its highest, bytes/s
    int whole_after_ticks = -1;       // status lines (one a second) until all bytes were in
    long long down_before_seek = -1;  // bytes in at the last status line before the seek
    // CPU seconds of the service and of the seeding engines from their start
    // to the end of the play, and the play's wall time.
    double service_cpu_s = -1, seeders_cpu_s = 0, play_s = -1;
};

// Appended to the play's shell command: the play's wall time, then the CPU
// ticks (user + system) of the demo network's service and seeders, found by
// their programs' copies in the network's work folder.
const char* kCpuReport =
    "; rc=$?; t1=$(date +%s%N); echo \"play wall $(( (t1 - t0) / 1000000 )) ms\";"
    " for p in /proc/[0-9]*; do e=$(readlink \"$p/exe\" 2>/dev/null) || continue;"
    " case \"$e\" in \"$KAVO_DEMO_WORK\"/*/quorra|\"$KAVO_DEMO_WORK\"/*/brannock_task)"
    " echo \"cpu ${e##*/} $(cut -d' ' -f14,15 \"$p/stat\")\";; esac; done; exit $rc";

setup prepare() {
    setup f;
    std::string install = kavo::bench::env_text("KAVO_INSTALL_DIR");
    std::string source = kavo::bench::env_text("KAVO_SOURCE_DIR");
    // Run from a build folder (scripts/bench): install it beside itself and
    // find the tree from its cache.
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    if (install.empty() && fs::exists(build / "CMakeCache.txt")) {
        install = (build / "install").string();
        int st = 0;
        run("cmake --install " + quote(build.string()) + " --prefix " + quote(install) + " >/dev/null 2>&1", &st);
    }
    if (source.empty() && fs::exists(build / "CMakeCache.txt"))
        source = run("sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' " + quote((build / "CMakeCache.txt").string()) +
                     " | tr -d '\\n'");
    if (install.empty() || source.empty() || !fs::exists(install + "/kavo_play")) {
        f.why = "no installed programs (set KAVO_INSTALL_DIR) or no source tree (KAVO_SOURCE_DIR)";
        return f;
    }
    f.install = install;
    f.source = source;
    f.dir = kavo::bench::run_temp_dir() / "swarm-play";
    fs::create_directories(f.dir);
    f.clip = (f.dir / "clip.mp4").string();
    f.torrent = (f.dir / "clip.torrent").string();
    int st = 0;
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=25:d=" + std::to_string(kClipSeconds) +
            ",noise=alls=10:allf=t -f lavfi -i sine=frequency=440:duration=" + std::to_string(kClipSeconds) +
            " -c:v libx264 -preset ultrafast -b:v 3800k -maxrate 4000k -bufsize 8000k -g 50 -pix_fmt yuv420p"
            " -c:a aac -b:a 128k -movflags +faststart " +
            quote(f.clip),
        &st);
    if (st != 0 || !fs::exists(f.clip)) {
        f.why = "ffmpeg could not make the clip";
        return f;
    }
    f.clip_bytes = static_cast<long long>(fs::file_size(f.clip));
    run(quote(install + "/kavo_maketorrent") + " " + quote(f.clip) + " " + quote(f.torrent) +
            " --announce http://127.0.0.1:6969/announce --piece-size 262144",
        &st);
    if (st != 0) f.why = "kavo_maketorrent failed";
    return f;
}

// One play of ours on a fresh demo network: the times to the first picture
// and to the first picture after the seek; `details` gets the rest.
kavo::bench::figures play_ours(const setup& f, play_details& details) {
    const fs::path net = f.dir / "net";
    fs::remove_all(net);
    int st = 0;
    const std::string out = run(
        quote(f.source + "/scripts/demo-net") + " --install " + quote(f.install) + " --work " + quote(net.string()) +
            " --torrent " + quote(f.torrent) + " --data " + quote(f.clip) + " --seeders 4 -- sh -c " +
            quote("t0=$(date +%s%N); DISPLAY= KAVO_SOUND_SINK=wav:/dev/null " + quote(f.install + "/kavo_play") +
                  " \"$KAVO_DEMO_ADDRESS\" --timing --seek " + std::to_string(kSeekSeconds) + " --seconds " +
                  std::to_string(kPlaySeconds) + " --snapshot " + quote((f.dir / "last.png").string()) + kCpuReport) +
            " 2>&1",
        &st);
    fs::remove_all(net);
    play_details d;
    long long first = -1, seek = -1;
    int ticks = 0;
    bool seek_seen = false;
    for (size_t at = 0; at < out.size();) {
        const size_t eol = out.find('\n', at);
        const std::string line = out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? out.size() : eol + 1;
        double rate = 0;
        long long down = 0;
        if (line.rfind("position", 0) == 0) {
            ++ticks;
            const auto p = line.find("rate ");
            if (p != std::string::npos &&
                std::sscanf(line.c_str() + p, "rate %lf B/s, downloaded %lld", &rate, &down) == 2) {
                d.peak_rate = std::max(d.peak_rate, rate);
                if (!seek_seen) d.down_before_seek = down;
                if (down >= f.clip_bytes && d.whole_after_ticks < 0) d.whole_after_ticks = ticks;
            }
        }
        if (line.rfind("seek to ", 0) == 0) seek_seen = true;
        long long wall_ms = 0, user = 0, sys = 0;
        char name[32] = {};
        if (std::sscanf(line.c_str(), "play wall %lld ms", &wall_ms) == 1) d.play_s = wall_ms / 1e3;
        if (std::sscanf(line.c_str(), "cpu %31s %lld %lld", name, &user, &sys) == 3) {
            const double cpu = static_cast<double>(user + sys) / static_cast<double>(::sysconf(_SC_CLK_TCK));
            if (std::string(name) == "quorra")
                d.service_cpu_s = std::max(d.service_cpu_s, 0.0) + cpu;
            else
                d.seeders_cpu_s += cpu;
        }
        std::sscanf(line.c_str(), "timing: first picture after %lld ms", &first);
        std::sscanf(line.c_str(), "timing: seek picture after %lld ms", &seek);
        std::sscanf(line.c_str(), "timing: stalls %d, %lld ms in all, over %lld ms", &d.stalls, &d.stalled_ms,
                    &d.playing_ms);
    }
    if (first < 0 || seek < 0) {
        std::printf("the play did not report its timing:\n%s\n", out.c_str());
        return {};
    }
    details = d;
    return {{"start ms", static_cast<double>(first)}, {"seek ms", static_cast<double>(seek)}};
}

// python3-libtorrent on fresh downloads: the first 4 MiB in order, and the
// pieces at the seek position.
kavo::bench::figures play_anchor(const setup& f) {
    const fs::path work = f.dir / "anchor";
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string a = run("/usr/bin/python3 -c " + quote(kAnchor) + " " + quote(f.torrent) + " " + quote(f.clip) +
                              " " + quote(work.string()) + " " +
                              std::to_string(static_cast<double>(kSeekSeconds) / kClipSeconds) + " 2>/dev/null");
    fs::remove_all(work);
    double first = -1, seek = -1;
    if (std::sscanf(a.c_str(), "%lf %lf", &first, &seek) != 2) return {};
    return {{"start ms", first * 1e3}, {"seek ms", seek * 1e3}};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = kavo::bench::take_rounds(&argc, argv, 2);
    // kavo_play leaves its snapshot in $TMPDIR: in this run's own folder.
    ::setenv("TMPDIR", kavo::bench::run_temp_dir().c_str(), 1);
    const setup f = prepare();
    if (!f.why.empty()) {
        std::printf("swarm play: %s\n", f.why.c_str());
        if (!f.dir.empty()) fs::remove_all(f.dir);
        return 0;
    }
    const double bitrate = f.clip_bytes * 8.0 / kClipSeconds;
    std::printf("clip: %d s, %lld bytes, %.2f Mbit/s\n", kClipSeconds, f.clip_bytes, bitrate / 1e6);
    std::printf(
        "start ms: ours to the first picture, python3-libtorrent to the first 4 MiB in order; seek ms (to %d s): "
        "ours to the first picture after it, python3-libtorrent to the pieces there\n",
        kSeekSeconds);
    play_details d;
    kavo::bench::interleaved_rounds(
        rounds,
        {{"python3-libtorrent", [&] { return play_anchor(f); }}, {"kavo_play", [&] { return play_ours(f, d); }}},
        false);
    if (d.play_s > 0) {
        std::printf("the last round of ours:\n");
        std::printf(
            "  (at the status line before the seek %lld of %lld bytes were in; the seek position is byte "
            "%lld)\n",
            d.down_before_seek, f.clip_bytes, f.clip_bytes * kSeekSeconds / kClipSeconds);
        std::printf("  stalls over %.1f s of playing after the seek: %d, %lld ms in all (lower is better)\n",
                    d.playing_ms / 1e3, d.stalls, d.stalled_ms);
        std::printf(
            "  download rate: peak %.2f Mbit/s, %.1f x the clip's bitrate; the whole clip was in by "
            "the status line of second %d (higher rate is better)\n",
            d.peak_rate * 8 / 1e6, bitrate > 0 ? d.peak_rate * 8 / bitrate : 0, d.whole_after_ticks);
        if (d.service_cpu_s >= 0)
            std::printf(
                "  CPU per played minute (from start to the play's end, %.1f s): service %.2f s, the 4 seeders "
                "%.2f s together (lower is better)\n",
                d.play_s, d.service_cpu_s * 60 / d.play_s, d.seeders_cpu_s * 60 / d.play_s);
    }
    fs::remove_all(f.dir);
    return 0;
}
