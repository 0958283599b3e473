// kavo_play FILE [--seconds N] [--seek S] [--snapshot PNG] [--timing]
// Plays FILE through palvane (and so through the service and the decoder)
// as the plug-in does: in an X window when DISPLAY is set, else off screen,
// saving the last picture as a PNG. Prints a status line once a second
// and, twice a second, the colour at the centre of the picture as the
// decoder drew it and, in a window, as the display shows it; ends at the
// end of the clip or after N seconds. --help says what each field means.
//
// Every failure ends it with a message naming the file and the reason and
// exit status 1 (2 for a wrong command line): a file that cannot be
// opened, a stream the decoder refuses or that ends early, a service that
// goes away or drops the resource, another play using the service. A
// service it had to start is stopped at the end unless another client
// still uses it.
#include "decoder/orrisk_probe.h"
#include "foundation/text.h"
#include "media_client/palvane.h"
#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/process/process.h"
#include "service/play_address.h"
#include "service/play_head.h"
#include "service/service_client.h"
#include "service/start_report.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The command's name in messages: the wrapper's when one runs us.
std::string g_prog = "kavo_play";

std::string usage_text() {
    const std::string& p = g_prog;
    return "usage: " + p +
           " FILE [--seconds N] [--seek S] [--snapshot PNG] [--timing]\n"
           "Plays FILE through the service quorra, the media client palvane and the\n"
           "decoder: in a window when DISPLAY is set, else off screen.\n"
           "\n"
           "  FILE            a media file, or a qvtp:// resource address\n"
           "  --seconds N     stop after N seconds (default: at the end of the video)\n"
           "  --seek S        once playing, seek to second S; a seek past the end is\n"
           "                  refused. The line \"seek to S s landed at T ms\" says where\n"
           "                  the picture went on (the first picture at or after S;\n"
           "                  the last one before S when none follows it)\n"
           "  --snapshot PNG  save the last picture as PNG (relative to the current\n"
           "                  folder). Off screen without this option the picture goes\n"
           "                  to a new file kavo_play-XXXXXX.png in $TMPDIR (default /tmp)\n"
           "  --timing        at the end, print how long the first picture and the\n"
           "                  first picture after the seek took, and the stalls\n"
           "  --check         only check FILE (a readable file, or an address the\n"
           "                  service takes) and play nothing\n"
           "  --free          only check that no other play uses the service (as\n"
           "                  the desktop player's start does) and play nothing\n"
           "  -h, --help      this text\n"
           "\n"
           "The service quorra is started when none runs and stopped at the end, unless\n"
           "another client still uses it; one that ran already is used and left\n"
           "running. It plays one resource at a time: while another play uses it, a\n"
           "second one is refused with a message naming the first.\n"
           "\n"
           "Once a second a status line, for example:\n"
           "  position 3 s / duration 10 s, playing, service state 0, error 0,\n"
           "  rate 0 B/s, downloaded 1048576 of 1048576 bytes\n"
           "  position, duration  seconds as the decoder shows them (-1 while unknown)\n"
           "  playing             the decoder's state: opening, playing, buffering (the\n"
           "                      picture waits for data not downloaded yet), ended,\n"
           "                      failed; \"(paused)\" when paused\n"
           "  service state       the service's state of the resource: 0 for a local\n"
           "                      file; for an address 1 asking the gate, 2 no gate\n"
           "                      answered, 3 the gate does not know it, 4 the gate's\n"
           "                      reply was unreadable, 5 the gate answered, 7 no\n"
           "                      torrent could be fetched, 9 downloading, 16 the\n"
           "                      torrent could not be opened; -1 when the service did\n"
           "                      not answer the question\n"
           "  error               the media client's connection: 0 fine, 1 a send to the\n"
           "                      service failed, 2 waiting for a reply failed, 3 the\n"
           "                      service could not be reached, 4 no reply within 5 s\n"
           "  rate                bytes downloaded in the last second (0 when nothing\n"
           "                      arrives; always 0 for a local file)\n"
           "  downloaded          bytes of the resource the service has, of its size\n"
           "Twice a second \"picture T ms centre R G B\": the media time of the picture\n"
           "on screen and the colour at its centre as the decoder drew it; in a window\n"
           "also \"window T ms centre R G B\", that point as the display shows it.\n"
           "At the start \"opened FILE (service style N: ...)\" says how the service\n"
           "took it: 0 as a local file, 2 as a torrent task, -1 not at all.\n"
           "\n"
           "Exit status: 0 when the play ended well, 1 when it failed (the message\n"
           "says why), 2 for a wrong command line, an address the service refuses\n"
           "or a seek past the end, 130 or 143 when Ctrl-C or SIGTERM stopped it, 141\n"
           "when its output was closed (as by | head); a service it started is stopped\n"
           "then too. The service it starts also ends by itself a few seconds after its\n"
           "last client has gone.\n"
           "\n"
           "Examples:\n"
           "  " +
           p +
           " film.mp4\n"
           "  " +
           p + " film.mp4 --seek 30 --seconds 10 --snapshot at30.png\n";
}

