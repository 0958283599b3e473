/*
 * Runs HTTP tracker announces for one task and turns the replies into peers. CTrackerMgr builds
 * one CHttpTracker per usable http announce URL, gives each a query from BuildAnnounce and starts
 * its connect on the task's select loop. StartTrackers later ends exchanges that ran past their
 * time and re-announces when one is due. On connect a tracker sends a GET for the URL plus query,
 * or for a redirect's target. OnReceive gathers the bytes into m_Stream, ParseHeader handles 200
 * and 302, and ParseReply hands the body to parse_tracker_reply. The peers that come out go to
 * CTrackerMgr::AddPeer, are kept in m_vPeers and leave through TakePeers.
 */
#include "engine/peer/http_tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "engine/data/compress.h"
#include "engine/data/decode_file.h"
#include "engine/data/peer_data.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/peer_task_iface.h"
#include "engine/peer/peer_transport.h"
#include "foundation/bencode.h"
#include "foundation/mini_log.h"
#include "foundation/mini_url.h"
#include "foundation/text.h"
#include "platform/time/clock.h"

namespace {

// Writes nothing when no log is set. The va_list is only consumed here, so the caller must bracket
// the call with va_start and va_end.
void vlog(mini_log* log, const wchar_t* format, va_list args) {
    if (log) log->WriteV(format, args);
}

// True for each parse result that means the head is still arriving rather than broken. OnReceive
// waits for more bytes on these unless the connection has ended.
bool head_incomplete(int r) {
    return r == mini_httpres::kNoData || r == mini_httpres::kTooShort || r == mini_httpres::kHeadIncomplete ||
           r == mini_httpres::kFrameIncomplete || r == mini_httpres::kFrameHeadIncomplete;
}

// Turns an IPv4 address held in network byte order into dotted text. inet_ntoa returns a shared
// static buffer, which the returned string copies at once.
std::string dotted(uint32_t net_order) {
    in_addr a{};
    a.s_addr = net_order;
    return inet_ntoa(a);
}

}  // namespace

