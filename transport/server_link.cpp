/*
 * Runs the client side of the rendezvous exchange over three server addresses: a login, then NAT
 * tests 2, 3 and 4, each answered or retried. step_ holds the request now outstanding;
 * CheckTimeOUt resends it once no request has gone out for kRetryMs. OnServerPacket advances step_
 * or settles the NAT style from each reply. Every send goes through Send, which stamps
 * last_request_ms_ for the retry check.
 */
#include "transport/server_link.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "foundation/mini_log.h"
#include "transport/fenwrit.h"

namespace {

// The address and port are copied byte for byte from the nat_info record, with no change of byte
// order.
rdv::endpoint local_endpoint(const uint8_t* info) {
    rdv::endpoint e;
    std::memcpy(&e.addr, info + NAT_INFO_LOCAL_IP, 4);
    std::memcpy(&e.port, info + NAT_INFO_LOCAL_PORT, 2);
    return e;
}

uint16_t public_port(const uint8_t* info) {
    uint16_t p = 0;
    std::memcpy(&p, info + NAT_INFO_PUBLIC_PORT, 2);
    return p;
}

}  // namespace

server_link::server_link(server_link_host& host, const std::string& server_ip, uint16_t server_port) : host_(host) {
    addr_[0].sin_family = AF_INET;
    addr_[0].sin_port = htons(server_port);
    if (::inet_pton(AF_INET, server_ip.c_str(), &addr_[0].sin_addr) != 1) addr_[0].sin_addr.s_addr = INADDR_NONE;
    // Starting the keep-alive clock at construction means the first keep-alive waits kKeepAliveSec
    // like any later one.
    last_keep_sec_ = host_.Clock().NowSec();
}

bool server_link::IsServerSource(const sockaddr_in& from) const {
    const rdv::endpoint e = rdv::endpoint::from(from);
    if (e == rdv::endpoint::from(addr_[0])) return true;
    // Addresses 2 and 3 are known only after a login reply has filled them.
    if (!have_addr23_) return false;
    return e == rdv::endpoint::from(addr_[1]) || e == rdv::endpoint::from(addr_[2]);
}

int server_link::Send(const sockaddr_in& to, const uint8_t* data, int len) {
    last_request_ms_ = host_.Clock().NowMs();
    return host_.SendDatagram(data, len, to);
}

void server_link::SendRequest(uint8_t cmd) {
    uint8_t info[NAT_INFO_SIZE];
    host_.GetNatInfo(info);
    rdv::head h;
    h.cmd = cmd;
    std::memcpy(h.peer_id.data(), info + NAT_INFO_PEER_ID, rdv::kPeerIdLen);
    h.style = host_.NatStyle();
    h.flag = flag_;
    h.addr = local_endpoint(info);
    if (cmd == rdv::CMD_KEEP) h.upnp = host_.HasUpnpMapping() ? 1 : 0;
    const auto bytes = rdv::build_request(h);
    // Test 3 goes to the server's second address, and every other request goes to the first.
    const sockaddr_in& to = cmd == rdv::CMD_TEST3 ? addr_[1] : addr_[0];
    if (Send(to, bytes.data(), static_cast<int>(bytes.size())) < 0) debug_trace(L"snedto error, code: %d", errno);
}

int server_link::SendPeerListRequest() {
    // The request is a zeroed title whose first byte is the command.
    uint8_t bytes[rdv::STUN_TITLE_LEN] = {};
    bytes[0] = rdv::CMD_GET_PEER_LIST;
    if (Send(addr_[0], bytes, sizeof bytes) < 0) {
        if (mini_log* log = host_.Log()) log->Write(L"snedto error, code: %d", errno);
        return -1;
    }
    return 0;
}