struct options {
    std::string file;
    int seconds = 0;  // 0: until the end
    int seek = -1;
    std::string snapshot;
    bool snapshot_asked = false;
    bool help = false;
    bool timing = false;
    bool check = false;  // only check FILE, play nothing
    bool free = false;   // only check that no other play uses the service
};

// Options in any order around FILE. Returns an error message, empty when
// the command line is good.
std::string parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
            return {};
        }
        if (a == "--timing" || a == "--check" || a == "--free") {
            (a == "--timing" ? o.timing : a == "--check" ? o.check : o.free) = true;
            continue;
        }
        if (a == "--seconds" || a == "--seek" || a == "--snapshot") {
            if (i + 1 >= argc) return a + " needs a value";
            const std::string v = argv[++i];
            if (a == "--snapshot") {
                if (v.empty()) return "--snapshot needs a file name";
                o.snapshot = v;
                o.snapshot_asked = true;
                continue;
            }
            const auto n = whole_number(v, a == "--seconds" ? 1 : 0, 999999999);
            if (!n) {
                std::string why = a;
                why += a == "--seconds" ? " needs a whole number of seconds, 1 or more"
                                        : " needs a whole number of seconds, 0 or more";
                why += ", not \"" + v + "\"";
                return why;
            }
            (a == "--seconds" ? o.seconds : o.seek) = static_cast<int>(*n);
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return "one FILE only (\"" + o.file + "\" and \"" + a + "\")";
        }
    }
    if (o.file.empty()) return "FILE is missing";
    return {};
}

bool is_address(const std::string& file) { return file.find("://") != std::string::npos; }

// Why the service would not take `address`, read by its own parser; empty
// when it would. Said before any network work, not after a gate's answer.
std::string check_address(const std::string& address) {
    const play_address a = play_address::parse(utf8_to_wide(address));
    if (!a.error()) return {};
    return a.error().code.message() +
           "; the service takes local files and addresses qvtp://[HOST:PORT/]PART|<40 hex digits>|NAME";
}

// A local file the service can open: made absolute (the service runs
// elsewhere), or the reason it cannot be played.
std::string check_local_file(std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
    if (!S_ISREG(st.st_mode)) return "it is not a plain file";
    if (::access(file.c_str(), R_OK) != 0) return std::strerror(errno);
    char* real = ::realpath(file.c_str(), nullptr);
    if (real == nullptr) return std::strerror(errno);
    file = real;
    std::free(real);
    return {};
}

// The folder this program and the service lie in, ending in '/'.
std::wstring install_dir() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return kavo::platform::name_decode(self.parent_path().native()) + L"/";
}

// The service as this program sees it: the quorra processes of ours
// (another namespace's service cannot be reached, another user's refuses us).
std::vector<pid_t> services() { return kavo::local_service::OurProcesses(kavo::local_service::kServiceName); }

bool service_alive(pid_t pid) {
    for (pid_t p : services())
        if (p == pid) return true;
    return false;
}

// The socket inodes a process holds (readable for our own user's).
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> out;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        char link[64] = {};
        const ssize_t n = ::readlink(e.path().c_str(), link, sizeof link - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(link, "socket:[%lu]", &inode) == 1) out.insert(inode);
    }
    return out;
}

// Clients connected to the play server of service `pid`: its accepted
// connections that are still open at both ends.
int service_clients(pid_t pid) {
    const std::set<unsigned long> mine = socket_inodes(pid);
    struct entry {
        unsigned local_port;
        unsigned state;
        unsigned long inode;
    };
    std::vector<entry> entries;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        unsigned slot = 0, local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &slot, &local_ip,
                        &local_port, &remote_ip, &remote_port, &state, &inode) == 7 &&
            mine.count(inode) != 0)
            entries.push_back({local_port, state, inode});
    }
    // The play server's port: the one it listens on along its sequence.
    std::set<unsigned> play_ports;
    for (const entry& e : entries) {
        constexpr unsigned kListen = 0x0A;
        for (unsigned i = 0; i < 100 && e.state == kListen; ++i)
            if (e.local_port == 9000 + i * (i + 1) / 2) play_ports.insert(e.local_port);
    }
    int clients = 0;
    for (const entry& e : entries) {
        constexpr unsigned kEstablished = 0x01;
        if (e.state == kEstablished && play_ports.count(e.local_port) != 0) ++clients;
    }
    return clients;
}

