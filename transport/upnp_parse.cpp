/*
 * Builds and parses the plain texts of UPnP port mapping without touching a socket. search_targets
 * fixes the order in which SSDP targets are sent and matched. parse_search_reply pulls the
 * LOCATION out of an answer, and parse_description finds the first target's control URL in the
 * description fetched from there. soap_request frames the actions sent to that URL, and
 * parse_mapping_entry reads the fields of their replies. http_reply accumulates the bytes of one
 * HTTP reply, parsing its head once and deciding when the body is whole.
 */
#include "transport/upnp_parse.h"

#include <cctype>
#include <charconv>

#include "foundation/mini_httpres.h"

namespace upnp {
namespace {

// Only spaces and tabs are stripped; other whitespace such as "\r" stays.
std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return std::string(s.substr(a, b - a));
}

// Reads the whole trimmed text as an unsigned decimal and returns 0 for anything else. " 8080 "
// gives 8080, while "-1", "12a" or, for uint16_t, "70000" give 0. For the unsigned types used
// here, T(~T(0)) is the largest value T holds.
template <typename T>
T number(std::string_view text) {
    const std::string t = trim(text);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v > static_cast<uint64_t>(T(~T(0)))) return 0;
    return static_cast<T>(v);
}

}  // namespace

// Built once on first use. The list order is the order in which targets are sent and matched, so a
// WANPPPConnection service wins when a description holds several.
const std::vector<std::string>& search_targets() {
    static const std::vector<std::string> targets = [] {
        const std::pair<const char*, const char*> list[] = {{"WANPPPConnection", "service"},
                                                            {"WANIPConnection", "service"},
                                                            {"MediaServer", "device"},
                                                            {"InternetGatewayDevice", "device"}};
        std::vector<std::string> out;
        for (const auto& [name, kind] : list)
            out.push_back(std::string(kTargetPrefix) + kind + ":" + name + ":" + std::to_string(1));
        return out;
    }();
    return targets;
}

std::string search_request(const std::string& target) {
    return "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nMX:6\r\nST:" + target +
           "\r\n\r\n";
}

// Only an exact "<tag>" matches, so an element with attributes or a namespace prefix reads as
// empty.
std::string xml_value(std::string_view text, std::string_view tag) {
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on "<" + string.
    std::string open = "<", close = "</";
    open.append(tag).append(">");
    close.append(tag).append(">");
    const size_t a = text.find(open);
    if (a == std::string_view::npos) return {};
    const size_t from = a + open.size();
    const size_t b = text.find(close, from);
    if (b == std::string_view::npos) return {};
    return std::string(text.substr(from, b - from));
}

// The answer must parse as a 200 response and contain one of the targets anywhere. Its first line
// starting with "LOCATION:", in any letter case, then gives the trimmed value. An empty value
// stops the scan for that target, and the next target is tried on the same text.
std::string parse_search_reply(std::string_view answer) {
    mini_httpres res;
    if (res.Parse(answer) < 0 || res.GetStatus() != 200) return {};
    for (const auto& target : search_targets()) {
        if (answer.find(target) == std::string_view::npos) continue;
        size_t at = 0;
        while (at < answer.size()) {
            size_t end = answer.find("\r\n", at);
            if (end == std::string_view::npos) end = answer.size();
            const std::string_view line = answer.substr(at, end - at);
            if (line.size() >= 9) {
                std::string key(line.substr(0, 9));
                for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (key == "LOCATION:") {
                    std::string loc = trim(line.substr(9));
                    if (!loc.empty()) return loc;
                    break;
                }
            }
            // end + 2 steps over the CRLF; on the last line it passes the end and the loop stops.
            at = end + 2;
        }
    }
    return {};
}

