// The rendezvous link the engine gets by default, and its UPnP worker.
#include "transport/server_link.h"
#include "transport/server_link_iface.h"
#include "transport/upnp_iface.h"
#include "transport/upnp_nat.h"

// Returns the default server_link for this server host and port, owned by the caller.
std::unique_ptr<server_link_iface> create_server_link(server_link_host& host, const std::string& server_host,
                                                      uint16_t server_port) {
    return std::make_unique<server_link>(host, server_host, server_port);
}

// The upnp_nat_worker constructor takes the log before the port, so the arguments are reordered
// here.
std::unique_ptr<upnp_worker_iface> create_upnp_worker(const std::string& bound_addr, uint16_t bound_port, mini_log* log,
                                                      upnp_result_fn on_result) {
    return std::make_unique<upnp_nat_worker>(bound_addr, log, bound_port, std::move(on_result));
}