// Why no play server was reached when ports of other users were all that
// answered along the sequence (the media client sent them nothing); empty
// when that is not the reason.
std::string other_users_ports() {
    kavo::local_service::play_server_search search;
    search.first = kavo::local_service::PlayPortFromEnvironment();
    search.deadline = kavo::local_service::SearchNow() + std::chrono::seconds(3);
    const kavo::local_service::play_server_found found = kavo::local_service::FindPlayServer(search);
    if (found.fd >= 0) {
        ::close(found.fd);
        return {};
    }
    std::string held;
    for (const kavo::local_service::skipped_port& skip : found.skipped) {
        if (skip.why != kavo::local_service::skip_reason::other_user) continue;
        held += held.empty() ? "" : ", ";
        held += std::to_string(skip.port) + " (" +
                (skip.owner >= 0 ? "user " + std::to_string(skip.owner) : std::string("a user that cannot be told")) +
                ")";
    }
    if (held.empty()) return {};
    return "no play server of this user answers on 127.0.0.1 port " + std::to_string(search.first) +
           " or the ports after it; held by other users and sent nothing: " + held +
           ". Free the port, or set KAVO_PLAY_PORT to the port this user's service listens on (its "
           "log/quorra.log says \"listen port\")";
}

// Stops services that this run started (asked by their stop event, then
// ended), leaving the one that ran before it, and one that another client
// still uses.
void stop_started_services(pid_t kept) {
    std::vector<pid_t> started;
    for (pid_t p : services())
        if (p != kept) started.push_back(p);
    if (started.empty()) return;
    // Our own connection is closed by now; its end on the service's side
    // no longer counts as open.
    for (pid_t p : started) {
        if (const int others = service_clients(p); others > 0) {
            std::printf("left the service quorra (pid %d) running: %d other client%s connected to it\n",
                        static_cast<int>(p), others, others == 1 ? " is" : "s are");
            return;
        }
    }
    // Asked by their stop event, given 4 s, then ended.
    const auto alive = [&] {
        std::vector<pid_t> out;
        for (pid_t p : started)
            if (service_alive(p)) out.push_back(p);
        return out;
    };
    const kavo::local_service::stop_result stopped =
        kavo::local_service::StopAndWait(alive, {80, std::chrono::milliseconds(50)});
    for (pid_t p : started)
        std::printf(stopped == kavo::local_service::stop_result::killed
                        ? "stopped the service quorra (pid %d) that this play started: it did not end when asked "
                          "within 4 s and was ended (its log may be cut short)\n"
                        : "stopped the service quorra (pid %d) that this play started\n",
                    static_cast<int>(p));
}

// Held while this play runs: one play at a time per user and network
// namespace (the service's scope), since the service plays one resource at
// a time and a second play would silently take the first one's. A named
// object of the user's own, so it goes with the process however that ends
// and no other user can hold it first.
class play_lock {
public:
    // Null when another play holds it; `holder` then names that process.
    static std::unique_ptr<play_lock> Take(pid_t& holder) {
        holder = 0;
        bool taken = false;
        auto socket = kavo::platform::object_socket::Bind("kavo_play", SOCK_STREAM, &taken);
        if (socket) return std::unique_ptr<play_lock>(new play_lock(std::move(socket)));
        if (!taken) return std::unique_ptr<play_lock>(new play_lock(nullptr));  // no lock rather than no play
        // The holder's process: the listener's credentials, given to whoever
        // connects.
        sockaddr_un addr;
        const socklen_t len = kavo::platform::object_sockaddr("kavo_play", &addr);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe >= 0 && len != 0) {
            ucred cred{};
            socklen_t cl = sizeof cred;
            if (::connect(probe, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0)
                holder = cred.pid;
        }
        if (probe >= 0) ::close(probe);
        return nullptr;
    }

private:
    explicit play_lock(std::unique_ptr<kavo::platform::object_socket> socket) : socket_(std::move(socket)) {}
    std::unique_ptr<kavo::platform::object_socket> socket_;
};

// What process `pid` plays: its first argument that is no option (or
// option value), from its command line.
std::string played_by(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--seconds" || args[i] == "--seek" || args[i] == "--snapshot") {
            ++i;
            continue;
        }
        if (!args[i].empty() && args[i][0] != '-') return args[i];
    }
    return {};
}

