#pragma once
// The outside servers of the service, run for real as child processes of
// the test in its private network namespace (play_test::enter_private_netns
// first): the demo network's seed server (scripts/seed-server, nginx) and
// kavo_gate as the gate. Each one is stopped (TERM, then KILL after a
// while) and reaped when its object goes.
//
//     local_servers::seed_server seeds(box / "nginx");
//     ASSERT_TRUE(seeds.Start()) << seeds.error();
//     seeds.Put(hash, torrent_bytes);
//     local_servers::gate_server gate;
//     ASSERT_TRUE(gate.Start(install + "/kavo_gate", {.resources = {hash}, .seed_servers = {seeds.url()}},
//                            box / "gate.out")) << gate.error();
//
// Gate ports are the ones the service asks (8095, 6096 to 6099) on
// 127.0.0.1; a service pointed at them reads "gate_host=127.0.0.1" in the
// [remote] section of its "config/quorra.ini" (service_config below).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace local_servers {

// A program started with its output going to a file.
class child_process {
public:
    child_process() = default;
    ~child_process() { Stop(); }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Starts argv[0] with the caller's environment; standard output and
    // error go to `output` (appended). False when it could not start.
    bool Start(const std::vector<std::string>& argv, const std::string& output);
    // True while the process has not ended.
    bool Running();
    // TERM, up to `grace` for it to end, then KILL; reaps it.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:`port`, or
// `process` (when given) ended; true when something does.
bool wait_for_listener(uint16_t port, child_process* process,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(30000));

// nginx serving `dir`/seeds/<hash>.torrent as static files: gzip off, so
// every reply carries the file as it is with its Content-Length.
class seed_server {
public:
    explicit seed_server(std::string dir);
    // Starts scripts/seed-server (found through KAVO_SOURCE_DIR) on
    // 127.0.0.1:`port` (0: a free one); false with error() saying why.
    bool Start(uint16_t port = 0);
    // The file a GET of /seeds/<hex_hash>.torrent answers with.
    bool Put(std::string_view hex_hash, std::string_view bytes);
    void Stop() { process_.Stop(); }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", as the gate names seed servers.
    std::string url() const;
    const std::string& error() const { return error_; }
    // The nginx program, or empty when it is not installed.
    static std::string program();

private:
    std::string dir_;
    uint16_t port_ = 0;
    std::string error_;
    child_process process_;
};

// kavo_gate answering the service's gate requests.
class gate_server {
public:
    struct options {
        std::vector<std::string> resources;  // info hashes it knows (hex)
        std::vector<std::string> res_servers, trackers, seed_servers;
        int status = 0;        // answer every request with this status instead
        bool garbage = false;  // answer 200 with a body that is not bencode
        std::vector<uint16_t> ports = {8095, 6096, 6097, 6098, 6099};
    };
    // Starts `program` (kavo_gate) on 127.0.0.1 at every port of `o`;
    // its lines go to `output`. False with error() saying why.
    bool Start(const std::string& program, const options& o, const std::string& output);
    void Stop() { process_.Stop(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    child_process process_;
};

// A single-file torrent of `data` whose piece hashes are right, so that
// what a web seed or a peer sends of it is kept. Its announce URL names a
// port nothing listens on.
struct torrent {
    std::string bytes;     // the torrent file
    std::string hex_hash;  // its info hash, 40 lower-case digits
    std::string data;
};
torrent make_torrent(const std::string& name, std::string data, int32_t piece_length);

// The [remote] section of a service's "config/quorra.ini" that points its
// gates at 127.0.0.1.
std::string service_config();
// A service's "config/Harnfold.ini" that binds the engine to loopback. It
// names no web-seed scheme: the service adds the one its resource servers
// need, as on a fresh install.
std::string engine_config();

}  // namespace local_servers
