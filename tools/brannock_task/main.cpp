// Runs one engine task through libbrannock.so's exports: seeds what it has
// and fetches the rest from the peers it is given, optionally reading the
// bytes in playback order from a position into a file while it downloads.
// Prints "status S have H total T" lines, "buffer ON SIZE BUFFERED"
// whenever a playback read waits and the buffered count has moved,
// "waited FIRST LAST" when a read that waited delivers (the buffered count
// seen when the wait began and the one it ended with), and with
// --peer-report one "peer IP:PORT ..." line per connected peer after each
// status line; exits 0 once the task is complete
// (and the playback read, when asked for, has reached the end), 1 on a
// failed start, 2 when the time runs out.
//
//   brannock_task --torrent T --dir D [--state S] [--log L] [--local-port P]
//                 [--peer IP:PORT]... [--seq-pos N --read-out FILE]
//                 [--seconds N] [--stay] [--peer-report] [--rarest-first]
// Pieces are picked in playback order, as a player's task picks them, unless
// --rarest-first is given.
// The bind address comes from "config/Harnfold.ini" beside the program
// (key BindIP of section Vossberg), as for every host of the engine.
// --nat-server IP:PORT logs the transport into that rendezvous server.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/brannock.h"
#include "foundation/text.h"

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

constexpr const char* kUsage =
    "usage: brannock_task --torrent T --dir D [--state S] [--log L] [--local-port P]\n"
    "                     [--peer IP:PORT]... [--nat-server IP:PORT] [--seq-pos N --read-out FILE]\n"
    "                     [--seconds N] [--stay] [--peer-report] [--rarest-first]\n"
    "Runs one engine task: seeds what D holds of the torrent T and fetches the rest\n"
    "from the peers given (and those the tracker names), printing a status line\n"
    "\"status S have H total T\" whenever it changes.\n"
    "  --seq-pos N --read-out FILE  read in playback order from byte N into FILE\n"
    "  --seconds N    give up after N seconds (default 120)\n"
    "  --stay         keep seeding once complete, until the time runs out\n"
    "  --rarest-first pick rarest pieces first instead of in playback order\n"
    "  -h, --help     this text\n"
    "The bind address is BindIP in config/Harnfold.ini beside the program.\n"
    "Exit status: 0 complete, 1 a failed start, 2 the time ran out, 64 a wrong command line.\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "brannock_task: %s\n(brannock_task --help says more)\n", what.c_str());
    return 64;
}

bool split_endpoint(const std::string& text, std::string& ip, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const auto n = whole_number(text.substr(colon + 1), 1, 65535);
    if (!n) return false;
    ip = text.substr(0, colon);
    port = static_cast<int>(*n);
    return true;
}