// A new file for a snapshot nobody asked a place for: never over a file
// of the caller's.
std::string temporary_snapshot() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kavo_play-XXXXXX.png";
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

// The last picture as a PNG file; the reason when it cannot be written.
std::string save_png(const std::string& path) {
    int32_t w = 0, h = 0;
    int64_t at = 0;
    const int64_t need = orrisk_probe_picture(nullptr, 0, &w, &h, &at);
    if (need <= 0) return "no picture was shown";
    std::vector<uint8_t> rgb(static_cast<size_t>(need));
    if (orrisk_probe_picture(rgb.data(), need, &w, &h, &at) != need) return "the picture changed while it was copied";
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) return "FFmpeg has no PNG encoder";
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                   [](AVCodecContext* c) { avcodec_free_context(&c); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!ctx || !frame || !packet) return "out of memory";
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    ctx->time_base = AVRational{1, 25};
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return "the PNG encoder does not open";
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = w;
    frame->height = h;
    frame->data[0] = rgb.data();
    frame->linesize[0] = w * 3;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0 ||
        avcodec_receive_packet(ctx.get(), packet.get()) < 0)
        return "the PNG encoder failed";
    errno = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!out) return std::strerror(errno ? errno : EIO);
    const size_t size = static_cast<size_t>(packet->size);
    if (std::fwrite(packet->data, 1, size, out.get()) != size || std::fflush(out.get()) != 0)
        return std::strerror(errno ? errno : EIO);
    if (std::fclose(out.release()) != 0) return std::strerror(errno ? errno : EIO);
    return {};
}

struct display_closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// One colour channel of a pixel by its visual's mask, as 0..255.
int channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long top = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / top);
}

