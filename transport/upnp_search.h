#pragma once
// The gateway search: SSDP discovery on the local network, then the
// device description, until a WAN connection service and its control URL
// are known. Runs on its own thread for as long as the engine does.
#include <functional>
#include <mutex>
#include <string>

#include "foundation/mini_log.h"
#include "foundation/mini_thread.h"
#include "transport/upnp_parse.h"

namespace upnp {

// One HTTP exchange with a gateway at a dotted IPv4 host: connect (at most
// 10 waits of a second), send the request, read until the reply is whole.
// Every wait is cut short when `keep_going` turns false. True with a 200
// reply; `local_ip` (when not null) gets the address the connection left
// from.
bool http_exchange(const std::string& host, uint16_t port, const std::string& request,
                   const std::function<bool()>& keep_going, http_reply& reply, std::string* local_ip = nullptr);

}  // namespace upnp

class upnp_search : public mini_thread {
public:
    // `local_ip`: dotted address the search socket binds to.
    upnp_search(std::string local_ip, mini_log* log);
    ~upnp_search() override;

    int OnThreadProc() override;

    // The service type and absolute control URL once found; false before.
    // Read by the mapping worker's thread while this one may write them.
    bool GetControl(std::string& service_type, std::string& control_url);
    std::string Location();

    // One round: the four searches, then up to five waits for an answer.
    // True once a control URL is known.
    bool SearchOnce(int socket_fd);
    // Fetches and reads the description at `location`.
    bool FetchDescription(const std::string& location);

private:
    std::string local_ip_;
    mini_log* log_;
    std::mutex mutex_;
    std::string location_;
    std::string service_type_;
    std::string control_url_;
};
