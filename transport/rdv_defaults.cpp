// The rendezvous link and UPnP worker the engine gets by default. Until the
// rendezvous client and the UPnP workers exist these are the null ones, so
// peer connections work without a server or a gateway.
#include "transport/server_link_iface.h"
#include "transport/upnp_iface.h"

std::unique_ptr<server_link_iface> create_server_link(server_link_host&, const std::string&,
                                                      uint16_t)
{
    return std::make_unique<null_server_link>();
}

std::unique_ptr<upnp_worker_iface> create_upnp_worker(const std::string&, uint16_t, mini_log*,
                                                      upnp_result_fn)
{
    return std::make_unique<null_upnp_worker>();
}