std::string program_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string torrent, dir, state, log, read_out;
    std::string nat_ip = "127.0.0.1";
    int nat_port = 9;
    std::vector<std::pair<std::string, int>> peers;
    int local_port = 0;
    long long seq_pos = -1;
    double seconds = 120;
    bool stay = false;
    bool peer_report = false;
    bool rarest_first = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takes_value = a == "--nat-server" || a == "--torrent" || a == "--dir" || a == "--state" ||
                                 a == "--log" || a == "--local-port" || a == "--seq-pos" || a == "--read-out" ||
                                 a == "--seconds" || a == "--peer";
        if (takes_value && i + 1 >= argc) return usage_error(a + " needs a value");
        const std::string v = takes_value ? argv[++i] : "";
        if (a == "--nat-server" || a == "--peer") {
            std::string ip;
            int port = 0;
            if (!split_endpoint(v, ip, port))
                return usage_error(std::string(a).append(" needs IP:PORT, not \"").append(v).append("\""));
            if (a == "--peer")
                peers.emplace_back(ip, port);
            else
                nat_ip = ip, nat_port = port;
        } else if (a == "--torrent")
            torrent = v;
        else if (a == "--dir")
            dir = v;
        else if (a == "--state")
            state = v;
        else if (a == "--log")
            log = v;
        else if (a == "--local-port") {
            const auto n = whole_number(v, 0, 65535);
            if (!n) return usage_error("--local-port needs a port number (0 to 65535), not \"" + v + "\"");
            local_port = static_cast<int>(*n);
        } else if (a == "--seq-pos") {
            const auto n = whole_number(v, 0, std::numeric_limits<long long>::max());
            if (!n) return usage_error("--seq-pos needs a byte position, not \"" + v + "\"");
            seq_pos = *n;
        } else if (a == "--read-out")
            read_out = v;
        else if (a == "--seconds") {
            char* end = nullptr;
            seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e9)
                return usage_error("--seconds needs a number of seconds above 0, not \"" + v + "\"");
        } else if (a == "--stay")
            stay = true;
        else if (a == "--peer-report")
            peer_report = true;
        else if (a == "--rarest-first")
            rarest_first = true;
        else
            return usage_error("unknown argument " + a);
    }
    if (torrent.empty() || dir.empty()) {
        return usage_error("--torrent and --dir are needed");
    }
    const std::string here = program_dir();
    if (BT_Context_InitW(wide(here + "config/Harnfold.ini").c_str(), 1)) {
        BT_Context_SetLogFileW(wide(here + "log/context.log").c_str());
        BT_Context_Run();
    }
    // Without a rendezvous server peers are given by address.
    if (!BT_Context_InitNat(nat_ip.c_str(), nat_port, local_port)) std::fprintf(stderr, "transport did not start\n");

    BT_TASK_HANDLE t = BT_Task_Open();
    if (!BT_Task_InitW(t, wide(torrent).c_str(), wide(dir).c_str(), 0, wide(here + "config/Harnfold.ini").c_str(),
                       wide(log.empty() ? here + "log/task.log" : log).c_str(), wide(state).c_str(), 0, L"", 0)) {
        std::fprintf(stderr, "task refused the torrent\n");
        return 1;
    }
    BT_Task_Execute(t);
    if (!rarest_first) BT_Task_SetSeqPicker(t, true, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (!BT_Task_IsInit(t)) {
        if (elapsed() > seconds) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto add_peers = [&] {
        for (const auto& [ip, port] : peers) BT_Task_AddSourceA(t, ip.c_str(), port, nullptr);
    };
    add_peers();
    auto last_dial = std::chrono::steady_clock::now();

    FILE* out = nullptr;
    if (seq_pos >= 0 && !read_out.empty()) {
        BT_Task_SetSeqFilePos(t, seq_pos);
        out = std::fopen(read_out.c_str(), "wb");
    }
    const int64_t total = BT_Task_GetTotalFileSize(t);
    int64_t read_end = seq_pos;
    std::vector<char> buf(65536);
    int code = 2;
    bool buffering = false;
    int32_t last_buffered = -1;
    // The buffered count seen when the current wait began; -1: not waiting.
    int32_t wait_first = -1;
    auto last_print = start - std::chrono::seconds(1);
    int32_t last_status = -1;
    bool diagnosed = false;
    while (elapsed() < seconds) {
        bool reading = out != nullptr && read_end < total;
        if (reading) {
            int32_t count = 0;
            const int32_t r = BT_Task_ReadData(t, read_end, buf.data(), static_cast<int32_t>(buf.size()), &count);
            if (r == BT_READ_OK && count > 0) {
                std::fwrite(buf.data(), 1, static_cast<size_t>(count), out);
                read_end += count;
                if (wait_first >= 0) {
                    // Taken before the display is closed: blocks come in
                    // bursts, so a sample while waiting may well miss them.
                    int32_t buffered = 0;
                    BT_Task_GetVideoBufferInfo(t, nullptr, &buffered);
                    std::printf("waited %d %d\n", wait_first, buffered);
                    wait_first = -1;
                }
                // Playing again: the buffering display ends, as a player ends it.
                if (buffering) BT_Task_CloseVideoBuffer(t);
                buffering = false;
                continue;
            }
            if (r == BT_READ_MISSING) {
                int32_t size = 0, buffered = 0;
                buffering = BT_Task_GetVideoBufferInfo(t, &size, &buffered);
                if (wait_first < 0) wait_first = buffered;
                if (buffered != last_buffered) {
                    std::printf("buffer %d %d %d\n", buffering ? 1 : 0, size, buffered);
                    last_buffered = buffered;
                }
            }
        }
        const int32_t status = BT_Task_GetStatus(t);
        // The task's diagnostics go to its log once, when a first peer is in.
        if (!diagnosed && BT_Task_GetTotalPeerCount(t) > 0) {
            BT_Task_PrintLog(t);
            diagnosed = true;
        }
        // A peer that was not up yet is asked again while none is connected.
        if (status != BT_STATUS_COMPLETE && BT_Task_GetTotalPeerCount(t) == 0 &&
            std::chrono::steady_clock::now() - last_dial > std::chrono::seconds(3)) {
            add_peers();
            last_dial = std::chrono::steady_clock::now();
        }
        // A change of status (completion above all) is told at once, for
        // whoever watches the output; the rest every 200 ms.
        if (status != last_status || std::chrono::steady_clock::now() - last_print > std::chrono::milliseconds(200)) {
            last_status = status;
            std::printf("status %d have %lld total %lld up %d down %d peers %d\n", status,
                        static_cast<long long>(BT_Task_GetTotalHaveFileSize(t)), static_cast<long long>(total),
                        BT_Task_GetUploadRate(t), BT_Task_GetDownloadRate(t), BT_Task_GetTotalPeerCount(t));
            if (peer_report) {
                BT_PEER_DATA peers_now[64];
                const int32_t n = BT_Task_GetPeerData(t, peers_now, 64);
                for (int32_t i = 0; i < n; ++i) {
                    const BT_PEER_DATA& p = peers_now[i];
                    char ip[INET_ADDRSTRLEN] = {};
                    in_addr a{};
                    a.s_addr = p.ip;
                    inet_ntop(AF_INET, &a, ip, sizeof ip);
                    std::printf(
                        "peer %s:%u up %d down %d uploaded %lld downloaded %lld am_choking %u "
                        "peer_choking %u am_interested %u peer_interested %u\n",
                        ip, p.port, p.up_rate, p.down_rate, static_cast<long long>(p.uploaded),
                        static_cast<long long>(p.downloaded), p.am_choking, p.peer_choking, p.am_interested,
                        p.peer_interested);
                }
            }
            std::fflush(stdout);
            last_print = std::chrono::steady_clock::now();
        }
        if (status == BT_STATUS_COMPLETE && !reading && !stay) {
            code = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (out) std::fclose(out);
    std::printf("end status %d\n", BT_Task_GetStatus(t));
    BT_Task_Release(t);
    BT_Task_Close(t);
    BT_Context_UnInit();
    BT_Context_UnInitNat();
    return code;
}
