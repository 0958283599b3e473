// The UPnP texts: what is sent to a gateway and how its answers are read.
#include <gtest/gtest.h>

#include "transport/upnp_parse.h"

namespace {

using namespace upnp;

// Rows show the rules. The value lies between <tag> and the next </tag>, and a closing tag before
// any opening tag is skipped. The tag name must match whole, so <ab> is not <a>. An opening tag
// with no close, or an empty text, gives "".
TEST(UpnpParse, XmlValue) {
    struct row {
        const char* text;
        const char* tag;
        const char* value;
    } rows[] = {
        {"<a>1</a>", "a", "1"},           {"x<a></a>", "a", ""}, {"<a>1", "a", ""}, {"</a><a>2</a>", "a", "2"},
        {"<ab>1</ab><a>3</a>", "a", "3"}, {"", "a", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(xml_value(r.text, r.tag), r.value) << r.text;
}

// A reply gives its LOCATION only with a 200 status and an ST naming a WAN service. The header
// name's case does not matter and surrounding spaces are trimmed; a blank location gives "".
TEST(UpnpParse, SearchAnswers) {
    const std::string st = "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n";
    struct row {
        std::string answer;
        std::string location;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n" + st + "LOCATION: http://192.0.2.1:5000/rootDesc.xml \r\n\r\n",
         "http://192.0.2.1:5000/rootDesc.xml"},
        {"HTTP/1.1 200 OK\r\n" + st + "location:http://192.0.2.1/d.xml\r\n\r\n", "http://192.0.2.1/d.xml"},
        {"HTTP/1.1 200 OK\r\n" + st + "\r\n", ""},                                              // no LOCATION
        {"HTTP/1.1 404 Not Found\r\n" + st + "LOCATION: http://192.0.2.1/\r\n\r\n", ""},        // status
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://192.0.2.1/\r\n\r\n", ""},  // no target
        {"HTTP/1.1 200 OK\r\n" + st + "LOCATION:   \r\n\r\n", ""},
        {"garbage", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_search_reply(r.answer), r.location) << r.answer;
    // The search is an SSDP M-SEARCH to the multicast group with MX 6. search_targets lists the
    // PPP service at index 0, the IP service at 1 and the gateway device at 3.
    EXPECT_EQ(search_request(search_targets()[1]),
              "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nMX:6\r\n"
              "ST:urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
    EXPECT_EQ(search_targets()[0], "urn:schemas-upnp-org:service:WANPPPConnection:1");
    EXPECT_EQ(search_targets()[3], "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
}

TEST(UpnpParse, DescriptionGivesAnAbsoluteControlUrl) {
    const std::string ip =
        "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<controlURL>/ctl/IPConn</controlURL></service>";
    const std::string absolute =
        "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
        "<controlURL>http://192.0.2.1/x</controlURL></service>";
    const std::string unclosed =
        "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/c</controlURL>";
    auto cp = parse_description(ip, "192.0.2.1", 5000);
    EXPECT_EQ(cp.control_url, "http://192.0.2.1:5000/ctl/IPConn");
    EXPECT_EQ(cp.service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
    // An absolute control URL is not used; a later target still is.
    cp = parse_description(absolute + ip, "192.0.2.1", 80);
    EXPECT_EQ(cp.control_url, "http://192.0.2.1:80/ctl/IPConn");
    EXPECT_TRUE(parse_description(absolute, "192.0.2.1", 80).control_url.empty());
    // Without a closing </service>, no control URL is taken, even when the type and URL tags are
    // present.
    EXPECT_TRUE(parse_description(unclosed, "192.0.2.1", 80).control_url.empty());
    EXPECT_TRUE(parse_description("", "192.0.2.1", 80).service_type.empty());
}

TEST(UpnpParse, MappingEntries) {
    const auto e = parse_mapping_entry(
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>40001</NewExternalPort><NewProtocol>UDP</NewProtocol>"
        "<NewInternalPort>6881</NewInternalPort><NewInternalClient>192.0.2.2</NewInternalClient>"
        "<NewEnabled>7</NewEnabled><NewPortMappingDescription>morvider</NewPortMappingDescription>"
        "<NewLeaseDuration>3600</NewLeaseDuration>");
    EXPECT_EQ(e.external_port, 40001);
    EXPECT_EQ(e.internal_port, 6881);
    EXPECT_EQ(e.protocol, "UDP");
    EXPECT_EQ(e.internal_client, "192.0.2.2");
    // NewEnabled 7 is stored as 1.
    EXPECT_EQ(e.enabled, 1);
    EXPECT_EQ(e.description, "morvider");
    EXPECT_EQ(e.lease_duration, 3600u);
    // Numbers that are not, or do not fit, read as 0.
    const auto bad = parse_mapping_entry(
        "<NewExternalPort>70000</NewExternalPort><NewInternalPort>-1</NewInternalPort>"
        "<NewEnabled>yes</NewEnabled>");
    EXPECT_EQ(bad.external_port, 0);
    EXPECT_EQ(bad.internal_port, 0);
    EXPECT_EQ(bad.enabled, 0);
}

TEST(UpnpParse, SoapRequestText) {
    const std::string req = soap_request("DeletePortMapping", "urn:schemas-upnp-org:service:WANIPConnection:1",
                                         {{"NewRemoteHost", ""}, {"NewExternalPort", "40000"}, {"NewProtocol", "UDP"}},
                                         "192.0.2.1", 5000, "/ctl/IPConn");
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n"
        "    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n  <s:Body>\r\n"
        "    <u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
        "    </u:DeletePortMapping>\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";
    // Content-Length is the exact byte size of the body, including its CRLFs, and SOAPAction is
    // the service type and action joined by '#'.
    EXPECT_EQ(req,
              "POST /ctl/IPConn HTTP/1.1\r\nHOST: 192.0.2.1:5000\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                  "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n\r\n" +
                  body);
}

TEST(UpnpParse, HttpReplyArrivesInPieces) {
    // The reply completes only once Content-Length bytes of body have arrived. Bytes after that,
    // here "XYZ", are left out of body.
    http_reply r;
    EXPECT_TRUE(r.Add("HTTP/1.1 200 OK\r\nCont"));
    EXPECT_FALSE(r.Complete());
    EXPECT_TRUE(r.Add("ent-Length: 5\r\n\r\nab"));
    EXPECT_FALSE(r.Complete());
    EXPECT_TRUE(r.Add("cdeXYZ"));
    EXPECT_TRUE(r.Complete());
    EXPECT_EQ(r.body(), "abcde");

    http_reply refused;
    // A 500 status makes Add return false, marks the reply refused and keeps the status code.
    EXPECT_FALSE(refused.Add("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(refused.Refused());
    EXPECT_EQ(refused.status(), 500);

    // With no Content-Length, the body ends only when the connection is reported closed.
    http_reply unsized;
    EXPECT_TRUE(unsized.Add("HTTP/1.1 200 OK\r\n\r\n<xml/>"));
    EXPECT_FALSE(unsized.Complete());
    unsized.Closed();
    EXPECT_TRUE(unsized.Complete());
    EXPECT_EQ(unsized.body(), "<xml/>");

    http_reply huge;
    EXPECT_TRUE(huge.Add("HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n"));
    // A body at kMaxReply is rejected even though the declared length is larger still.
    EXPECT_FALSE(huge.Add(std::string(http_reply::kMaxReply, 'x')));
    EXPECT_TRUE(huge.Refused());
}

}  // namespace