// Checks run in a fixed order: size, inflation, a trailing "e", bencode decoding, check_peers,
// then "failure reason". The first check that fails sets code and returns with no other field
// filled. Optional fields stay at -1 or empty when the reply lacks them.
tracker_reply parse_tracker_reply(std::string_view body, std::wstring_view encoding, bool compact, mini_log* log) {
    tracker_reply out;
    // The raw body is tested against the limit here; the inflated body is bounded by the size of
    // its output buffer below.
    if (body.size() > kMaxTrackerBody) {
        out.code = tracker_reply::kTooLarge;
        return out;
    }
    std::string inflated;
    std::string_view text = body;
    if (encoding == L"gzip" || encoding == L"deflate") {
        const bool gzip = encoding == L"gzip";
        // The output room is estimated from the input size, 50 times for gzip and 4 times for
        // deflate, capped at kMaxTrackerBody. For example, a 2000-byte gzip body gets 100000
        // bytes, while a 20000-byte one would get 1000000 and is capped to 524288.
        const size_t room = std::min(body.size() * (gzip ? 50 : 4), kMaxTrackerBody);
        inflated.resize(room);
        size_t n = 0;
        const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        const std::span<uint8_t> dst(reinterpret_cast<uint8_t*>(inflated.data()), inflated.size());
        // An empty body gives zero room and is refused before any inflating.
        if (room == 0 || !(gzip ? InflateGzip(in, dst, n) : InflateDeflate(in, dst, n))) {
            out.code = tracker_reply::kInflateFailed;
            return out;
        }
        // resize filled the string with zero bytes, so it is cut back to what was actually
        // produced before the decoder sees it.
        inflated.resize(n);
        text = inflated;
    }
    // A bencoded dictionary ends in "e". With no "e" among the last four bytes, the body is taken
    // to be cut short. Text of four bytes or fewer is searched whole.
    const std::string_view tail = text.substr(text.size() > 4 ? text.size() - 4 : 0);
    if (tail.find('e') == std::string_view::npos) {
        out.code = tracker_reply::kIncomplete;
        return out;
    }
    const std::unique_ptr<CAtom> value = bencode_decode(text);
    if (!value) {
        out.code = tracker_reply::kDecodeFailed;
        return out;
    }
    // check_peers gets the compact flag and the log. If it refuses the value, the parse ends
    // before any field is read.
    if (!check_peers(value.get(), log, compact)) {
        out.code = tracker_reply::kCheckFailed;
        return out;
    }
    const auto& d = static_cast<const CAtomDicti&>(*value);
    // A refusal from the tracker wins over any other fields in the same reply.
    if (const CAtomString* reason = d.FindString("failure reason")) {
        out.code = tracker_reply::kRefused;
        out.failure_reason = reason->GetValue();
        return out;
    }
    if (const CAtomLong* v = d.FindLong("min interval")) out.min_interval = v->GetValue();
    if (const CAtomString* v = d.FindString("tracker id")) {
        out.tracker_id = v->GetValue();
        out.has_tracker_id = true;
    }
    if (const CAtomLong* v = d.FindLong("last")) out.last = v->GetValue();
    // Compact peers arrive as one string of 6-byte records: 4 bytes of IPv4 in network order, then
    // a big-endian port. These peers carry no peer id, so it stays all zero.
    if (compact) {
        const CAtomString* peers = d.FindString("peers");
        if (!peers) {
            out.code = tracker_reply::kBadPeers;
            return out;
        }
        const std::string_view p = peers->View();
        // Only whole records are counted, so a trailing partial record is ignored. For example, 20
        // bytes give 3 peers.
        out.listed = p.size() / 6;
        for (size_t at = 0; at + 6 <= p.size() && out.peers.size() < kMaxPeersPerReply; at += 6) {
            uint32_t ip;
            std::memcpy(&ip, p.data() + at, 4);
            CPeerInfo info;
            info.ip = to_wide(dotted(ip));
            // The port is built big-endian from two bytes: 0x1A then 0xE1 give 0x1AE1, which is
            // 6881.
            info.port = static_cast<uint16_t>(static_cast<uint8_t>(p[at + 4]) << 8 | static_cast<uint8_t>(p[at + 5]));
            out.peers.push_back(std::move(info));
        }
        return out;
    }
    const CAtomList* list = d.FindList("peers");
    // A non-compact reply with no "peers" list is still kOk, just with no peers.
    if (!list) return out;
    out.listed = list->Items().size();
    for (const auto& item : list->Items()) {
        if (out.peers.size() >= kMaxPeersPerReply) break;
        const auto& peer = static_cast<const CAtomDicti&>(*item);
        // An entry without a "nat" key is skipped, whatever that key's value would be.
        if (!peer.Find("nat")) continue;
        const CAtomString* ip = peer.FindString("ip");
        const CAtomLong* port = peer.FindLong("port");
        const CAtomString* id = peer.FindString("peer id");
        // An entry is dropped if it lacks ip, port or peer id, if its port is above 65535, or if
        // its peer id is not exactly 20 bytes.
        if (!ip || !port || !id || port->GetValue() > 65535 || id->GetTextSize() != 20) continue;
        // Only a dotted IPv4 address can be dialled.
        in_addr a{};
        if (inet_pton(AF_INET, ip->GetValue().c_str(), &a) != 1) continue;
        CPeerInfo info;
        info.ip = to_wide(ip->GetValue());
        info.port = static_cast<uint16_t>(port->GetValue());
        std::memcpy(info.peer_id.data(), id->View().data(), 20);
        out.peers.push_back(std::move(info));
    }
    return out;
}

// host and port are written only when the URL parses with the http scheme. An absent port becomes
// 80.
bool CrackTrackerUrl(const std::wstring& url, std::wstring& host, uint16_t& port) {
    mini_url u;
    if (!u.Parse(url) || u.scheme_index != mini_url::kHttp) return false;
    host = u.GetHost();
    port = u.port == 0 ? 80 : u.port;
    return true;
}

// ---- CHttpTracker ----

