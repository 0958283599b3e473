// The NAT bridge's accept callback: who owns a connection the transport
// reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peer/nat_mgr.h"
#include "engine/peer/peer_transport.h"

namespace {

// Records the calls the bridge makes on connections.
class calls_transport : public peer_transport {
public:
    bool Connect(const char*, const char*, uint16_t, void*, int32_t) override { return false; }
    int Send(nat_handle, const void*, int) override { return -1; }
    int Close(nat_handle h) override { return note("close", h); }
    int Delete(nat_handle h) override { return note("delete", h); }
    int SetData(nat_handle h, void*) override { return note("set_data", h); }
    int GetRemoteName(nat_handle, uint32_t*, uint16_t*) override { return -1; }
    int GetNatInfo(nat_info_record&) override { return -1; }
    uint16_t GetUdpUpnpPort() override { return 0; }

    std::vector<std::string> calls;

private:
    int note(const char* what, nat_handle h) {
        calls.push_back(std::string(what) + (h ? "" : "(null)"));
        return 0;
    }
};

TEST(NatBridgeAccept, ConnectionsNobodyTakesAreGivenBack) {
    // No engine context runs in this program, so even a completed accept
    // has nobody to take it.
    int handle = 0;
    struct row {
        int32_t code;
        std::vector<std::string> calls;
    } rows[] = {
        {6, {"delete"}},           // handshake time-out
        {9, {"delete"}},           // any other failure
        {0, {"close", "delete"}},  // accepted, but no context to take it
    };
    for (const auto& r : rows) {
        calls_transport t;
        CNatMgr::OnAccept(&handle, "peer-id", r.code, t);
        EXPECT_EQ(t.calls, r.calls) << "code " << r.code;
    }
    calls_transport t;
    CNatMgr::OnAccept(nullptr, "peer-id", 6, t);
    EXPECT_TRUE(t.calls.empty()) << "a null handle is never passed on";
}

}  // namespace