// The colour at the centre of the window, read back from the display.
std::optional<std::array<int, 3>> window_centre(Display* dpy, Window w) {
    XWindowAttributes wa{};
    if (XGetWindowAttributes(dpy, w, &wa) == 0 || wa.map_state != IsViewable) return std::nullopt;
    XImage* img = XGetImage(dpy, w, wa.width / 2, wa.height / 2, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return std::nullopt;
    const unsigned long p = XGetPixel(img, 0, 0);
    std::array<int, 3> rgb{channel(p, wa.visual->red_mask), channel(p, wa.visual->green_mask),
                           channel(p, wa.visual->blue_mask)};
    XDestroyImage(img);
    return rgb;
}

// A torrent task's play state that ends it, in words; null for the others.
const char* torrent_failure(int32_t state) {
    switch (state) {
        case 2:
            return "no gate server answered (service state 2)";
        case 3:
            return "the gate servers do not know the resource (service state 3)";
        case 4:
            return "the gate server's reply was unreadable (service state 4)";
        case 7:
            return "no torrent could be fetched for it (service state 7)";
        case 16:
            return "the torrent could not be opened (service state 16)";
        default:
            return nullptr;
    }
}

// With --timing: watches the decoder every 2 ms (as often as the
// benchmark's anchor looks at its pieces) for the time to the first
// picture, the time from the seek to the first picture after it, and the
// stalls (the picture standing still for more than 250 ms while playing,
// outside the seek).
class play_timer {
public:
    using clock = std::chrono::steady_clock;
    void start() {
        opened_ = clock::now();
        thread_ = std::thread([this] { run(); });
    }
    void seek_asked() {
        std::lock_guard hold(mutex_);
        seek_at_ = clock::now();
        seeks_before_ = last_.seeks;
        seeking_ = true;
        seek_asked_ = true;
        stall_open_ = false;
    }
    void stop_and_print() {
        if (!thread_.joinable()) return;
        running_ = false;
        thread_.join();
        std::lock_guard hold(mutex_);
        if (stall_open_) close_stall(clock::now());
        std::printf("timing: first picture after %lld ms\n", first_ms_);
        if (!seek_asked_)
            std::printf("timing: no seek asked for\n");
        else if (seek_ms_ < 0)
            std::printf("timing: no picture after the seek\n");
        else
            std::printf("timing: seek picture after %lld ms\n", seek_ms_);
        std::printf("timing: stalls %d, %lld ms in all, over %lld ms of playing\n", stalls_, stalled_ms_, playing_ms_);
        std::fflush(stdout);
    }
    ~play_timer() {
        if (thread_.joinable()) {
            running_ = false;
            thread_.join();
        }
    }

private:
    static long long ms(clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
    void close_stall(clock::time_point now) {
        const auto length = now - moved_at_;
        ++stalls_;
        stalled_ms_ += ms(length);
        stall_open_ = false;
    }
    void run() {
        auto last_tick = clock::now();
        while (running_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            orrisk_stats st{};
            orrisk_probe_stats(&st);
            const auto now = clock::now();
            std::lock_guard hold(mutex_);
            const bool drawn = st.frames_drawn > 0;
            if (first_ms_ < 0 && drawn && st.seeks == 0) first_ms_ = ms(now - opened_);
            if (seeking_ && st.seeks > seeks_before_ && drawn) {
                seek_ms_ = ms(now - seek_at_);
                seeking_ = false;
                moved_at_ = now;
            }
            const bool playing = st.state == orrisk_playing && !st.paused && first_ms_ >= 0 && !seeking_;
            if (playing) playing_ms_ += ms(now - last_tick);
            last_tick = now;
            if (st.last_frame_ms != last_.last_frame_ms || st.frames_drawn != last_.frames_drawn) {
                if (stall_open_) close_stall(now);
                moved_at_ = now;
            } else if (playing && !stall_open_ && now - moved_at_ > std::chrono::milliseconds(250)) {
                stall_open_ = true;
            }
            if (!playing && stall_open_) close_stall(now);
            last_ = st;
        }
    }

    std::thread thread_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    clock::time_point opened_, seek_at_, moved_at_;
    orrisk_stats last_{};
    int64_t seeks_before_ = 0;
    bool seeking_ = false;
    bool seek_asked_ = false;
    bool stall_open_ = false;
    long long first_ms_ = -1, seek_ms_ = -1, stalled_ms_ = 0, playing_ms_ = 0;
    int stalls_ = 0;
};

const char* state_name(int32_t s) {
    switch (s) {
        case orrisk_opening:
            return "opening";
        case orrisk_playing:
            return "playing";
        case orrisk_ended:
            return "ended";
        case orrisk_failed:
            return "failed";
        default:
            return "idle";
    }
}

}  // namespace

// Ctrl-C or SIGTERM: the play ends at its next half second, and a service
// it started is stopped as at any other end. A Ctrl-C, when one came, is
// the one said: it reaches the whole terminal's process group, and the
// scripts above us pass it on as SIGTERM a moment later; with both
// pending, two of our threads may take them in either order, so which
// came first is not known here.
// A reader of our output that went away (`... | head`) ends the play the
// same way, said as a SIGPIPE would be.
constexpr int kGotInt = 1, kGotTerm = 2, kOutputClosed = 4;
std::atomic<int> g_stop_signals{0};

void on_stop_signal(int sig) { g_stop_signals.fetch_or(sig == SIGINT ? kGotInt : kGotTerm); }

bool stop_asked() { return g_stop_signals.load() != 0; }

// Sends what is printed so far; a write that failed (the reader is gone)
// asks the play to end.
void flush_output() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) g_stop_signals.fetch_or(kOutputClosed);
}

