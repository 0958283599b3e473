// UPnP port mapping against a real gateway: Debian's miniupnpd in the
// router namespace of a masquerading lab (it learns its public address from a real
// STUN server, stund, in the "internet" namespace). Every SOAP action the
// mapping worker uses is checked, and the mapping it makes must carry a
// connection from the internet to an engine behind the NAT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/engine_probe.h"
#include "support/nat_lab.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "transport/upnp_nat.h"

namespace {

using namespace rdv_test;

bool have(const char* path) { return ::access(path, X_OK) == 0; }

struct result {
    int code;
    uint16_t port;
    std::string protocol;
    int status;
};

class gateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("/usr/sbin/miniupnpd") || !have("/usr/sbin/stund"))
            KAVO_SKIP_OR_FAIL("miniupnpd or stund missing (packages miniupnpd-nftables, stun-server)");
        // No input firewall on the router: the gateway's STUN check must see
        // the server's answers from its other address and port.
        lab = std::make_unique<nat_lab>(nat_lab::masquerade());
        if (!lab->ok()) KAVO_SKIP_OR_FAIL("no network namespaces here: " + lab->why());
        ASSERT_GT(lab->spawn_in("internet", {"stund", "-h", nat_lab::kInternetIp1, "-a", nat_lab::kInternetIp2}), 0);
        const std::string conf = dir.dir() + "miniupnpd.conf";
        std::ofstream(conf) << "ext_ifname=" << lab->outside_if() << "\n"
                            << "listening_ip=" << lab->inside_if() << "\n"
                            << "port=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                            // The WAN service is searched for in version 1.
                            << "force_igd_desc_v1=yes\n"
                            << "upnp_table_name=filter\nupnp_nat_table_name=nat\n"
                            << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6b5ecbfe\n"
                            << "ext_perform_stun=yes\next_stun_host=" << nat_lab::kInternetIp1
                            << "\next_stun_port=3478\n"
                            << "allow 1024-65535 192.0.2.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        ASSERT_GT(lab->spawn_in("router", {"miniupnpd", "-d", "-f", conf, "-P", dir.dir() + "miniupnpd.pid"},
                                dir.dir() + "miniupnpd.out"),
                  0);
    }

    std::string gateway_output() { return kavo_test::read_file(dir / "miniupnpd.out"); }

    kavo_test::sandbox dir{"rdv"};
    std::unique_ptr<nat_lab> lab;
};

