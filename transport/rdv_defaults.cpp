// The rendezvous link the engine gets by default, and its UPnP worker.
#include "transport/server_link.h"
#include "transport/server_link_iface.h"
#include "transport/upnp_iface.h"

std::unique_ptr<server_link_iface> create_server_link(server_link_host& host, const std::string& server_host,
                                                      uint16_t server_port)
{
    return std::make_unique<server_link>(host, server_host, server_port);
}

std::unique_ptr<upnp_worker_iface> create_upnp_worker(const std::string&, uint16_t, mini_log*,
                                                      upnp_result_fn)
{
    return std::make_unique<null_upnp_worker>();
}
