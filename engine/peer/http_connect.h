#pragma once
// HTTP web seeds of a task: for every server host a few CHttpConnect
// connections on the task thread's select loop, each fetching one block at a
// time with ranged requests wrapped in the "video" frame, exactly as a peer
// download would take blocks from the storage wrapper.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/measure.h"
#include "engine/data/storage.h"
#include "foundation/mini_async_select.h"
#include "foundation/mini_httpreq.h"
#include "foundation/mini_httpres.h"

class IPeerTask;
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

    void OnData(const uint8_t* bytes, int count);
    void RequestMore(std::vector<int32_t> candidates);
    // The pieces that ran out of blocks to request.
    std::vector<int32_t> RequestBlock(std::vector<int32_t>& candidates);
    void BuildRangeRequest(const file_range& range);
    bool WriteBlock();
    void ClearRequest();
    void CheckStall();
    void ReConnect();
    // Stopped by the manager (stop or rate limit).
    void Stop();

    std::wstring m_strUrl, m_strHost, m_strPath, m_strExtra, m_strScheme;
    uint16_t m_uPort = 80;
    mini_httpreq m_Request;
    mini_httpres m_Reply;
    bool m_bHeaderPending = false;
    int64_t m_lBodyReceived = 0;
    std::string m_Head;    // bytes of a reply head still pending
    std::string m_Stream;  // body bytes of the current block
    std::vector<file_range> m_vRanges;
    int32_t m_nPieceCount = 0;
    int32_t m_nPieceLength = 0;
    int32_t m_nIndex = 0, m_nBegin = 0, m_nLength = 0;  // the current block; length 0: none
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

private:
    void Log(const wchar_t* format, ...);
    int64_t Now();
    void Retire(bool connect_errors);
    void Failed();

    IPeerTask* m_pTask;
    CHttpConnectMgr* m_pMgr;
    mini_log* m_pLog;
    char m_Buffer[16384];
};

class CHttpConnectMgr {
public:
    CHttpConnectMgr(IPeerTask* task, int32_t max_count, int32_t time_out);
    // Stops, closes and deletes every connection.
    virtual ~CHttpConnectMgr();
    CHttpConnectMgr(const CHttpConnectMgr&) = delete;
    CHttpConnectMgr& operator=(const CHttpConnectMgr&) = delete;

    bool AddServerUrl(const std::wstring& url);
    bool StartHttpConnection(const std::wstring& url);
    void CheckConnections();
    void LimitRate();
    void HttpStart();
    void HttpStop();

    // A connection that is done for good leaves the active list.
    void Retire(CHttpConnect* c, bool connect_errors);

    CMeasure& Meter() { return *m_pMeasure; }
    bool On() const { return m_bOn; }
    size_t ConnectionCount() const { return m_connections.size(); }
    const std::vector<std::unique_ptr<CHttpConnect>>& Connections() const { return m_connections; }
    size_t RetiredCount() const { return m_vConnectErrors.size() + m_vFailedReplies.size(); }
    int32_t TimeOut() const { return m_nTimeOut; }

private:
    std::unique_ptr<CMeasure> m_pMeasure;
    IPeerTask* m_pTask;
    mini_log* m_pLog;
    std::vector<std::unique_ptr<CHttpConnect>> m_connections;
    std::vector<std::unique_ptr<CHttpConnect>> m_vConnectErrors;
    std::vector<std::unique_ptr<CHttpConnect>> m_vFailedReplies;
    std::vector<std::wstring> m_vHosts;
    int32_t m_nTimeOut;
    int32_t m_nMaxCount;
    bool m_bOn = false;
};
