// Every parser of the rendezvous protocol and of UPnP gateway answers, fed
// any bytes: the first byte picks the parser. Whatever is accepted must
// stay inside what arrived, and the server and client must survive it.
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/time/clock.h"
#include "transport/nat_server.h"
#include "transport/rdv_packet.h"
#include "transport/server_link.h"
#include "transport/upnp_parse.h"

namespace {

// Answers the link's calls without a network: every datagram counts as sent. SetNatStyle aborts on
// any style above 5, so a parsed style outside 0 to 5 that reaches the host fails the run.
class quiet_host : public server_link_host {
public:
    int SendDatagram(const void*, int len, const sockaddr_in&) override { return len; }
    void GetNatInfo(uint8_t out[43]) override {
        std::memset(out, 0, 43);
        out[0] = style;
    }
    uint8_t NatStyle() override { return style; }
    void SetNatStyle(uint8_t s) override {
        if (s > 5) std::abort();
        style = s;
    }
    void SetPublicAddress(uint32_t, uint16_t) override {}
    bool HasUpnpMapping() override { return false; }
    kavo::clock& Clock() override { return clock; }
    mini_log* Log() override { return nullptr; }
    // The payload must be a 4-byte count followed by exactly that many 43-byte entries; a count of
    // 2 needs len 90. Reading the last byte lets AddressSanitizer catch a length that runs past
    // the buffer.
    void ReportPeerList(const uint8_t* payload, int len) override {
        int32_t count = 0;
        std::memcpy(&count, payload, 4);
        if (len < 4 || count < 0 || static_cast<size_t>(len) != 4 + static_cast<size_t>(count) * 43) std::abort();
        volatile uint8_t sink = payload[len - 1];
        (void)sink;
    }
    kavo::manual_clock clock;
    uint8_t style = 0;
};

// An accepted reply must be between a header and a maximum packet in size, and its declared data
// must fit the bytes. Its peer list, if any, must lie wholly inside the input.
void replies(const uint8_t* data, size_t size) {
    const auto r = rdv::parse_reply(data, size);
    if (r) {
        if (size < rdv::STUN_TITLE_LEN || size > rdv::kMaxPacket) std::abort();
        if (r->h.data_len < 0 || rdv::STUN_TITLE_LEN + static_cast<size_t>(r->h.data_len) > size) std::abort();
        if (r->list != nullptr && (r->list < data || r->list + r->list_len > data + size)) std::abort();
    }
    // Built once per process, so the host's NAT style and the link's state carry over from earlier
    // inputs.
    static quiet_host host;
    static server_link link(host, "192.0.2.1", 7000);
    link.OnServerPacket(data, static_cast<int>(size));
}

void requests(const uint8_t* data, size_t size) {
    static nat_server server({{{"192.0.2.1", 1}, {"192.0.2.2", 1}, {"192.0.2.1", 2}}}, L"/dev/null");
    const bool ok = rdv::check_request(data, size) == rdv::request_error::none;
    if (ok && (size < rdv::STUN_TITLE_LEN || size > rdv::kMaxPacket)) std::abort();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0xC0000200u | (size & 0xff));
    from.sin_port = htons(static_cast<uint16_t>(1024 + size));
    server.OnPacket(data, size, from);
}

void upnp_texts(std::string_view text) {
    upnp::parse_search_reply(text);
    const auto cp = upnp::parse_description(text, "192.0.2.1", 5000);
    // Any control URL found must be absolute under the gateway address and port passed in.
    if (!cp.control_url.empty() && cp.control_url.rfind("http://192.0.2.1:5000/", 0) != 0) std::abort();
    upnp::parse_mapping_entry(text);
    upnp::xml_value(text, "controlURL");
    // The same bytes in one piece and in two give the same reply.
    upnp::http_reply whole, split;
    whole.Add(text);
    // The split point lies in [0, size) and comes from the first byte: for 10 bytes starting 'A'
    // (65), the cut is 65 % 10 = 5.
    const size_t cut = text.empty() ? 0 : static_cast<uint8_t>(text[0]) % text.size();
    split.Add(text.substr(0, cut));
    split.Add(text.substr(cut));
    if (whole.Refused() != split.Refused()) std::abort();
    if (!whole.Refused() && (whole.Complete() != split.Complete() || whole.body() != split.body())) std::abort();
    // The close is applied only after the comparison; after it, a reply that counts as complete
    // must carry status 200.
    whole.Closed();
    if (whole.Complete() && whole.status() != 200) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the parser and is then dropped, so each parser sees only the rest.
    const uint8_t which = data[0] % 3;
    ++data;
    --size;
    switch (which) {
        case 0:
            replies(data, size);
            break;
        case 1:
            requests(data, size);
            break;
        default:
            upnp_texts(std::string_view(reinterpret_cast<const char*>(data), size));
            break;
    }
    return 0;
}