control_point parse_description(std::string_view body, const std::string& host, uint16_t port) {
    // Each target is looked for in the whole description, so a service
    // whose control URL is unusable does not hide the ones after it.
    for (const auto& target : search_targets()) {
        const std::string key = "<serviceType>" + target + "</serviceType>";
        const size_t at = body.find(key);
        if (at == std::string_view::npos) continue;
        const std::string_view after = body.substr(at + key.size());
        // Only the text up to the next "</service>" is searched, so the controlURL of a later
        // service is never taken for this one.
        const size_t end = after.find("</service>");
        if (end == std::string_view::npos) continue;
        const std::string url = xml_value(after.substr(0, end), "controlURL");
        if (!url.empty() && url[0] == '/')
            return {target, "http://" + host + ":" + std::to_string(port) + "/" + url.substr(1)};
    }
    return {};
}

port_mapping_entry parse_mapping_entry(std::string_view body) {
    port_mapping_entry e;
    e.kind = port_mapping_entry::table_entry;
    e.remote_host = xml_value(body, "NewRemoteHost");
    e.external_port = number<uint16_t>(xml_value(body, "NewExternalPort"));
    e.protocol = xml_value(body, "NewProtocol");
    e.internal_port = number<uint16_t>(xml_value(body, "NewInternalPort"));
    e.internal_client = xml_value(body, "NewInternalClient");
    // Any non-zero NewEnabled, such as "2", becomes 1; text that does not parse becomes 0.
    e.enabled = number<uint32_t>(xml_value(body, "NewEnabled")) != 0 ? 1 : 0;
    e.description = xml_value(body, "NewPortMappingDescription");
    e.lease_duration = number<uint32_t>(xml_value(body, "NewLeaseDuration"));
    return e;
}

// Argument values are placed into the body as given. Content-Length is taken from the finished
// body, trailing CRLFs included, and SOAPAction joins the service type and the action with "#".
std::string soap_request(const std::string& action, const std::string& service_type,
                         const std::vector<std::pair<std::string, std::string>>& args, const std::string& host,
                         uint16_t port, const std::string& path) {
    std::string elements;
    for (const auto& [name, value] : args)
        elements.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n"
        "    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n  <s:Body>\r\n    <u:" +
        action + " xmlns:u=\"" + service_type + "\">\r\n" + elements + "    </u:" + action +
        ">\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";
    return "POST " + path + " HTTP/1.1\r\nHOST: " + host + ":" + std::to_string(port) +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service_type + "#" + action +
           "\"\r\n\r\n" + body;
}

// Once refused, every later call returns false and stores nothing. The limit counts the whole
// reply, head included: a chunk that would pass kMaxReply refuses it even if that chunk ends the
// body.
bool http_reply::Add(std::string_view bytes) {
    if (refused_) return false;
    if (data_.size() + bytes.size() > kMaxReply) {
        refused_ = true;
        return false;
    }
    data_.append(bytes);
    if (!head_done_) {
        // The head may arrive in pieces; it is parsed once it is whole.
        if (data_.find("\r\n\r\n") == std::string::npos) return true;
        mini_httpres res;
        // The returned head length is where the body starts; a negative value means the head is
        // malformed.
        const int head = res.Parse(data_);
        if (head < 0) {
            refused_ = true;
            return false;
        }
        head_done_ = true;
        body_at_ = static_cast<size_t>(head);
        status_ = res.GetStatus();
        // Without a Content-Length header, content_length_ stays -1 and the body runs until Closed
        // is called.
        if (res.HasHeader(L"CONTENT-LENGTH")) content_length_ = res.GetContentLength();
        // A non-200 status refuses the reply at once, so http_exchange stops reading.
        if (status_ != 200) refused_ = true;
    }
    return !refused_;
}

bool http_reply::Complete() const {
    if (!head_done_ || refused_) return false;
    const size_t have = data_.size() - body_at_;
    // Bytes beyond the length still count as complete; body() cuts them off.
    if (content_length_ >= 0) return have >= static_cast<size_t>(content_length_);
    return closed_;
}

std::string_view http_reply::body() const {
    if (!head_done_) return {};
    std::string_view b(data_);
    b.remove_prefix(body_at_);
    if (content_length_ >= 0 && b.size() > static_cast<size_t>(content_length_)) b = b.substr(0, content_length_);
    return b;
}

}  // namespace upnp
