#pragma once
// HTTP web seeds of a task: for every server host a few CHttpConnect
// connections on the task thread's select loop, each fetching blocks with
// ranged requests wrapped in the "video" frame, exactly as a peer download
// would take blocks from the storage wrapper. A connection keeps one block
// asked for at a time.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/measure.h"
#include "engine/data/storage.h"
#include "engine/peer/peer_errc.h"
#include "foundation/error.h"
#include "foundation/mini_async_select.h"
#include "foundation/mini_httpreq.h"
#include "foundation/mini_httpres.h"

class IPeerTask;
class webseed_data;
class CHttpConnectMgr;
class mini_log;

// The request path a seed URL's path gives: after the last "|" the single
// character "v", percent-encoded ("/" kept, "|" as %7c).
std::string web_seed_request_path(const std::wstring& path);

// A seed URL with its scheme written twice ("qvtp://qvtp://host:port/...",
// as plain concatenation of a scheme and a server text that already had
// one gives) is read with one.
std::wstring normalize_seed_url(const std::wstring& url);

class CHttpConnect : public mini_async_select {
public:
    CHttpConnect(IPeerTask* task, CHttpConnectMgr* mgr, int32_t number);
    ~CHttpConnect() override = default;

    bool PraseURL(const std::wstring& url);
    bool StartConnect();

    void OnClose(int code) override;
    void OnConnect(int code) override;
    void OnReceive(int code) override;
    void OnSend(int code) override;

    // Blocks asked for at once on one connection.
    static constexpr size_t kPipelineDepth = 1;
    // The slowest a seed may send the block at the front of its requests
    // (bytes a second); the block has at least the time-out, and a seed
    // that misses its deadline gives every block back to the peers and
    // waits 120 s, doubled at every further miss up to an hour.
    static constexpr int32_t kMinBlockRate = 1024;
    static constexpr int64_t kMaxBackoff = 3600;
    int64_t BlockDeadline(int32_t length) const;

    // A block taken from the storage wrapper: its file ranges, all asked
    // for when it was taken, answered in that order.
    struct block {
        piece_index piece{0};
        int32_t begin = 0, length = 0;
        std::vector<file_range> ranges;
        size_t answered = 0;  // ranges whose reply is complete
        std::string data;     // body bytes so far
    };

    void OnData(const uint8_t* bytes, int count);
    // Once no more than half the blocks allowed are out, takes blocks until
    // the limit or nothing is left to ask, and sends their requests at once.
    void RequestMore(std::vector<piece_index> candidates);
    // Takes one block from the first candidate piece that has one and asks
    // for it; false when none was taken. Adds the pieces that ran out of
    // blocks to request to `exhausted`.
    bool RequestBlock(std::vector<piece_index>& candidates, std::vector<piece_index>& exhausted);
    // Queues the ranged request for `range` (RequestMore sends the queue).
    void BuildRangeRequest(const file_range& range);
    // Hands the front block, complete, to the storage wrapper; false when
    // the wrapper refused it (the connection is closed then).
    bool WriteBlock();
    // Hands every block still asked for back to the storage wrapper, once.
    void ClearRequest();
    void CheckStall();
    void ReConnect();
    // Stopped by the manager (stop or rate limit).
    void Stop();
    // Connected, not stopped, with no more than half the blocks allowed out.
    bool CanTakeMore() const;