void server_link::CheckTimeOUt() {
    // Retries run only while the NAT style is unknown; once a style is set, this check does
    // nothing.
    if (host_.NatStyle() != UNKOWN_NAT) return;
    if (host_.Clock().NowMs() - last_request_ms_.load() < kRetryMs) return;
    debug_trace(L"CheckTimeOUt..., nat_style: %d", host_.NatStyle());
    SendRequest(static_cast<uint8_t>(step_));
    ++retries_;
    // No reply 2 after kRetriesPerTest tries moves the test on to test 3. Test 4 unanswered as
    // often ends the test as PORT_CONE_NAT.
    if (step_ == rdv::CMD_TEST2 && retries_ >= kRetriesPerTest) {
        step_ = rdv::CMD_TEST3;
        retries_ = 0;
        SendRequest(rdv::CMD_TEST3);
    } else if (step_ == rdv::CMD_TEST4 && retries_ >= kRetriesPerTest) {
        host_.SetNatStyle(PORT_CONE_NAT);
    }
}

void server_link::OnServerTimeout() {
    step_ = rdv::CMD_LOGIN;
    host_.SetNatStyle(UNKOWN_NAT);
}

void server_link::KeepAlive() {
    const int64_t now = host_.Clock().NowSec();
    // The keep-alive waits for a known style, so during the test only test requests reach the
    // server.
    if (now - last_keep_sec_ > kKeepAliveSec && host_.NatStyle() != UNKOWN_NAT) {
        SendRequest(rdv::CMD_KEEP);
        last_keep_sec_ = now;
    }
}

void server_link::OnServerPacket(const uint8_t* data, int len) {
    if (len < 0) return;
    const auto r = rdv::parse_reply(data, static_cast<size_t>(len));
    if (!r) return;
    switch (r->h.cmd) {
        case rdv::CMD_LOGIN: {
            host_.SetPublicAddress(r->h.addr.addr, r->h.addr.port);
            addr_[1] = r->addr2.to_sockaddr();
            addr_[2] = r->addr3.to_sockaddr();
            have_addr23_ = true;
            uint8_t info[NAT_INFO_SIZE];
            host_.GetNatInfo(info);
            // A public address equal to the local one means the server saw no translation, so the
            // test ends there.
            if (r->h.addr.addr == local_endpoint(info).addr) {
                host_.SetNatStyle(EXT_NAT);
                if (mini_log* log = host_.Log()) log->Write(L"Nat Style: EXT_NAT");
            } else {
                step_ = rdv::CMD_TEST2;
                SendRequest(rdv::CMD_TEST2);
            }
            break;
        }
        case rdv::CMD_TEST2:
            // Once test 3 has gone to address 2, the NAT lets address 2's
            // answers in through that flow, so a late reply 2 proves nothing:
            // taken then, every port-restricted NAT would pass for a full cone.
            if (step_ == rdv::CMD_TEST2) host_.SetNatStyle(FULL_CONE_NAT);
            break;
        case rdv::CMD_TEST3: {
            uint8_t info[NAT_INFO_SIZE];
            host_.GetNatInfo(info);
            // Test 3 reaches the second server address; a different public port for that flow
            // marks a symmetric NAT, and the same port leads on to test 4.
            if (r->h.addr.port != public_port(info)) {
                host_.SetNatStyle(SYMMETIC_NAT);
            } else {
                step_ = rdv::CMD_TEST4;
                SendRequest(rdv::CMD_TEST4);
            }
            break;
        }
        case rdv::CMD_TEST4:
            // Any reply to test 4 settles the style as RESTRICTED_CONE_NAT.
            host_.SetNatStyle(RESTRICTED_CONE_NAT);
            break;
        case rdv::CMD_IGNORED5:
        case rdv::CMD_KEEP:
            break;
        case rdv::CMD_GET_PEER_LIST:
            if (r->list_len >= 1) host_.ReportPeerList(r->list, static_cast<int>(r->list_len));
            break;
        default:
            if (mini_log* log = host_.Log()) log->Write(L"没有处理的命令： %d", r->h.cmd);
            break;
    }
}