int main(int argc, char** argv) {
    if (const char* name = std::getenv("KAVO_PLAY_NAME"); name != nullptr && *name != '\0') g_prog = name;
    options o;
    if (const std::string error = parse(argc, argv, o); !error.empty()) {
        std::fprintf(stderr, "%s: %s\n(%s --help says more)\n", g_prog.c_str(), error.c_str(), g_prog.c_str());
        return 2;
    }
    if (o.help) {
        std::printf("%s", usage_text().c_str());
        return 0;
    }
    // The play host shows the picture itself: no hidden desktop player is
    // to be started for it (set before any thread reads the environment).
    setenv("KAVO_NO_DESKTOP_PLAYER", "1", 1);
    const std::string shown = o.file;
    if (is_address(o.file)) {
        if (const std::string why = check_address(o.file); !why.empty()) {
            std::fprintf(stderr, "%s: cannot play %s: %s\n", g_prog.c_str(), shown.c_str(), why.c_str());
            return 2;
        }
    } else if (const std::string why = check_local_file(o.file); !why.empty()) {
        std::fprintf(stderr, "%s: cannot play %s: %s\n", g_prog.c_str(), shown.c_str(), why.c_str());
        return 1;
    }
    if (o.check) return 0;
    // Without the user's private folder neither this play nor the service
    // could find the other: said now, not as a service that did not start.
    if (const auto folder = kavo::platform::ObjectFolderStatus();
        folder.problem != kavo::platform::object_folder_problem::none) {
        std::fprintf(stderr, "%s: %s: %s\n", g_prog.c_str(), shown.c_str(),
                     kavo::platform::ObjectFolderAdvice(folder).c_str());
        return 1;
    }
    pid_t holder = 0;
    const std::unique_ptr<play_lock> lock = play_lock::Take(holder);
    if (!lock) {
        std::string who = "another play";
        if (holder > 0) {
            who += " (pid " + std::to_string(holder);
            if (const std::string what = played_by(holder); !what.empty()) who += ", playing " + what;
            who += ")";
        }
        std::fprintf(stderr,
                     "%s: %s: %s uses the service quorra, which plays one resource at a time; "
                     "wait until it ends, or end it%s\n",
                     g_prog.c_str(), shown.c_str(), who.c_str(),
                     holder > 0 ? (" (kill " + std::to_string(holder) + ")").c_str() : "");
        return 1;
    }
    if (o.free) return 0;
    // Paths are the caller's: relative to where the command was run.
    if (o.snapshot_asked) o.snapshot = std::filesystem::absolute(o.snapshot).native();

    struct sigaction stop_action {};
    stop_action.sa_handler = on_stop_signal;
    sigemptyset(&stop_action.sa_mask);
    ::sigaction(SIGINT, &stop_action, nullptr);
    ::sigaction(SIGTERM, &stop_action, nullptr);
    // A closed output is seen as a failed write (flush_output), so the
    // service this play started is still stopped.
    ::signal(SIGPIPE, SIG_IGN);
    bool snapshot_temporary = false;
    std::unique_ptr<Display, display_closer> dpy;
    uintptr_t window = 0x6b610001;  // a headless window of our own
    if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') dpy.reset(XOpenDisplay(nullptr));
    if (dpy) {
        const int screen = DefaultScreen(dpy.get());
        // Backing store keeps the window's own pixels readable (below) while
        // other windows on the same display overlap it.
        XSetWindowAttributes attrs{};
        attrs.background_pixel = BlackPixel(dpy.get(), screen);
        attrs.backing_store = WhenMapped;
        attrs.event_mask = StructureNotifyMask;
        Window w = XCreateWindow(dpy.get(), RootWindow(dpy.get(), screen), 0, 0, 640, 360, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixel | CWBackingStore | CWEventMask, &attrs);
        XStoreName(dpy.get(), w, "kavo_play");
        XMapWindow(dpy.get(), w);
        for (XEvent e; XNextEvent(dpy.get(), &e) == 0 && e.type != MapNotify;) {
        }
        XSync(dpy.get(), False);
        window = w;
    } else if (o.snapshot.empty()) {
        o.snapshot = temporary_snapshot();
        snapshot_temporary = !o.snapshot.empty();
    }

    // The service: one already running is used (and left running); one
    // that this run starts (through the media client) is stopped at the end.
    const std::vector<pid_t> before = services();
    const pid_t kept = before.empty() ? 0 : before.front();
    if (kept != 0) std::printf("using the service quorra already running (pid %d)\n", static_cast<int>(kept));
    flush_output();

    // A service that has to be started is started here, so that a start
    // that fails is said with its reason; the media client then finds it.
    std::string not_started;
    if (kept == 0) {
        // Longer than the clients' 11 s: a loaded machine may take that long.
        kavo::local_service::ready_wait wait;
        wait.periods = 30;
        wait.step = std::chrono::milliseconds(50);
        kavo::local_service::start_hooks hooks = kavo::local_service::SystemStartHooks();
        hooks.pause = [](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d);
            return stop_asked();
        };
        int error = 0;
        const kavo::local_service::start_result started = kavo::local_service::StartAndWait(
            install_dir() + L"quorra", {"--end-with-clients"}, wait, nullptr, hooks, &error);
        not_started = kavo::local_service::StartReport(started, error, wait);
    }
    media_init();
    pid_t service = kept;
    if (service == 0) {
        const std::vector<pid_t> now = services();
        if (!now.empty()) {
            service = now.front();
            std::printf(
                "started the service quorra (pid %d); it is stopped when the play ends, "
                "unless another client uses it then\n",
                static_cast<int>(service));
        }
    }
    int rc = 0;
    std::string failure;
    bool snapshot_written = false;
    play_timer timer;
    auto finish = [&] {
        if (o.timing) timer.stop_and_print();
        media_close();
        media_deinit();
        stop_started_services(kept);
        // A temporary snapshot that was never written goes again.
        if (snapshot_temporary && !snapshot_written && !o.snapshot.empty()) ::unlink(o.snapshot.c_str());
        if (!failure.empty()) std::fprintf(stderr, "%s: %s: %s\n", g_prog.c_str(), shown.c_str(), failure.c_str());
        flush_output();
        return rc;
    };
    if (service == 0 || !not_started.empty()) {
        rc = 1;
        failure =
            !not_started.empty() ? not_started : "the service quorra did not start (see log/quorra.log beside it)";
        return finish();
    }

    if (o.timing) timer.start();
    media_open(kavo::platform::from_fs_name(o.file).c_str(), reinterpret_cast<void*>(window), 0, 0, 0, 0);
    // A service still starting is asked by the media client's thread once
    // it answers; until then the style is -1 with no error (bounded: the
    // client gives up after its connect tries, about 21 s).
    int32_t style = media_res_style();
    for (int i = 0; i < 600 && style < 0 && media_get_local_error_code() == 0 && media_is_playing() == 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        style = media_res_style();
    }
    std::printf("opened %s (service style %d: %s)\n", shown.c_str(), style,
                style == 0   ? "the service plays it as a local file"
                : style == 2 ? "the service plays it as a torrent task"
                             : "the service did not take it");
    flush_output();
    if (style < 0) {
        rc = 1;
        failure = media_get_local_error_code() != 0
                      ? "the service cannot be reached (error " + std::to_string(media_get_local_error_code()) + ")"
                      : "the service did not take it";
        if (media_get_local_error_code() != 0)
            if (const std::string why = other_users_ports(); !why.empty()) failure += ": " + why;
        return finish();
    }

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto tick_start = start;
    int64_t last_have = -1;
    clock::time_point last_have_at = start;
    int64_t last_frames = -1, last_frame_ms = -1;
    bool sought = o.seek < 0, seek_reported = o.seek < 0;
    // The picture on screen: its media time and the colour at its centre,
    // as the decoder drew it and, in a window, as the display shows it.
    auto show_picture = [&] {
        int32_t w = 0, h = 0;
        int64_t at = 0;
        const int64_t need = orrisk_probe_picture(nullptr, 0, &w, &h, &at);
        if (need <= 0) return;
        std::vector<uint8_t> rgb(static_cast<size_t>(need));
        if (orrisk_probe_picture(rgb.data(), need, &w, &h, &at) == need) {
            const size_t c = (static_cast<size_t>(h / 2) * w + w / 2) * 3;
            std::printf("picture %lld ms centre %d %d %d\n", static_cast<long long>(at), rgb[c], rgb[c + 1],
                        rgb[c + 2]);
        }
        if (dpy) {
            if (auto px = window_centre(dpy.get(), static_cast<Window>(window)))
                std::printf("window %lld ms centre %d %d %d\n", static_cast<long long>(at), (*px)[0], (*px)[1],
                            (*px)[2]);
        }
        flush_output();
    };
    auto reason = [] {
        char text[512] = {};
        orrisk_probe_reason(text, sizeof text);
        return std::string(text);
    };
    for (int tick = 1;; ++tick) {
        // Pictures twice a second: at least one of the two falls well inside
        // a second of the clip, whatever the phase of playback. A late tick
        // (a loaded machine) starts the next second afresh instead of
        // printing a burst of stale lines.
        tick_start = std::max(tick_start, clock::now() - std::chrono::milliseconds(100));
        std::this_thread::sleep_until(tick_start + std::chrono::milliseconds(500));
        if (stop_asked()) break;
        show_picture();
        tick_start += std::chrono::seconds(1);
        std::this_thread::sleep_until(tick_start);
        if (stop_asked()) break;
        int32_t pos = 0, dur = 0;
        const bool timed = media_get_time(&pos, &dur) == 0;
        orrisk_stats st{};
        orrisk_probe_stats(&st);
        const int32_t service_state = media_get_play_state();
        const int64_t have = media_download_size();
        const int64_t size = media_size();
        // The rate is what arrived since the last line: 0 when nothing
        // moves (the service's own measure decays slowly after the end).
        const auto now = clock::now();
        double rate = 0;
        if (style != 0 && last_have < 0) {
            // No second of our own yet: the service's measure.
            rate = std::max(media_download_rate(), 0.0);
        } else if (style != 0 && have >= last_have) {
            const double seconds = std::chrono::duration<double>(now - last_have_at).count();
            if (seconds > 0) rate = static_cast<double>(have - last_have) / seconds;
        }
        last_have = have;
        last_have_at = now;
        // Playing, but the picture stood still since the last line while
        // the decoder waits for bytes the service does not have yet.
        const bool still = st.frames_drawn == last_frames && st.last_frame_ms == last_frame_ms;
        last_frames = st.frames_drawn;
        last_frame_ms = st.last_frame_ms;
        const bool buffering = st.state == orrisk_playing && !st.paused && st.waiting_data != 0 && still;
        const std::string of = size > 0 ? " of " + std::to_string(size) : std::string();
        std::printf(
            "position %d s / duration %d s, %s%s, service state %d, error %d, "
            "rate %.0f B/s, downloaded %lld%s bytes\n",
            timed ? pos : -1, timed ? dur : -1, buffering ? "buffering" : state_name(st.state),
            media_is_pause() ? " (paused)" : "", service_state, media_get_local_error_code(), rate,
            static_cast<long long>(have), of.c_str());
        flush_output();
        show_picture();
        if (!service_alive(service)) {
            rc = 1;
            failure = "the service quorra (pid " + std::to_string(service) + ") ended during the play";
            break;
        }
        if (service_state == kPlayStateReplaced) {
            // Before the decoder's own failure: its reads fail from here on,
            // and this is why.
            rc = 1;
            failure = "the play was replaced by another play (another player played another resource)";
            break;
        }
        if (st.state == orrisk_failed) {
            rc = 1;
            const std::string why = reason();
            failure = why.empty() ? "the decoder failed" : why;
            break;
        }
        if (st.state == orrisk_opening) {
            // A torrent task that failed stays in its failure state; a local
            // file the service could not open never becomes ready; nothing
            // else is worth waiting for without end either.
            if (const char* why = torrent_failure(service_state)) {
                rc = 1;
                failure = why;
                break;
            }
            const bool init = media_is_init();
            if (!is_address(o.file) && !init && tick >= 3) {
                rc = 1;
                failure = "the service could not open it";
                break;
            }
            if (tick >= 60) {
                rc = 1;
                failure = "nothing could be played within 60 s";
                if (service_state == 9 && have <= 0)
                    failure +=
                        ": the torrent task runs but no peer or web seed sent anything (are there "
                        "seeders, and does the torrent name a tracker they announce to?)";
                break;
            }
        }
        if (!sought && st.state == orrisk_playing) {
            if (st.duration_ms > 0 && int64_t{o.seek} * 1000 >= st.duration_ms) {
                // Nothing is there to show: a seek there would end the play
                // at once and look like a success.
                rc = 2;
                char length[32];
                std::snprintf(length, sizeof length, "%.1f", static_cast<double>(st.duration_ms) / 1000);
                failure = "--seek " + std::to_string(o.seek) + " is past the end: the video is " + length + " s long";
                break;
            }
            if (o.timing) timer.seek_asked();
            media_seek(o.seek);
            sought = true;
        } else if (!seek_reported && st.seeks > 0 && st.seek_landed_ms >= 0) {
            // Landed once the picture of the seek is shown.
            const long long landed = st.seek_landed_ms;
            std::printf("seek to %d s landed at %lld ms%s\n", o.seek, landed,
                        landed + 50 < int64_t{o.seek} * 1000 ? " (no picture after it: the last one before it)" : "");
            seek_reported = true;
        }
        if (st.state == orrisk_ended) {
            if (st.ended_early) {
                rc = 1;
                failure = reason();
            }
            break;
        }
        if (o.seconds > 0 && tick >= o.seconds) break;
        if (dpy)
            while (XPending(dpy.get()) > 0) {
                XEvent e;
                XNextEvent(dpy.get(), &e);
            }
    }
    if (stop_asked()) {
        const int got = g_stop_signals.load();
        const int sig = (got & kGotInt) != 0 ? SIGINT : (got & kGotTerm) != 0 ? SIGTERM : SIGPIPE;
        // As a shell reports a process ended by that signal.
        rc = 128 + sig;
        if (sig == SIGPIPE)
            std::fprintf(stderr, "%s: stopped: its standard output was closed\n", g_prog.c_str());
        else
            std::printf("stopped by %s\n", sig == SIGINT ? "Ctrl-C (SIGINT)" : "SIGTERM");
    }
    if (!o.snapshot.empty() && rc == 0) {
        const std::string why = save_png(o.snapshot);
        if (why.empty()) {
            snapshot_written = true;
            std::printf("snapshot %s\n", o.snapshot.c_str());
        } else if (o.snapshot_asked || why != "no picture was shown") {
            rc = 1;
            failure = "cannot save the snapshot " + o.snapshot + ": " + why;
        } else {
            std::printf("no picture to save\n");
        }
    }
    return finish();
}
