// The nat_* exports as the engine sees them: results without an engine,
// with null handles, and on a running engine; the shared library shows
// every one of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/ports.h"
#include "transport/fenwrit.h"

namespace {

// Calls every export before any engine exists. Most report -1 or 0, while uninit and adding or
// removing a task thread still return 0.
TEST(Exports, WithoutAnEngine) {
    // Clears any engine a previous test left, so the test starts without one; uninit returns 0
    // even then.
    nat_uninit();
    char info[NAT_INFO_SIZE];
    char id[20];
    EXPECT_EQ(nat_run(), -1);
    EXPECT_EQ(nat_uninit(), 0);
    EXPECT_EQ(nat_set_cb(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(nat_set_peer_cb(nullptr), -1);
    nat_set_conn_timeout(5);
    EXPECT_EQ(nat_get_nat_info(info), -1);
    EXPECT_EQ(nat_get_nat_style(1), -1);
    EXPECT_EQ(nat_get_udp_upnp_port(), 0);
    EXPECT_EQ(nat_get_bind_state(), NAT_BIND_NONE);
    EXPECT_EQ(nat_get_peer_list(), -1);
    EXPECT_EQ(nat_get_local_id(1, id, sizeof id), -1);
    EXPECT_EQ(nat_create_task_thread(3), 0);
    EXPECT_EQ(nat_del_task_thread(3), 0);
    // A task id with no engine cannot connect.
    EXPECT_FALSE(nat_connect("x", "127.0.0.1", 1, nullptr, 3));
    EXPECT_EQ(nat_get_all_down_rate(), 0);
    EXPECT_EQ(nat_get_all_up_rate(), 0);
}

TEST(Exports, NullConnectionHandles) {
    char buf[20];
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(nat_send(nullptr, "x", 1, 0), -1);
    EXPECT_EQ(nat_close(nullptr), -1);
    // Aborting a null handle returns 1, where the other handle calls return -1.
    EXPECT_EQ(nat_abort(nullptr), 1);
    EXPECT_EQ(nat_delete(nullptr), -1);
    EXPECT_EQ(nat_get_remote_id(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(nat_get_remote_name(nullptr, &ip, &port), -1);
    EXPECT_EQ(nat_get_conn_id(nullptr), -1);
    EXPECT_EQ(nat_get_down_rate(nullptr), -1);
    EXPECT_EQ(nat_get_up_rate(nullptr), -1);
    EXPECT_EQ(nat_set_data(nullptr, buf), -1);
    EXPECT_EQ(nat_get_data(nullptr), nullptr);
    EXPECT_EQ(nat_get_state(nullptr), -1);
}

TEST(Exports, StyleNames) {
    const char* names[] = {"UNKOWN_NAT",          "EXT_NAT",      "FULL_CONE_NAT", "SYMMETIC_NAT",
                           "RESTRICTED_CONE_NAT", "PORT_CONE_NAT"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(nat_style_name(i), names[i]);
    // Indices outside 0 to 5 get the same name as index 0.
    EXPECT_STREQ(nat_style_name(6), "UNKOWN_NAT");
    EXPECT_STREQ(nat_style_name(-1), "UNKOWN_NAT");
}

TEST(Exports, RunningEngineTakesNextFreePortAndReportsItsInfo) {
    // Hold a port so the engine has to move on to a later one.
    const kavo_test::bound_socket blocker(SOCK_DGRAM);
    ASSERT_TRUE(blocker);
    const uint16_t busy = blocker.port();

    const char id[20] = {'e', 'x', 'p', 'o', 'r', 't', 's'};
    // Asks for the port the blocker holds. The remaining bytes of `id` are zero, which the info
    // checks below rely on.
    ASSERT_EQ(nat_init("127.0.0.1", 9, "127.0.0.1", busy, id), 0);
    char info[NAT_INFO_SIZE];
    ASSERT_EQ(nat_get_nat_info(info), 0);
    uint16_t port_net;
    std::memcpy(&port_net, info + NAT_INFO_LOCAL_PORT, 2);
    // Until nat_run the info block reports port 0.
    EXPECT_EQ(ntohs(port_net), 0) << "no port until the bind (the configured one is taken)";
    ASSERT_EQ(nat_run(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the info block every 5 ms for up to 20 real seconds until a port appears.
    do {
        nat_get_nat_info(info);
        std::memcpy(&port_net, info + NAT_INFO_LOCAL_PORT, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (port_net == 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_GT(ntohs(port_net), busy) << "the engine never bound a later port";
    EXPECT_EQ(nat_get_bind_state(), NAT_BIND_OK);
    // The engine is expected to settle within 19 ports after the busy one.
    EXPECT_LT(ntohs(port_net), busy + 20);

    EXPECT_EQ(uint8_t(info[NAT_INFO_STYLE]), UNKOWN_NAT);
    uint32_t ip;
    std::memcpy(&ip, info + NAT_INFO_LOCAL_IP, 4);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    // No public address is known yet, so every byte up to the peer id is zero, and so is the tail
    // after byte 33.
    for (int i = NAT_INFO_PUBLIC_IP; i < NAT_INFO_PEER_ID; ++i) EXPECT_EQ(info[i], 0) << "byte " << i;
    EXPECT_EQ(std::memcmp(info + NAT_INFO_PEER_ID, id, 20), 0);
    for (int i = 33; i < NAT_INFO_SIZE; ++i) EXPECT_EQ(info[i], 0) << "byte " << i;

    char out[24];
    // Index 0 is rejected while 1 is accepted. The 24-byte buffer gets the 20-byte id followed by
    // zeros.
    EXPECT_EQ(nat_get_local_id(0, out, sizeof out), -1);
    ASSERT_EQ(nat_get_local_id(1, out, sizeof out), 0);
    EXPECT_EQ(std::memcmp(out, id, 20), 0);
    EXPECT_EQ(std::memcmp(out + 20, "\0\0\0\0", 4), 0);
    EXPECT_EQ(nat_get_nat_style(0), -1);
    EXPECT_EQ(nat_get_nat_style(1), UNKOWN_NAT);

    EXPECT_EQ(nat_create_task_thread(5), 1);
    // Creating an existing task thread reports 1 again rather than failing.
    EXPECT_EQ(nat_create_task_thread(5), 1);
    EXPECT_FALSE(nat_connect("x", "127.0.0.1", 1, nullptr, 0));
    EXPECT_FALSE(nat_connect("x", "127.0.0.1", 1, nullptr, 6));
    // Only a task that exists can connect: 0 and 6 fail, 5 succeeds.
    EXPECT_TRUE(nat_connect("x", "127.0.0.1", 1, nullptr, 5));
    EXPECT_EQ(nat_del_task_thread(5), 1);
    // Deleting succeeds once. The second delete finds no thread and returns 0.
    EXPECT_EQ(nat_del_task_thread(5), 0);
    EXPECT_EQ(nat_uninit(), 0);
    // After uninit the style query fails again.
    EXPECT_EQ(nat_get_nat_style(1), -1);
}

// Handles and bytes the callbacks saw, for the engine talking to itself.
std::mutex g_mutex;
// Written by the callbacks on engine threads and read by the test thread, always under g_mutex.
nat_conn_t g_opened = nullptr, g_accepted = nullptr;
std::string g_received;
int g_user_tag = 0;

void on_connect(nat_conn_t c, const char*, int32_t code, void* user) {
    std::lock_guard<std::mutex> l(g_mutex);
    // Only the connection carrying the test's user pointer counts as the one opened.
    if (code == NAT_CONNECT_OK && user == &g_user_tag) g_opened = c;
}
void on_accept(nat_conn_t c, const char*, int32_t code, void*) {
    std::lock_guard<std::mutex> l(g_mutex);
    if (code == NAT_CONNECT_OK) g_accepted = c;
}
void on_data(nat_conn_t, const char* data, int32_t len, int32_t, void*) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_received.append(data, size_t(len));
}

TEST(Exports, ConnectionThroughTheExportsAndHandlesAfterTheirTaskIsGone) {
    const char id[20] = {'s', 'e', 'l', 'f'};
    // Port 0 lets the engine bind whatever port is free.
    ASSERT_EQ(nat_init("127.0.0.1", 9, "127.0.0.1", 0, id), 0);
    ASSERT_EQ(nat_set_cb(on_connect, on_accept, on_data, nullptr, nullptr), 0);
    ASSERT_EQ(nat_run(), 0);
    char info[NAT_INFO_SIZE];
    uint16_t port_net = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_net == 0 && std::chrono::steady_clock::now() < deadline) {
        nat_get_nat_info(info);
        std::memcpy(&port_net, info + NAT_INFO_LOCAL_PORT, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(port_net, 0) << "the engine never bound";
    // The engine connects to itself: one task holds both ends.
    ASSERT_EQ(nat_create_task_thread(12), 1);
    // Connecting to its own bound port puts both ends in task 12. The opened side carries
    // &g_user_tag, which nat_get_data returns later.
    ASSERT_TRUE(nat_connect("self", "127.0.0.1", ntohs(port_net), &g_user_tag, 12));
    auto both = [] {
        std::lock_guard<std::mutex> l(g_mutex);
        return g_opened && g_accepted;
    };
    while (!both() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(both()) << "the handshake with itself never completed";
    EXPECT_EQ(nat_get_data(g_opened), &g_user_tag);
    EXPECT_EQ(nat_get_state(g_opened), NAT_STATE_CONNECTED);
    // The two ends of the self-connection get distinct ids.
    EXPECT_NE(nat_get_conn_id(g_opened), nat_get_conn_id(g_accepted));
    char rid[24];
    ASSERT_EQ(nat_get_remote_id(g_accepted, rid, sizeof rid), 0);
    // The remote id is the 20-byte local id, 's','e','l','f' followed by zeros, so it compares
    // equal as a string.
    EXPECT_STREQ(rid, "self");
    ASSERT_EQ(nat_send(g_opened, "ping", 4, 0), 4);
    const auto data_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto got = [] {
        std::lock_guard<std::mutex> l(g_mutex);
        return g_received == "ping";
    };
    while (!got() && std::chrono::steady_clock::now() < data_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(got()) << "the bytes never arrived";

    // The task goes first: the handles stay readable, closed, and their
    // delete says the task has no thread any more.
    ASSERT_EQ(nat_del_task_thread(12), 1);
    EXPECT_EQ(nat_get_state(g_opened), STATE_CLOSE);
    EXPECT_EQ(nat_send(g_opened, "x", 1, 0), -1);
    EXPECT_EQ(nat_close(g_accepted), 0);
    EXPECT_EQ(nat_delete(g_opened), 1);
    EXPECT_EQ(nat_delete(g_accepted), 1);
    EXPECT_EQ(nat_uninit(), 0);
}

TEST(Exports, SharedLibraryShowsTheClientFamily) {
    void* lib = dlopen(FENWRIT_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {"nat_init",
                           "nat_run",
                           "nat_uninit",
                           "nat_set_cb",
                           "nat_set_peer_cb",
                           "nat_set_conn_timeout",
                           "nat_get_nat_info",
                           "nat_get_nat_style",
                           "nat_get_udp_upnp_port",
                           "nat_get_bind_state",
                           "nat_get_peer_list",
                           "nat_get_local_id",
                           "nat_create_task_thread",
                           "nat_del_task_thread",
                           "nat_connect",
                           "nat_send",
                           "nat_close",
                           "nat_abort",
                           "nat_delete",
                           "nat_get_remote_id",
                           "nat_get_remote_name",
                           "nat_get_conn_id",
                           "nat_get_down_rate",
                           "nat_get_up_rate",
                           "nat_get_all_down_rate",
                           "nat_get_all_up_rate",
                           "nat_set_data",
                           "nat_get_data",
                           "nat_get_state"};
    // Each listed name must resolve in the shared library.
    for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
    // An internal C++ symbol must not be visible in the library's exports.
    EXPECT_EQ(dlsym(lib, "_ZN4udpx14CreateTaskMgrEi"), nullptr) << "engine internals are hidden";
    dlclose(lib);
}

}  // namespace