TEST_F(gateway, EverySoapActionAgainstMiniupnpd) {
    std::mutex m;
    std::vector<result> results;
    auto on_result = [&](int code, uint16_t port, const char* proto, int status) {
        std::lock_guard lock(m);
        results.push_back({code, port, proto, status});
    };
    auto last = [&](size_t n) {
        std::lock_guard lock(m);
        return results.size() >= n ? std::optional<result>(results[n - 1]) : std::nullopt;
    };
    std::unique_ptr<upnp_nat> nat;
    ASSERT_TRUE(lab->run_in("client", [&] {
        nat = std::make_unique<upnp_nat>(nat_lab::kClientIp, nullptr, 40000, on_result);
        nat->StartWorkers();
    }));
    std::string st, url;
    ASSERT_TRUE(kavo_test::wait_until(
        "the gateway's control URL", [&] { return nat->search().GetControl(st, url); }, std::chrono::seconds(90)))
        << "no gateway found; miniupnpd said:\n"
        << gateway_output();
    EXPECT_EQ(url.rfind("http://192.0.2.1:", 0), 0u) << url;
    EXPECT_NE(st.find("urn:schemas-upnp-org:service:WAN"), std::string::npos) << st;

    // The engine's request: add, confirmed by GetSpecificPortMappingEntry.
    nat->AddMapping(40000, 40000);
    ASSERT_TRUE(kavo_test::wait_until(
        "the first result", [&] { return last(1).has_value(); }, std::chrono::seconds(60)))
        << gateway_output();
    EXPECT_EQ(last(1)->code, 1);
    EXPECT_EQ(last(1)->port, 40000);
    EXPECT_EQ(last(1)->protocol, "UDP");
    ASSERT_EQ(last(1)->status, 0) << gateway_output();

    // Done with the request, the worker reads no table: it goes idle (then
    // nothing but a request or Stop wakes it) with the reads as they were.
    const auto table_reads = [&] {
        const std::string out = gateway_output();
        size_t n = 0;
        for (size_t at = out.find("#GetGenericPortMappingEntry"); at != std::string::npos;
             at = out.find("#GetGenericPortMappingEntry", at + 1))
            ++n;
        return n;
    };
    const size_t reads = table_reads();
    ASSERT_TRUE(kavo_test::wait_until("the worker to go idle", [&] { return nat->Idle(); }));
    EXPECT_EQ(table_reads(), reads);

    // The same internal port again: the gateway's existing entry is reported.
    nat->AddMapping(40000, 40100);
    ASSERT_TRUE(kavo_test::wait_until(
        "the second result", [&] { return last(2).has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(last(2)->port, 40000);
    EXPECT_EQ(last(2)->status, 0);

    // Another internal port asking for a taken external one moves past it.
    nat->AddMapping(40001, 40000);
    ASSERT_TRUE(kavo_test::wait_until(
        "the third result", [&] { return last(3).has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(last(3)->port, 40001);
    EXPECT_EQ(last(3)->status, 0);

    // The SOAP actions one by one, from inside the client's network.
    ASSERT_TRUE(lab->run_in("client", [&] {
        upnp::port_mapping_entry e;
        ASSERT_EQ(nat->GetSpecificPortMappingEntry(40000, "UDP", e), 0);
        EXPECT_EQ(e.internal_client, nat_lab::kClientIp);
        EXPECT_EQ(e.internal_port, 40000);
        EXPECT_EQ(e.description, "morvider");
        EXPECT_EQ(e.enabled, 1);
        nat->ReadTable();
        ASSERT_EQ(nat->table().size(), 2u);
        upnp::port_mapping_entry g;
        ASSERT_EQ(nat->GetGenericPortMappingEntry(1, g), 0);
        EXPECT_EQ(g.protocol, "UDP");
        EXPECT_EQ(nat->GetGenericPortMappingEntry(2, g), -1) << "past the table's end";
        upnp::port_mapping_entry del;
        del.protocol = "UDP";
        del.external_port = 40001;
        EXPECT_EQ(nat->DeletePortMapping(del), 0);
        EXPECT_EQ(nat->GetSpecificPortMappingEntry(40001, "UDP", e), -1);
        nat->ReadTable();
        EXPECT_EQ(nat->table().size(), 1u);
    }));
    ASSERT_TRUE(last(4).has_value());
    EXPECT_EQ(last(4)->code, 2);
    EXPECT_EQ(last(4)->status, 0);
    nat->Stop();
}

// Adds the gateway refuses (secure mode: only the asking host may be the
// internal client) back off and move to the next port, but never past 65535.
TEST_F(gateway, RefusedAddsBackOffAndNeverWrapThePort) {
    std::mutex m;
    std::vector<result> results;
    auto on_result = [&](int code, uint16_t port, const char* proto, int status) {
        std::lock_guard lock(m);
        results.push_back({code, port, proto, status});
    };
    auto count = [&] {
        std::lock_guard lock(m);
        return results.size();
    };
    std::unique_ptr<upnp_nat> nat;
    ASSERT_TRUE(lab->run_in("client", [&] {
        nat = std::make_unique<upnp_nat>(nat_lab::kClientIp, nullptr, 40000, on_result);
        nat->StartWorkers();
    }));
    std::string st, url;
    ASSERT_TRUE(kavo_test::wait_until(
        "the gateway's control URL", [&] { return nat->search().GetControl(st, url); }, std::chrono::seconds(90)));
    nat->AddMappingRequest("192.0.2.99", 40500, 65534);
    // Attempts at 0 and 1 second: 65534, then 65535, then none (no 0): the
    // request is given up and the worker idle.
    ASSERT_TRUE(kavo_test::wait_until(
        "two refusals", [&] { return count() >= 2; }, std::chrono::seconds(60)))
        << gateway_output();
    ASSERT_TRUE(kavo_test::wait_until("the worker to go idle", [&] { return nat->Idle(); }));
    std::lock_guard lock(m);
    ASSERT_EQ(results.size(), 2u) << gateway_output();
    EXPECT_EQ(results[0].port, 65534);
    EXPECT_EQ(results[0].status, -1);
    EXPECT_EQ(results[1].port, 65535);
    EXPECT_EQ(results[1].status, -1);
    EXPECT_EQ(gateway_output().find("ext port 0 "), std::string::npos);
    nat->Stop();
}

std::atomic<int> g_accepted{-1};
std::atomic<int> g_connected{-1};
void on_accept(nat_conn_t, const char*, int32_t code, void*) { g_accepted = code; }
void on_connect(nat_conn_t, const char*, int32_t code, void*) { g_connected = code; }

TEST_F(gateway, MappedPortCarriesAConnectionFromOutside) {
    // The engine behind the NAT maps its port; nothing else lets a datagram
    // from another internet address reach it (masquerade keeps no way in).
    auto inside = make_engine(nat_lab::kInternetIp1, 7000, nat_lab::kClientIp, "inside", true);
    auto outside = make_engine(nat_lab::kInternetIp1, 7000, nat_lab::kInternetIp1, "outside");
    conn_callbacks cb;
    cb.accept = on_accept;
    cb.connect = on_connect;
    inside->SetCallbacks(cb);
    outside->SetCallbacks(cb);
    bool started = false;
    ASSERT_TRUE(lab->run_in("client", [&] { started = inside->Start(); }));
    ASSERT_TRUE(started);
    ASSERT_TRUE(lab->run_in("internet", [&] { started = outside->Start(); }));
    ASSERT_TRUE(started);
    ASSERT_TRUE(kavo_test::wait_until(
        "a confirmed mapping", [&] { return inside->UpnpPort() != 0; }, std::chrono::seconds(120)))
        << "no mapping confirmed; miniupnpd said:\n"
        << gateway_output();
    ASSERT_TRUE(kavo_test::wait_until("both engines bound", [&] { return inside->IsBound() && outside->IsBound(); }));
    ASSERT_TRUE(inside->CreateTaskMgr(77));
    ASSERT_TRUE(outside->CreateTaskMgr(77));
    ASSERT_TRUE(outside->QueueConnect(77, "inside", nat_lab::kRouterOutside, inside->UpnpPort(), nullptr));
    EXPECT_TRUE(kavo_test::wait_until(
        "the connect report", [] { return g_connected.load() != -1; }, std::chrono::seconds(60)));
    EXPECT_EQ(g_connected.load(), NAT_CONNECT_OK);
    EXPECT_EQ(g_accepted.load(), NAT_CONNECT_OK);
    inside->DeleteTaskMgr(77);
    outside->DeleteTaskMgr(77);
    inside->Stop();
    outside->Stop();
}

}  // namespace