CHttpTracker::CHttpTracker(IPeerTask* task, CTrackerMgr* mgr, std::wstring url)
    : m_strUrl(std::move(url)), m_pTask(task), m_pMgr(mgr), m_pLog(mgr->Data().TaskLog()) {
    // The interval is 300 seconds when the task has no config; otherwise the config's re-request
    // interval, read under the config lock.
    m_nInterval = 300;
    if (CConfigIni* c = task->Config()) {
        mini_lock lock(c->Lock());
        m_nInterval = c->m_nRerequestTrackerInterval;
    }
    m_Status.url = m_strUrl;
    // Stamping last_announce now starts the clock for AnnounceIfDue. A started announce that stays
    // unanswered is retried after m_nRetryInterval; otherwise the next announce waits m_nInterval.
    m_Status.last_announce = Now();
}

// Gives seconds from the task data's clock. Every timing comparison in the tracker uses values
// from here.
int64_t CHttpTracker::Now() { return m_pMgr->Data().Clock().NowSec(); }

void CHttpTracker::Log(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(m_pLog, format, args);
    va_end(args);
}

// An event of 0, 1 or 2 appends started, completed or stopped; any other value, such as the 3 used
// for periodic announces, adds no event. A nonzero UPnP UDP port is sent as nat_port with upnp=1;
// otherwise nat_port is the public port. numwant is fixed at 200, matching kMaxPeersPerReply.
// snprintf cuts the query off at 1023 characters.
std::wstring CHttpTracker::BuildAnnounce(int event) {
    static const char* const kEvents[] = {"started", "completed", "stopped", nullptr};
    nat_info_record info;
    peer_transport& t = m_pTask->Transport();
    t.GetNatInfo(info);
    std::array<uint8_t, 20> id{};
    bool compact = false;
    if (CConfigIni* c = m_pTask->Config()) {
        mini_lock lock(c->Lock());
        id = c->m_PeerId;
        compact = c->m_bTrackerCompact;
    }
    const uint16_t upnp_port = t.GetUdpUpnpPort();
    const int upnp = upnp_port != 0;
    const int nat_port = upnp ? upnp_port : ntohs(info.PublicPortNet());
    const auto hash = m_pTask->InfoHash();
    tracker_data& data = m_pMgr->Data();
    char buf[1024];
    snprintf(buf, sizeof buf,
             "?info_hash=%s&peer_id=%s&ip=%s&port=%d&upnp=%d&compact=%d&nat_port=%d&extport=%d&nat_style=%d"
             "&uploaded=%lld&downloaded=%lld&left=%lld&size=%lld&last=%d&numwant=%d",
             url_encode(hash.data(), 20).c_str(), url_encode(id.data(), 20).c_str(), dotted(info.LocalIp()).c_str(),
             ntohs(info.LocalPortNet()), upnp, compact ? 1 : 0, nat_port, ntohs(info.PublicPortNet()), 1,
             static_cast<long long>(data.Total(transfer::up)), static_cast<long long>(data.Total(transfer::down)),
             static_cast<long long>(data.AmountLeft()), static_cast<long long>(data.TotalLength()), m_nLast, 200);
    std::wstring q = to_wide(buf);
    if (event >= 0 && event <= 2) q += L"&event=" + to_wide(kEvents[event]);
    return q;
}

// Creates the socket, attaches it to the task's select loop and records the start time that
// EndIfTimedOut measures from. It returns false if creating the socket, or starting the connect,
// fails at once.
bool CHttpTracker::StartConnect(const std::wstring& host, uint16_t port) {
    if (!Create()) return false;
    SetLoop(m_pTask->SelectLoop());
    m_tExchangeStart = Now();
    return Connect(to_ansi(host), port);
}

bool CHttpTracker::EndIfTimedOut() {
    // Idle trackers, and exchanges still within kExchangeTimeoutSeconds, are left alone. For
    // example, an exchange started at 100 is closed when checked at 131, since 31 > 30.
    if (!InExchange() || Now() - m_tExchangeStart <= kExchangeTimeoutSeconds) return false;
    Log(L"Idx = %d, tracker exchange timed out: %ls", m_nIndex, m_strUrl.c_str());
    Close();
    return true;
}

