#pragma once
// Runs a python3 command that prints the seconds its own measured work took;
// answers them, or -1 when the command failed or printed no figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

inline double python_seconds(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    if (pclose(p) != 0) seconds = -1;
    return seconds;
}

// Times one python3 anchor command per iteration with its own figure (manual
// time); answers the mean seconds, or 0 after reporting `failure` when a run
// printed nothing usable.
inline double time_python_anchor(benchmark::State& state, const std::string& command, const char* failure) {
    double total = 0;
    for (auto _ : state) {
        const double seconds = python_seconds(command);
        if (seconds <= 0) {
            state.SkipWithError(failure);
            return 0;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    return total / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// Times python3-libtorrent's check of `data_dir` against `torrent`, the
// anchor of the piece-check benches: from adding the torrent to its
// checked alert, python's start-up left out. Fails the bench when
// libtorrent did not find every piece.
inline void time_libtorrent_check(benchmark::State& state, const std::string& torrent, const std::string& data_dir) {
    const std::string script =
        "import libtorrent as lt, sys, time\n"
        "s=lt.session({'listen_interfaces':'127.0.0.1:0','enable_dht':False,'enable_lsd':False,"
        "'enable_upnp':False,'enable_natpmp':False,"
        "'alert_mask':lt.alert.category_t.status_notification|lt.alert.category_t.error_notification})\n"
        "ti=lt.torrent_info(sys.argv[1])\n"
        "t0=time.perf_counter()\n"
        "h=s.add_torrent({'ti':ti,'save_path':sys.argv[2]})\n"
        "done=False\n"
        "while not done:\n"
        "  s.wait_for_alert(1000)\n"
        "  for a in s.pop_alerts():\n"
        "    if isinstance(a, lt.torrent_checked_alert): done=True\n"
        "t=time.perf_counter()-t0\n"
        "st=h.status()\n"
        "print(t if st.num_pieces==ti.num_pieces() else -1)\n";
    const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + torrent + "' '" + data_dir + "'";
    time_python_anchor(state, cmd, "python3-libtorrent did not check the data");
}

// Python lines that import libtorrent, sys, time and os and define sess(ip):
// a libtorrent session listening and connecting on `ip` only, with no peer
// discovery and over TCP alone (its uTP crawls on loopback and would
// flatter us), several connections per address allowed.
inline constexpr const char* kLibtorrentLoopbackSession =
    "import libtorrent as lt, sys, time, os\n"
    "def sess(ip):\n"
    "  return lt.session({'listen_interfaces':ip+':0','outgoing_interfaces':ip,'enable_dht':False,"
    "'enable_lsd':False,'enable_upnp':False,'enable_natpmp':False,'allow_multiple_connections_per_ip':True,"
    "'enable_outgoing_utp':False,'enable_incoming_utp':False,"
    "'alert_mask':lt.alert.category_t.status_notification|lt.alert.category_t.error_notification})\n";
