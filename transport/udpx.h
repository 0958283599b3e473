#pragma once
// The transport engine: one UDP socket, the task threads that own the
// connections, and the transport thread that binds the socket, reads every
// datagram and hands it to its task (or to the rendezvous link), keeps the
// server link going and starts the UPnP worker.
//
// Several engines may live in one process (tests run two against each
// other); the exports use the one nat_init made.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "foundation/mini_thread.h"
#include "platform/time/clock.h"
#include "transport/datagram_socket.h"
#include "transport/fenwrit.h"
#include "transport/packet_pool.h"
#include "transport/rate_meter.h"
#include "transport/server_link_iface.h"
#include "transport/task_host.h"
#include "transport/task_mgr.h"
#include "transport/upnp_iface.h"

struct udpx_options {
    // Null: the process's monotonic clock.
    kavo::clock* clock = nullptr;
    // Empty: real UDP sockets.
    datagram_socket_factory make_socket;
    // Empty: create_server_link / create_upnp_worker.
    server_link_factory make_server_link;
    upnp_worker_factory make_upnp;
    // Empty: "log/fenwrit.log" beside the library. "-": no log.
    std::wstring log_path;
    size_t pool_limit = packet_pool::kDefaultLimit;
    // Longest wait of the receive loop between its checks.
    int receive_wait_ms = 1000;
    // Pause between bind rounds.
    int bind_retry_ms = 1000;
    // The sequence number of each link's first data packet, both ways. Both
    // ends must agree; only tests move it (to run links across the 2^32 wrap).
    uint32_t first_sequence = 1;
};

class udpx final : public mini_thread, public task_host, public server_link_host {
public:
    static constexpr int32_t kDefaultTask = 8888;
    static constexpr int kBindAttempts = NAT_BIND_PORTS;
    static constexpr int64_t kServerSilenceMs = 15000;

    udpx(const char* server_host, uint16_t server_port, const char* bind_addr, uint16_t bind_port,
         const uint8_t local_id[20], udpx_options options = {});
    ~udpx() override;

    // Also wakes the receive loop at once.
    bool Stop() override;
    bool InitInstance() override;
    int OnThreadProc() override;
    int ExitInstance() override;

    // ---- exports' helpers ------------------------------------------------------
    bool CreateTaskMgr(int32_t task_id);
    bool DeleteTaskMgr(int32_t task_id);
    bool HasTask(int32_t task_id);
    bool QueueConnect(int32_t task_id, const char* remote_id, const char* ip, uint16_t port, void* user);
    bool QueueDelete(int32_t task_id, uint16_t conn_id);
    void SetCallbacks(const conn_callbacks& cb);
    void SetPeerListCallback(nat_peer_list_cb cb) { peer_cb_.store(cb); }
    void SetSilenceLimit(int32_t seconds) { silence_limit_.store(seconds); }
    uint16_t UpnpPort() const { return upnp_port_.load(); }
    int RequestPeerList();
    int32_t AllDownRate();
    int32_t AllUpRate();
    // True once the socket is bound (nat_info bytes 5-6 hold the port).
    bool IsBound() const { return bound_.load(); }
    // NAT_BIND_*: how the last bind round ended (NAT_BIND_NONE before the first).
    int32_t BindState() const { return bind_state_.load(); }
    uint16_t BoundPort();
    void OnUpnpResult(int code, uint16_t external_port, const char* protocol, int status);

    // ---- task_host ---------------------------------------------------------------
    int SendDatagram(const void* data, int len, const sockaddr_in& to) override;
    int SendDatagrams(const datagram_out* d, int n) override;
    packet_pool& Pool() override { return pool_; }
    kavo::clock& Clock() override { return *clock_; }
    mini_log* Log() override { return log_.get(); }
    conn_callbacks Callbacks() override;
    void LocalPeerId(uint8_t out[20]) override;
    int32_t SilenceLimit() override { return silence_limit_.load(); }
    uint32_t FirstSequence() override { return options_.first_sequence; }
    int SocketHandle() override;

    // ---- server_link_host ------------------------------------------------------
    void GetNatInfo(uint8_t out[43]) override;
    uint8_t NatStyle() override;
    void SetNatStyle(uint8_t style) override;
    void SetPublicAddress(uint32_t ip, uint16_t port) override;
    bool HasUpnpMapping() override { return upnp_port_.load() != 0; }
    void ReportPeerList(const uint8_t* payload, int len) override;

private:
    int Bind();
    std::string ResolveServer();
    // Most datagrams read and handed over in one go.
    static constexpr int kReceiveBatch = 64;
    // Reads and dispatches the datagrams waiting (up to a batch), waiting at
    // most wait_ms for the first: true when any was read.
    bool OnReceive(int wait_ms);
    void OnServerPacket(const uint8_t* data, int len);

    udpx_options options_;
    kavo::clock* clock_;
    mini_mutex info_mutex_;
    uint8_t nat_info_[NAT_INFO_SIZE] = {};
    std::atomic<uint16_t> upnp_port_{0};
    packet_pool pool_;
    mini_mutex task_mutex_;
    std::map<int32_t, std::unique_ptr<task_mgr>> tasks_;
    std::unique_ptr<mini_log> log_;
    // Connections of deleted tasks whose handles callers may still hold;
    // kept, closed, until the engine goes.
    mini_mutex orphan_mutex_;
    std::vector<std::unique_ptr<udpx_conn>> orphans_;
    std::unique_ptr<datagram_socket> socket_;
    // Transport thread: pool records ready for the next receive batch.
    std::vector<packet_record*> spare_;
    std::atomic<datagram_socket*> live_socket_{nullptr};
    std::atomic<bool> bound_{false};
    std::atomic<int32_t> bind_state_{NAT_BIND_NONE};
    std::string server_host_;
    uint16_t server_port_;
    uint16_t bind_port_;
    std::unique_ptr<upnp_worker_iface> upnp_;
    mini_mutex link_mutex_;
    std::unique_ptr<server_link_iface> link_;
    std::atomic<int64_t> last_server_ms_{0};
    std::atomic<int32_t> silence_limit_{15};
    std::atomic<nat_connect_cb> cb_connect_{nullptr};
    std::atomic<nat_accept_cb> cb_accept_{nullptr};
    std::atomic<nat_data_cb> cb_data_{nullptr};
    std::atomic<nat_sent_cb> cb_sent_{nullptr};
    std::atomic<nat_event_cb> cb_event_{nullptr};
    std::atomic<nat_peer_list_cb> peer_cb_{nullptr};
    transport_rate_meter all_down_;
    transport_rate_meter all_up_;
};