// Returns false only when a new connect failed to start. It returns true in every other case,
// including when nothing was due.
bool CHttpTracker::AnnounceIfDue(const std::wstring& host, uint16_t port) {
    // With no announce time recorded, nothing counts as due.
    if (m_Status.last_announce == 0) return true;
    const int64_t elapsed = Now() - m_Status.last_announce;
    m_Status.since_last = elapsed;
    // An exchange that is still within its time is left to finish.
    if (InExchange()) return true;
    // No exchange is open at this point, so no redirect chain is in progress and the count starts
    // afresh.
    m_nRedirects = 0;
    // A started announce that has not been answered is sent again, still with event=started, once
    // more than m_nRetryInterval seconds (60 by default) have passed. The time is stamped first,
    // so the next retry waits another full period.
    if (m_bStartedPending && elapsed > m_nRetryInterval) {
        m_Status.last_announce = Now();
        Close();
        m_strQuery = BuildAnnounce(0);
        Log(L"begin connect to %ls", m_strUrl.c_str());
        ++m_Status.attempts;
        m_Status.connecting = 1;
        if (!StartConnect(host, port)) {
            Log(L"重来还没连接成功过，开始连接： %ls, 但连接失败<", m_strUrl.c_str());
            Close();
            ++m_Status.failures;
            m_Status.connecting = 0;
            return false;
        }
        return true;
    }
    // Otherwise an announce with no event goes out once m_nInterval has passed. last_announce is
    // not moved here; only a parsed reply moves it. Until then, later calls see the same elapsed
    // time and, with m_bStartedPending set, take the retry branch above.
    if (elapsed >= m_nInterval) {
        m_strQuery = BuildAnnounce(3);
        Close();
        ++m_Status.attempts;
        m_bStartedPending = 1;
        m_Status.connecting = 1;
        if (!StartConnect(host, port)) {
            Log(L"get peer list, connect failure<");
            Close();
            ++m_Status.failures;
            m_Status.connecting = 0;
            return false;
        }
        Log(L"begin get peer list<<");
    }
    return true;
}

// Sends the GET once the connection is up. The target is the stored redirect location when there
// is one, otherwise the tracker URL plus the announce query. The location is cleared so that only
// this one request uses it. A failed connect only raises the failure count and logs.
void CHttpTracker::OnConnect(int code) {
    Log(L"CHttpTracker::OnConnect code: %d", code);
    // Drops any bytes from an earlier exchange before this one's reply arrives.
    m_Stream.Reset();
    const std::wstring target = m_strLocation.empty() ? m_strUrl + m_strQuery : m_strLocation;
    m_strLocation.clear();
    mini_url u;
    u.Parse(target);
    if (code != 0) {
        ++m_Status.failures;
        Log(L"Idx = %d, CHttpTracker::OnConnect Error: %ls, ErrorCode = %d", m_nIndex, m_strUrl.c_str(), code);
        return;
    }
    Log(L"tracker connect ok<<");
    // A fresh request object keeps headers from an earlier exchange from carrying over.
    m_Request = mini_httpreq();
    m_Request.SetDefaultHeaders();
    m_Request.SetHeader(L"User-Agent", L"BitTorrent/3.4.2");
    m_Request.SetHeader(L"Host", u.GetHost());
    m_Request.SetPath(u.get_path() + u.get_extra());
    Log(L"path: %ls%ls", u.get_path().c_str(), u.get_extra().c_str());
    const std::string req = m_Request.BuildRequest(std::string_view("GET"), std::string_view("HTTP"), false);
    const int sent = Send(req.data(), static_cast<int>(req.size()), 0);
    // A short send is only logged; the exchange still waits for a reply.
    if (sent != static_cast<int>(req.size())) Log(L"Idx = %d, CHttpTracker::Send Error, len = %d", m_nIndex, sent);
    // The next bytes received are read as an HTTP head first.
    m_bHeaderPending = true;
}

