#include "transport/server_link.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "foundation/mini_url.h"
#include "foundation/text.h"

server_link::server_link(server_link_host* host, mini_log* log, rdv_clock* clock, const std::string& server_ip,
                         uint16_t server_port)
    : host_(host), log_(log), clock_(clock != nullptr ? clock : &default_rdv_clock()) {
    addr_[0].sin_family = AF_INET;
    addr_[0].sin_port = htons(server_port);
    if (::inet_pton(AF_INET, server_ip.c_str(), &addr_[0].sin_addr) != 1) addr_[0].sin_addr.s_addr = INADDR_NONE;
    last_keep_sec_ = clock_->NowSec();
    last_server_sec_ = last_keep_sec_;
}

void server_link::Start() {
    SendRequest(static_cast<uint8_t>(step_));
    last_server_sec_ = clock_->NowSec();
}

bool server_link::IsServerSource(const sockaddr_in& source) const {
    const rdv::endpoint from = rdv::endpoint::from(source);
    if (from == rdv::endpoint::from(addr_[0])) return true;
    if (!have_addr23_) return false;
    return from == rdv::endpoint::from(addr_[1]) || from == rdv::endpoint::from(addr_[2]);
}

int server_link::Send(const sockaddr_in& to, const uint8_t* data, int len) {
    last_request_ms_ = clock_->NowMs();
    return host_->SendToServer(to, data, len);
}

void server_link::SendRequest(uint8_t cmd) {
    rdv::head h;
    h.cmd = cmd;
    std::memcpy(h.peer_id.data(), host_->LocalPeerId(), rdv::kPeerIdLen);
    h.style = host_->NatStyle();
    h.flag = flag_;
    h.addr = host_->LocalEndpoint();
    if (cmd == rdv::CMD_KEEP) h.upnp = host_->UpnpIndicator();
    const auto bytes = rdv::build_request(h);
    const sockaddr_in& to = cmd == rdv::CMD_TEST3 ? addr_[1] : addr_[0];
    if (Send(to, bytes.data(), static_cast<int>(bytes.size())) < 0)
        debug_trace(L"snedto error, code: %d", errno);
}

void server_link::SendPeerListRequest() {
    uint8_t bytes[rdv::STUN_TITLE_LEN] = {};
    bytes[0] = rdv::CMD_GET_PEER_LIST;
    if (Send(addr_[0], bytes, sizeof bytes) < 0 && log_ != nullptr)
        log_->Write(L"snedto error, code: %d", errno);
}

void server_link::CheckTimeOUt() {
    if (host_->NatStyle() != rdv::UNKOWN_NAT) return;
    if (clock_->NowMs() - last_request_ms_ < kRetryMs) return;
    debug_trace(L"CheckTimeOUt..., nat_style: %d", host_->NatStyle());
    SendRequest(static_cast<uint8_t>(step_));
    ++retries_;
    if (step_ == rdv::CMD_TEST2 && retries_ >= kRetriesPerTest) {
        step_ = rdv::CMD_TEST3;
        retries_ = 0;
        SendRequest(rdv::CMD_TEST3);
    } else if (step_ == rdv::CMD_TEST4 && retries_ >= kRetriesPerTest) {
        host_->SetNatStyle(rdv::PORT_CONE_NAT);
    }
}

void server_link::Poll() {
    CheckTimeOUt();
    const int64_t now = clock_->NowSec();
    if (now - last_server_sec_ > kServerTimeoutSec) {
        debug_trace(L"server timeout...");
        step_ = rdv::CMD_LOGIN;
        host_->SetNatStyle(rdv::UNKOWN_NAT);
    }
    if (now - last_keep_sec_ > kKeepAliveSec && host_->NatStyle() != rdv::UNKOWN_NAT) {
        SendRequest(rdv::CMD_KEEP);
        last_keep_sec_ = now;
    }
}

bool server_link::OnServerPacket(const uint8_t* data, size_t len) {
    const auto r = rdv::parse_reply(data, len);
    if (!r) return false;
    last_server_sec_ = clock_->NowSec();
    switch (r->h.cmd) {
    case rdv::CMD_LOGIN: {
        host_->SetPublicEndpoint(r->h.addr);
        addr_[1] = r->addr2.to_sockaddr();
        addr_[2] = r->addr3.to_sockaddr();
        have_addr23_ = true;
        if (r->h.addr.addr == host_->LocalEndpoint().addr) {
            host_->SetNatStyle(rdv::EXT_NAT);
            if (log_ != nullptr) log_->Write(L"Nat Style: EXT_NAT");
        } else {
            step_ = rdv::CMD_TEST2;
            SendRequest(rdv::CMD_TEST2);
        }
        break;
    }
    case rdv::CMD_TEST2:
        host_->SetNatStyle(rdv::FULL_CONE_NAT);
        break;
    case rdv::CMD_TEST3:
        if (r->h.addr.port != host_->PublicEndpoint().port) {
            host_->SetNatStyle(rdv::SYMMETIC_NAT);
        } else {
            step_ = rdv::CMD_TEST4;
            SendRequest(rdv::CMD_TEST4);
        }
        break;
    case rdv::CMD_TEST4:
        host_->SetNatStyle(rdv::RESTRICTED_CONE_NAT);
        break;
    case rdv::CMD_IGNORED5:
    case rdv::CMD_KEEP:
        break;
    case rdv::CMD_GET_PEER_LIST:
        if (r->list_len >= 1) host_->OnPeerList(r->list, r->list_len);
        break;
    default:
        if (log_ != nullptr) log_->Write(L"没有处理的命令： %d", r->h.cmd);
        break;
    }
    return true;
}

std::string resolve_server_host(const std::string& host, const std::function<bool()>& keep_going) {
    in_addr probe{};
    if (::inet_pton(AF_INET, host.c_str(), &probe) == 1) return host;
    std::string name = host;
    mini_url url;
    if (url.Parse(ansi_to_wide(host))) name = wide_to_ansi(url.GetHost());
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0 && keep_going && !keep_going()) break;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
            char buf[INET_ADDRSTRLEN] = {};
            const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
            ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
            ::freeaddrinfo(res);
            return buf;
        }
    }
    return name;
}