    std::wstring m_strUrl, m_strHost, m_strPath, m_strExtra, m_strScheme;
    uint16_t m_uPort = 80;
    mini_httpreq m_Request;
    bool m_bRequestReady = false;  // m_Request holds all but the range
    mini_httpres m_Reply;
    bool m_bHeaderPending = false;  // the front reply's head is still to come
    int64_t m_lBodyReceived = 0;    // body bytes of the front reply
    std::string m_Head;             // bytes of a reply head still pending
    std::deque<block> m_vBlocks;    // asked for, oldest (answered next) first
    std::string m_Out;              // requests built, not sent yet
    int32_t m_nPieceCount = 0;
    int32_t m_nPieceLength = 0;
    bool m_bStopped = false;
    int64_t m_lReceived = 0;
    int32_t m_nConnectOk = 0, m_nConnectErrors = 0;
    bool m_bConnected = false;
    int64_t m_tLastRcv = -1;
    bool m_bConnecting = false;
    int32_t m_nTimeOut;
    bool m_bClosed = false;
    int64_t m_tClose = -1;
    int64_t m_tTmpTime = 0;
    bool m_bDataSeen = false;
    std::wstring m_strCurrentFile;
    int32_t m_nNumber;
    bool m_bRetired = false;
    int64_t m_tFrontDeadline = 0;  // when the front block must be in
    int32_t m_nMisses = 0;         // deadlines missed in a row
    int64_t m_tRetryAt = 0;        // no reconnect before this
    kavo::error m_eLast;           // why it last closed, retired or reconnected

private:
    void Log(const wchar_t* format, ...);
    int64_t Now();
    void Retire(bool connect_errors);
    void Failed(webseed_errc why);
    // Records why (here and with the manager).
    void Note(webseed_errc why);
    // Checks a reply head against the range it answers; false (after
    // saying why) when the connection cannot go on.
    bool ReplyFits(const file_range& range);

    IPeerTask* m_pTask;
    CHttpConnectMgr* m_pMgr;
    mini_log* m_pLog;
    char m_Buffer[65536];
};

class CHttpConnectMgr {
public:
    CHttpConnectMgr(IPeerTask* task, webseed_data* data, int32_t max_count, int32_t time_out);
    // Stops, closes and deletes every connection.
    virtual ~CHttpConnectMgr();
    CHttpConnectMgr(const CHttpConnectMgr&) = delete;
    CHttpConnectMgr& operator=(const CHttpConnectMgr&) = delete;

    // Server hosts a task takes seeds from; each holds up to HttpMaxCount
    // connections (descriptors). Further hosts are refused.
    static constexpr size_t kMaxHosts = 8;
    bool AddServerUrl(const std::wstring& url);
    bool StartHttpConnection(const std::wstring& url);
    void CheckConnections();
    void LimitRate();
    void HttpStart();
    void HttpStop();

    // A connection that is done for good leaves the active list.
    void Retire(CHttpConnect* c, bool connect_errors);
    // Why connections closed, retired or reconnected, or seed URLs were
    // refused: a count per code and the last one, kept on the task thread
    // like the connections. The log says the same in its own words.
    void Note(webseed_errc why);
    int NoteCount(webseed_errc why) const;
    kavo::error LastNote() const { return m_eLast; }
    // Blocks went back to the storage wrapper from `from`: the other
    // connections with room ask for them now rather than at their next
    // written block or reconnect.
    void BlocksReturned(CHttpConnect* from);

    CMeasure& Meter() { return *m_pMeasure; }
    webseed_data& Data() { return *m_pData; }
    bool On() const { return m_bOn; }
    size_t ConnectionCount() const { return m_connections.size(); }
    const std::vector<std::unique_ptr<CHttpConnect>>& Connections() const { return m_connections; }
    size_t RetiredCount() const { return m_vConnectErrors.size() + m_vFailedReplies.size(); }
    int32_t TimeOut() const { return m_nTimeOut; }

private:
    std::unique_ptr<CMeasure> m_pMeasure;
    IPeerTask* m_pTask;
    webseed_data* m_pData;
    mini_log* m_pLog;
    std::vector<std::unique_ptr<CHttpConnect>> m_connections;
    std::vector<std::unique_ptr<CHttpConnect>> m_vConnectErrors;
    std::vector<std::unique_ptr<CHttpConnect>> m_vFailedReplies;
    std::vector<std::wstring> m_vHosts;
    int32_t m_nTimeOut;
    int32_t m_nMaxCount;
    bool m_bOn = false;
    bool m_bStopping = false;  // stopping every connection: nobody asks again
    std::map<webseed_errc, int> m_noteCounts;
    kavo::error m_eLast;
};