// Collects reply bytes into m_Stream, reading up to 4096 bytes per call. A receive of zero or less
// means the tracker closed: the socket is closed, but what was gathered is still parsed. The head
// is parsed once. The body is then taken by Content-Length when the reply gives one, otherwise by
// trying to decode whatever has arrived.
void CHttpTracker::OnReceive(int code) {
    if (code != 0) {
        Log(L"Idx = %d, CHttpTracker::OnReceive_1", m_nIndex);
        Close();
        return;
    }
    const int n = Recv(m_Buffer, sizeof m_Buffer, 0);
    bool ended = false;
    if (n < 1) {
        Log(L"Idx = %d, Disconnected<", m_nIndex);
        Close();
        ended = true;
    } else {
        // Caps the gathered bytes at the body limit plus 16384 bytes for the head. Once 524288 +
        // 16384 = 540672 bytes would be passed, the exchange is closed.
        if (static_cast<size_t>(m_Stream.length()) + static_cast<size_t>(n) > kMaxTrackerBody + 16384) {
            Log(L"Idx = %d, tracker reply too large, closed", m_nIndex);
            Close();
            return;
        }
        m_Stream.Write(m_Buffer, n);
    }
    if (m_bHeaderPending) {
        const int r = m_Reply.Parse(m_Stream.data(), m_Stream.length());
        // A head split over several deliveries waits for the rest.
        if (head_incomplete(r) && !ended) return;
        if (!ParseHeader()) {
            Log(L"Idx = %d, 解析HTTP头失败！", m_nIndex);
            Close();
            return;
        }
        // ParseHeader sets the flag again only when it followed a redirect; the new connection
        // will bring its own head.
        if (m_bHeaderPending) return;  // redirected
    }
    // m_Stream now holds only body bytes, because ParseHeader consumed the head.
    const int64_t length = m_Reply.GetContentLength();
    if (length > 0) {
        if (length > static_cast<int64_t>(kMaxTrackerBody)) {
            Log(L"Idx = %d, tracker reply too large, closed", m_nIndex);
            Close();
            return;
        }
        // Waits for the full declared length. If the tracker closed first, the short body is
        // logged and left unparsed.
        if (m_Stream.length() < length) {
            if (ended) Log(L"Idx = %d, 数据还没有接收完毕！", m_nIndex);
            return;
        }
        // All the declared bytes are here, so the socket is closed before parsing.
        Close();
        ParseReply();
        return;
    }
    if (m_Stream.length() > 0) {
        // Without a length the reply ends when the tracker closes; a body
        // that decodes completely is taken at once.
        if (!ParseReply() && ended) Log(L"Idx = %d, tracker reply unusable", m_nIndex);
    }
}

// Clears the head flag and acts on the status. A 200 removes the head from m_Stream so the body
// can be read. A 302 to an http location starts a new connection there and sets the flag again.
// Anything else, including a location that is not http, returns false, and OnReceive then closes.
bool CHttpTracker::ParseHeader() {
    m_bHeaderPending = false;
    const int head = m_Reply.Parse(m_Stream.data(), m_Stream.length());
    // A head that failed to parse counts as status 0 and falls through to the error path.
    const int status = head > 0 ? m_Reply.GetStatus() : 0;
    if (status == 200) {
        m_nRedirects = 0;
        m_Stream.Consume(head);
        return true;
    }
    // The count rises only for 302 replies. With kMaxRedirects at 5, the sixth redirect in one
    // announce ends here.
    if (status == 302 && ++m_nRedirects > kMaxRedirects) {
        // A tracker sending us round in circles is asked again only after
        // the interval.
        Log(L"Idx = %d, too many redirects, next announce after %d s", m_nIndex, m_nInterval);
        m_nRedirects = 0;
        // Clearing the pending flag keeps AnnounceIfDue off its retry branch, so the next attempt
        // takes the interval branch.
        m_bStartedPending = 0;
        m_Status.last_announce = Now();
        Close();
        return false;
    }
    if (status == 302) {
        const std::wstring location = m_Reply.GetHeader(L"LOCATION");
        mini_url u;
        // Only http locations are followed; any other location ends the exchange through
        // OnReceive's failure path.
        if (!u.Parse(location) || u.scheme_index != mini_url::kHttp) return false;
        m_bHeaderPending = true;
        Close();
        m_Stream.Reset();
        m_bStartedPending = 1;
        // OnConnect uses this stored location as the whole request target instead of the URL plus
        // query.
        m_strLocation = location;
        // Even if the connect fails to start, this returns true, so OnReceive neither closes nor
        // parses any further.
        if (!StartConnect(u.GetHost(), u.port == 0 ? 80 : u.port))
            Log(L"Idx = %d, 连接服务器失败：%ls", m_nIndex, u.GetHost().c_str());
        return true;
    }
    Log(L"Idx = %d, 错误的HTTP状态码：nStatusCode = %d", m_nIndex, status);
    Close();
    return false;
}

