#pragma once
// HTTP tracker announces of a task: one CHttpTracker exchange per tracker
// URL on the task thread's select loop, the reply decoded into peers that
// the task thread then dials.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mini_async_select.h"
#include "foundation/mini_httpreq.h"
#include "foundation/mini_httpres.h"
#include "foundation/mini_stream.h"

class IPeerTask;
class tracker_data;
class CTrackerMgr;
class mini_log;

struct CPeerInfo {
    virtual ~CPeerInfo() = default;
    std::wstring ip;
    uint16_t port = 0;
    std::array<uint8_t, 20> peer_id{};  // all zero when the reply gave none
    uint8_t dial = 1;
};

// Largest tracker reply body taken, before and after inflating; a bigger
// one ends the exchange.
inline constexpr size_t kMaxTrackerBody = 512 * 1024;
// Peers taken from one reply: what the announce asks for (numwant). The
// rest of a longer list is not read.
inline constexpr size_t kMaxPeersPerReply = 200;

// What a tracker reply body says.
struct tracker_reply {
    enum result : int {
        kOk,
        kInflateFailed,
        kIncomplete,  // no "e" in the last four bytes
        kTooLarge,
        kDecodeFailed,
        kCheckFailed,  // check_peers refused it
        kRefused,      // "failure reason"
        kBadPeers,     // compact, and "peers" is not a string
    };
    result code = kOk;
    std::string failure_reason;
    int64_t min_interval = -1;
    std::string tracker_id;
    bool has_tracker_id = false;
    int64_t last = -1;
    std::vector<CPeerInfo> peers;  // at most kMaxPeersPerReply
    size_t listed = 0;             // peer records the reply held
};

// Decodes a reply body as the content encoding says ("gzip", "deflate" or
// anything else for plain) and takes its peers: compact 6-byte records when
// `compact`, else the dictionaries that hold "nat".
tracker_reply parse_tracker_reply(std::string_view body, std::wstring_view content_encoding, bool compact,
                                  mini_log* log);

// An "http" tracker URL's host and port (80 for none).
bool CrackTrackerUrl(const std::wstring& url, std::wstring& host, uint16_t& port);

// What BT_Task_GetAnnounceData reads.
struct tracker_status {
    std::wstring url;
    uint8_t connecting = 1;
    int32_t attempts = 1;
    int32_t failures = 0;
    int64_t since_last = 0;
    int64_t last_announce = 0;
    std::wstring message;
};

class CHttpTracker : public mini_async_select {
public:
    // An exchange still open this long after its connect began is ended;
    // the connect itself times out after 15 seconds in the select loop.
    static constexpr int64_t kExchangeTimeoutSeconds = 30;
    // Redirects followed in one announce; one more ends the announce and
    // the next waits for the re-request interval.
    static constexpr int32_t kMaxRedirects = 5;

    CHttpTracker(IPeerTask* task, CTrackerMgr* mgr, std::wstring url);
    ~CHttpTracker() override = default;

    std::wstring BuildAnnounce(int event);
    bool AnnounceIfDue(const std::wstring& host, uint16_t port);
    // Ends an exchange that ran past its time; true when one was ended.
    bool EndIfTimedOut();
    bool InExchange() const { return IsConnecting() || IsConnected(); }

    void OnConnect(int code) override;
    void OnReceive(int code) override;
    bool ParseHeader();
    bool ParseReply();

    bool StartConnect(const std::wstring& host, uint16_t port);

    mini_httpreq m_Request;
    mini_httpres m_Reply;
    bool m_bHeaderPending = false;
    mini_stream m_Stream;
    uint8_t m_bStartedPending = 1;
    int32_t m_nInterval;
    int32_t m_nMinInterval = 0;
    int32_t m_nLast = 0;
    std::wstring m_strTrackerId;
    int32_t m_nRetryInterval = 60;
    std::wstring m_strUrl;
    std::wstring m_strQuery;
    int32_t m_nIndex = -1;
    tracker_status m_Status;
    std::wstring m_strLocation;  // a redirect's target for the next request
    int32_t m_nRedirects = 0;    // followed in the current announce

private:
    void Log(const wchar_t* format, ...);
    int64_t Now();

    IPeerTask* m_pTask;
    CTrackerMgr* m_pMgr;
    mini_log* m_pLog;
    int64_t m_tExchangeStart = 0;
    char m_Buffer[4096];
};

class CTrackerMgr {
public:
    CTrackerMgr(IPeerTask* task, tracker_data* data);
    virtual ~CTrackerMgr();
    CTrackerMgr(const CTrackerMgr&) = delete;
    CTrackerMgr& operator=(const CTrackerMgr&) = delete;

    void InitTrackers();
    void StartTrackers();
    void StopTrackers();
    // Peers kept until the task thread takes them; past this the oldest go.
    static constexpr size_t kMaxKeptPeers = 1000;
    void AddPeer(const std::wstring& ip, uint16_t port, const uint8_t* peer_id, uint8_t dial);
    void TakePeers(std::vector<std::unique_ptr<CPeerInfo>>& out);

    const std::vector<std::unique_ptr<CHttpTracker>>& Trackers() const { return m_vTrackers; }
    tracker_data& Data() { return *m_pData; }

private:
    IPeerTask* m_pTask;
    tracker_data* m_pData;
    mini_log* m_pLog;
    std::vector<std::unique_ptr<CHttpTracker>> m_vTrackers;
    std::vector<std::unique_ptr<CPeerInfo>> m_vPeers;
};
