/*
 * Builds and runs udpx engines for tests and feeds data into their connections. The constructor
 * fills in whatever the options leave unset (a log file per id, null server and gateway links)
 * before making the engine. The destructor stops the engine before freeing it.
 */
#include "support/engines.h"

#include <cstring>

test_engine::test_engine(const std::string& log_dir, const char* id, udpx_options opt, const char* server_host) {
    if (opt.log_path.empty())
        opt.log_path =
            std::wstring(log_dir.begin(), log_dir.end()) + L"/" + std::wstring(id, id + std::strlen(id)) + L".log";
    if (!opt.make_server_link)
        opt.make_server_link = [](server_link_host&, const std::string&, uint16_t) {
            return std::unique_ptr<server_link_iface>(new null_server_link);
        };
    if (!opt.make_upnp)
        opt.make_upnp = [](const std::string&, uint16_t, mini_log*, upnp_result_fn) {
            return std::unique_ptr<upnp_worker_iface>(new null_upnp_worker);
        };
    uint8_t peer_id[20] = {};
    // The id is cut to 20 bytes, or zero-padded when shorter: "a" gives 'a' followed by 19 zero
    // bytes.
    std::memcpy(peer_id, id, std::min<size_t>(20, std::strlen(id)));
    // Local port 0 lets the system pick an ephemeral port.
    engine = std::make_unique<udpx>(server_host, 1, "127.0.0.1", 0, peer_id, std::move(opt));
    engine->SetCallbacks(recorder::Callbacks());
    rec.Attach(engine.get());
}

test_engine::~test_engine() {
    engine->Stop();
    engine.reset();
}

bool test_engine::Start() {
    if (!engine->Start()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Checked every 2 ms; after 20 s without a bind this returns false and leaves the engine
    // running for the destructor to stop.
    while (!engine->IsBound()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string pattern_bytes(uint32_t seed, size_t offset, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Each byte depends only on the seed and its absolute position, so chunks made with any
        // offsets join into the same stream.
        uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        out[i] = char(x);
    }
    return out;
}

size_t send_all(nat_conn_t conn, const std::string& data, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t done = 0;
    while (done < data.size() && std::chrono::steady_clock::now() < deadline) {
        const int n = nat_send(conn, data.data() + done, int(std::min<size_t>(data.size() - done, 65536)), 0);
        if (n < 0) break;
        // Zero means nothing was taken, so a short pause comes before the retry; a negative result
        // ends the loop and returns the partial count.
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            continue;
        }
        done += size_t(n);
    }
    return done;
}