// Decodes the gathered body with parse_tracker_reply. On success it updates the interval, tracker
// id and last, passes each peer to the manager and tells the task. It returns false when the body
// is not usable yet or was refused. kIncomplete, kDecodeFailed and kCheckFailed leave the socket
// open here, so a later receive can try again with more bytes.
bool CHttpTracker::ParseReply() {
    bool compact = false;
    if (CConfigIni* c = m_pTask->Config()) {
        mini_lock lock(c->Lock());
        compact = c->m_bTrackerCompact;
    }
    int64_t length = m_Stream.length();
    // When a length was declared, bytes past it are ignored.
    if (m_Reply.GetContentLength() > 0) length = std::min<int64_t>(length, m_Reply.GetContentLength());
    const std::string_view body(m_Stream.data(), static_cast<size_t>(length));
    tracker_reply r = parse_tracker_reply(body, m_Reply.GetHeader(L"CONTENT-ENCODING"), compact, m_pLog);
    switch (r.code) {
        case tracker_reply::kOk:
            break;
        case tracker_reply::kIncomplete:
            Log(L"Idx = %d, 数据还没有接收完毕！", m_nIndex);
            return false;
        case tracker_reply::kDecodeFailed:
            Log(L"Idx = %d, decode resonse from http fail", m_nIndex);
            return false;
        case tracker_reply::kCheckFailed:
            Log(L"Idx = %d, check_peers Error", m_nIndex);
            return false;
        case tracker_reply::kTooLarge:
            Log(L"Idx = %d, tracker reply too large, closed", m_nIndex);
            Close();
            return false;
        case tracker_reply::kRefused:
            // A refusal is final for this announce: with the pending flag cleared, the next
            // attempt takes the interval branch.
            m_bStartedPending = 0;
            Log(L"Idx = %d --> %ls", m_nIndex, (L"被服务器拒绝 :" + to_wide(r.failure_reason)).c_str());
            Close();
            return false;
        case tracker_reply::kBadPeers:
            m_bStartedPending = 0;
            Log(L"error");
            return false;
        case tracker_reply::kInflateFailed:
            return false;
    }
    // Success clears the pending flag, so the retry branch of AnnounceIfDue stays off until the
    // next regular announce sets it again.
    m_bStartedPending = 0;
    // A negative value means the field was absent, and the value held before is kept.
    if (r.min_interval >= 0) {
        m_nMinInterval = static_cast<int32_t>(r.min_interval);
        Log(L"min interval = %d", m_nMinInterval);
    }
    if (r.has_tracker_id) {
        m_strTrackerId = to_wide(r.tracker_id);
        Log(L"tracker id = %ls", m_strTrackerId.c_str());
    }
    // m_nLast is sent back as last= in the next announce query.
    if (r.last >= 0) {
        m_nLast = static_cast<int32_t>(r.last);
        Log(L"last = %d", m_nLast);
    }
    if (!compact) Log(L"get %d peers<", static_cast<int>(r.peers.size()));
    // listed is larger than the number taken when the reply held more than kMaxPeersPerReply
    // records, or when non-compact entries were skipped.
    if (r.listed > r.peers.size())
        Log(L"Idx = %d, %d peers listed, %d taken", m_nIndex, static_cast<int>(r.listed),
            static_cast<int>(r.peers.size()));
    for (const auto& p : r.peers) {
        if (compact) Log(L"bCompact peer ip: %ls, Port: %d<", p.ip.c_str(), p.port);
        // An all-zero id means the reply gave none, as with compact peers, and the manager then
        // gets a null id.
        const bool zero = std::all_of(p.peer_id.begin(), p.peer_id.end(), [](uint8_t b) { return b == 0; });
        m_pMgr->AddPeer(p.ip, p.port, zero ? nullptr : p.peer_id.data(), 1);
    }
    // The announce time moves only on a successful reply, which starts the next interval.
    m_Status.last_announce = Now();
    m_pTask->PostTrackerPeers();
    Close();
    return true;
}

