#pragma once
// The texts of UPnP port mapping: SSDP search requests and answers, the
// gateway's device description, SOAP requests and the mapping entries its
// replies carry. Pure functions, so the fuzzer and the tests reach every
// parser without a gateway.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upnp {

inline constexpr const char* kTargetPrefix = "urn:schemas-upnp-org:";
inline constexpr const char* kSsdpAddress = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;

// The four search targets in the order they are tried, e.g.
// "urn:schemas-upnp-org:service:WANIPConnection:1".
const std::vector<std::string>& search_targets();

// The M-SEARCH datagram for one target.
std::string search_request(const std::string& target);

// The text between the first "<tag>" and the first "</tag>" after it; empty
// when either is missing.
std::string xml_value(std::string_view text, std::string_view tag);

// The LOCATION of an SSDP answer: status 200, naming one of the targets,
// with a "LOCATION:" line (any case, trimmed). Empty when not acceptable.
std::string parse_search_reply(std::string_view answer);

// What the device description gives: the service type found and its
// control URL made absolute with the LOCATION's host and port. Both empty
// when no target yields a control URL that is a path beginning with "/".
struct control_point {
    std::string service_type;
    std::string control_url;
};
control_point parse_description(std::string_view body, const std::string& host, uint16_t port);

// A flat mapping record: a request or a copy of a gateway table entry.
struct port_mapping_entry {
    enum kind_t : uint32_t { table_entry = 0, add = 1, remove = 2 };
    uint32_t kind = table_entry;
    std::string description;
    std::string protocol;
    std::string internal_client;
    uint16_t internal_port = 0;
    uint16_t external_port = 0;
    uint8_t enabled = 0;
    std::string remote_host;
    uint32_t lease_duration = 0;
};

// The fields of a Get...PortMappingEntry reply body. Numbers are decimal
// text; a number that is not one, or lies outside its field, reads as 0.
port_mapping_entry parse_mapping_entry(std::string_view body);

// A whole SOAP POST for `action` with its argument elements in order.
std::string soap_request(const std::string& action, const std::string& service_type,
                         const std::vector<std::pair<std::string, std::string>>& args, const std::string& host,
                         uint16_t port, const std::string& path);

// An HTTP reply collected from a byte stream: the head once complete, then
// the body up to its Content-Length (or until the peer closes when the reply
// has none).
class http_reply {
public:
    // Longest reply kept; more is refused.
    static constexpr size_t kMaxReply = 256 * 1024;

    // Adds received bytes. False when the reply is already refused.
    bool Add(std::string_view bytes);
    // The reply is complete: a 200 head and the whole body.
    bool Complete() const;
    // The head was read and its status is not 200, or the reply is too long
    // or its head is malformed: nothing more will help.
    bool Refused() const { return refused_; }
    // For replies without Content-Length: the peer closed, the body is whole.
    void Closed() { closed_ = true; }
    int status() const { return status_; }
    std::string_view body() const;

private:
    std::string data_;
    size_t body_at_ = 0;
    int64_t content_length_ = -1;
    int status_ = 0;
    bool head_done_ = false;
    bool refused_ = false;
    bool closed_ = false;
};

}  // namespace upnp