// ---- CTrackerMgr ----

CTrackerMgr::CTrackerMgr(IPeerTask* task, tracker_data* data) : m_pTask(task), m_pData(data), m_pLog(data->TaskLog()) {}

// Closes each tracker's socket before the unique_ptrs destroy the trackers.
CTrackerMgr::~CTrackerMgr() {
    for (auto& t : m_vTrackers) t->Close();
}

// Each announce URL of the task, followed by each extra announce from the config, is tried once. A
// URL that is not http, or whose first connect fails to start, is dropped for good, so m_nIndex
// counts kept trackers only. Duplicate URLs each get their own tracker.
void CTrackerMgr::InitTrackers() {
    std::vector<std::wstring> urls = m_pTask->AnnounceList();
    if (CConfigIni* c = m_pTask->Config())
        for (auto& u : c->GetExtAnnounces()) urls.push_back(u);
    for (const auto& url : urls) {
        std::wstring host;
        uint16_t port = 0;
        if (!CrackTrackerUrl(url, host, port)) continue;
        auto t = std::make_unique<CHttpTracker>(m_pTask, this, url);
        t->m_nIndex = static_cast<int32_t>(m_vTrackers.size());
        // Every tracker opens with event=started.
        t->m_strQuery = t->BuildAnnounce(0);
        if (m_pLog) m_pLog->Write(L"connecting to tracker: %ls<", url.c_str());
        if (!t->StartConnect(host, port)) {
            if (m_pLog) m_pLog->Write(L"connect tracker failure<<");
            continue;
        }
        m_vTrackers.push_back(std::move(t));
    }
}

// Meant to be called again and again. On each call, every tracker first has a timed-out exchange
// ended, then announces if one is due.
void CTrackerMgr::StartTrackers() {
    for (auto& t : m_vTrackers) {
        std::wstring host;
        uint16_t port = 0;
        if (!CrackTrackerUrl(t->m_strUrl, host, port)) {
            if (m_pLog) m_pLog->Write(L"无效的TRACKER服务器地址：%ls", t->m_strUrl.c_str());
            continue;
        }
        // Only an exchange past its time is ended here; one that is still
        // running (a slow tracker) is left to finish.
        t->EndIfTimedOut();
        t->AnnounceIfDue(host, port);
    }
}

// Closes each tracker whose URL still parses. The trackers stay in the list, and no stopped event
// is sent.
void CTrackerMgr::StopTrackers() {
    if (m_pLog) m_pLog->Write(L"Begin Tracker Url Stop");
    if (m_vTrackers.empty()) {
        if (m_pLog) m_pLog->Write(L"End Tracker Url Stop");
        return;
    }
    for (auto& t : m_vTrackers) {
        std::wstring host;
        uint16_t port = 0;
        if (CrackTrackerUrl(t->m_strUrl, host, port))
            t->Close();
        else if (m_pLog)
            m_pLog->Write(L"无效的TRACKER服务器地址：%ls", t->m_strUrl.c_str());
    }
    if (m_pLog) m_pLog->Write(L"End Tracker Url Stop...");
}

// Keeps at most kMaxKeptPeers peers, dropping the oldest first when full; the 1001st peer pushes
// out the first. Duplicate peers are not merged. A null peer_id leaves the id all zero.
void CTrackerMgr::AddPeer(const std::wstring& ip, uint16_t port, const uint8_t* peer_id, uint8_t dial) {
    auto p = std::make_unique<CPeerInfo>();
    p->ip = ip;
    p->port = port;
    if (peer_id) std::memcpy(p->peer_id.data(), peer_id, 20);
    p->dial = dial;
    if (m_vPeers.size() >= kMaxKeptPeers) m_vPeers.erase(m_vPeers.begin());
    m_vPeers.push_back(std::move(p));
}

// Moves every kept peer onto the end of out and leaves the manager with none.
void CTrackerMgr::TakePeers(std::vector<std::unique_ptr<CPeerInfo>>& out) {
    for (auto& p : m_vPeers) out.push_back(std::move(p));
    m_vPeers.clear();
}
