#include "engine/peer/http_connect.h"

#include <algorithm>
#include <cstdarg>

#include "engine/data/clock.h"
#include "engine/data/data_mgr_iface.h"
#include "engine/data/decode_file.h"
#include "engine/data/piece_picker.h"
#include "engine/data/rate_measure.h"
#include "engine/data/storage_wrapper.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/connection.h"
#include "engine/peer/download.h"
#include "engine/peer/peer_task_iface.h"
#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "foundation/mini_url.h"
#include "foundation/text.h"

namespace {

bool head_incomplete(int r)
{
    return r == mini_httpres::kNoData || r == mini_httpres::kTooShort || r == mini_httpres::kHeadIncomplete ||
           r == mini_httpres::kFrameIncomplete || r == mini_httpres::kFrameHeadIncomplete;
}

// A reply head larger than this is not a head.
constexpr size_t kMaxHead = 64 * 1024;

std::wstring first_four_upper(const std::wstring& url)
{
    std::wstring s = url.substr(0, 4);
    upper_wide(s);
    return s;
}

}  // namespace

std::string web_seed_request_path(const std::wstring& path)
{
    std::wstring p = path;
    if (const size_t bar = p.rfind(L'|'); bar != std::wstring::npos) p = p.substr(0, bar + 1) + L"v";
    const std::string utf8 = wide_to_utf8(p);
    return url_encode(utf8.data(), utf8.size());
}

std::wstring normalize_seed_url(const std::wstring& url)
{
    const size_t sep = url.find(L"://");
    if (sep == std::wstring::npos) return url;
    const std::wstring prefix = url.substr(0, sep + 3);
    std::wstring rest = url.substr(sep + 3);
    std::wstring lower_prefix = prefix;
    for (auto& ch : lower_prefix) ch = static_cast<wchar_t>(towlower(ch));
    while (rest.size() >= prefix.size()) {
        std::wstring head = rest.substr(0, prefix.size());
        for (auto& ch : head) ch = static_cast<wchar_t>(towlower(ch));
        if (head != lower_prefix) break;
        rest = rest.substr(prefix.size());
    }
    return prefix + rest;
}

// ---- CHttpConnect ----

CHttpConnect::CHttpConnect(IPeerTask* task, CHttpConnectMgr* mgr, int32_t number)
    : m_nTimeOut(mgr->TimeOut()), m_nNumber(number), m_pTask(task), m_pMgr(mgr), m_pLog(task->Data().TaskLog())
{
    m_nPieceCount = task->PieceCount();
    m_nPieceLength = task->PieceLength();
    // A web seed counts as a peer that has every piece.
    if (CPiecePicker* p = task->Data().Picker())
        for (int32_t i = 0; i < m_nPieceCount; ++i) p->GotHave(i);
}

void CHttpConnect::Log(const wchar_t* format, ...)
{
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

int64_t CHttpConnect::Now() { return m_pTask->Data().Clock().Now(); }

bool CHttpConnect::PraseURL(const std::wstring& url)
{
    m_strUrl = url;
    mini_url u;
    if (!u.Parse(url)) {
        Log(L"PraseURL Error: %ls", url.c_str());
        return false;
    }
    std::wstring scheme = L"HTTP";
    if (CConfigIni* c = m_pTask->Data().TaskConfig()) scheme = c->m_strScheme;
    if (u.scheme_index != mini_url::kHttp && first_four_upper(url) != scheme) {
        Log(L"PraseURL Error %ls", url.substr(0, 4).c_str());
        return false;
    }
    m_strScheme = first_four_upper(url);
    m_strHost = u.GetHost();
    m_strPath = u.get_path();
    m_strExtra = u.get_extra();
    if (m_strPath.empty() || m_strPath.front() != L'/') m_strPath = L"/" + m_strPath;
    if (m_strPath.back() != L'/') m_strPath += L"/";
    m_uPort = u.port;
    return true;
}

bool CHttpConnect::StartConnect()
{
    SetLoop(m_pTask->SelectLoop());
    if (!Create()) return false;
    m_bConnecting = true;
    if (!Connect(to_ansi(m_strHost), m_uPort)) {
        m_bConnecting = false;
        return false;
    }
    return true;
}

void CHttpConnect::Retire(bool connect_errors)
{
    m_bStopped = true;
    m_bRetired = true;
    m_pMgr->Retire(this, connect_errors);
}

void CHttpConnect::OnConnect(int code)
{
    mini_lock lock(m_pTask->TaskDataLock());
    m_bConnecting = false;
    if (code != 0) {
        Close();
        ++m_nConnectErrors;
        Log(L"connect error, count: %d, code: %d", m_nConnectErrors, code);
        if (m_bDataSeen) {
            m_bClosed = true;
            m_tClose = Now();
            Log(L"connect error, count: %d，not delete", m_nConnectErrors);
        } else if (m_nConnectErrors < 10) {
            m_bClosed = true;
            m_tClose = Now();
        } else {
            Log(L"connect timeout %d, deleted", m_nConnectErrors);
            Retire(true);
        }
        return;
    }
    ++m_nConnectOk;
    m_tLastRcv = Now();
    m_bConnected = true;
    m_bClosed = false;
    m_Stream.clear();
    m_Head.clear();
    ClearRequest();
    RequestMore({});
}

void CHttpConnect::RequestMore(std::vector<int32_t> candidates)
{
    if (candidates.empty())
        if (CPiecePicker* p = m_pTask->Data().Picker()) p->BuildPickOrder(candidates);
    const std::vector<int32_t> exhausted = RequestBlock(candidates);
    if (!exhausted.empty())
        if (CDownloadMgr* dm = m_pTask->DownloadMgr())
            for (CDownload* d : std::vector<CDownload*>(dm->m_vDownloads)) d->_Lost_Interest(exhausted);
}

std::vector<int32_t> CHttpConnect::RequestBlock(std::vector<int32_t>& candidates)
{
    CStorageWrapper* w = m_pTask->Data().StorageWrapper();
    CStorage* storage = m_pTask->Data().Storage();
    if (!w || !storage || m_nLength > 0) return {};
    auto it = std::find_if(candidates.begin(), candidates.end(), [w](int32_t p) { return w->Do_I_have_requests(p); });
    if (it == candidates.end()) return {};
    const int32_t piece = *it;
    int32_t begin = 0, length = 0;
    if (!w->NewRequest(piece, begin, length)) return {};
    m_nIndex = piece;
    m_nBegin = begin;
    m_nLength = length;
    m_vRanges.clear();
    // A block lies inside the torrent, so its whole range maps.
    storage->MapRange(int64_t{piece} * m_nPieceLength + begin, length, m_vRanges);
    if (m_vRanges.empty()) {
        ClearRequest();
        return {};
    }
    m_Stream.clear();
    BuildRangeRequest(m_vRanges.front());
    if (!w->Do_I_have_requests(piece)) return {piece};
    return {};
}

void CHttpConnect::BuildRangeRequest(const file_range& range)
{
    m_Request = mini_httpreq();
    m_Request.SetDefaultHeaders();
    m_Request.SetPath(to_wide(web_seed_request_path(m_strPath)));
    m_Request.SetHeader(L"Host", m_strHost);
    m_Request.SetHeader(L"Range", L"bytes=" + std::to_wstring(range.begin) + L"-" + std::to_wstring(range.end - 1));
    m_Request.SetHeader(L"User-Agent", L"Plenwick/1.0");
    m_Reply.Reset();
    m_bHeaderPending = true;
    m_Head.clear();
    m_lBodyReceived = 0;
    m_Request.RemoveHeader(L"Host");
    m_Request.RemoveHeader(L"Accept");
    m_Request.RemoveHeader(L"Connection");
    const std::string req = m_Request.BuildRequest(std::wstring_view(L"GET"), std::wstring_view(m_strScheme), true);
    Send(req.data(), static_cast<int>(req.size()), 0);
}

void CHttpConnect::OnReceive(int code)
{
    mini_lock lock(m_pTask->TaskDataLock());
    m_tLastRcv = Now();
    if (code == 0) {
        const int n = Recv(m_Buffer, sizeof m_Buffer, 0);
        if (n != 0 && n != -1) {
            OnData(reinterpret_cast<const uint8_t*>(m_Buffer), n);
            m_lReceived += n;
            if (CConfigIni* c = m_pTask->Data().TaskConfig()) c->m_lHttpDownSize += n;
            m_bClosed = false;
            m_tLastRcv = Now();
            return;
        }
        Log(L"OnReceive Error<");
    } else {
        Log(L"接收数据失败，断开连接<");
    }
    Close();
    m_bConnected = false;
    ClearRequest();
    m_bClosed = true;
    m_tClose = Now();
}

void CHttpConnect::Failed()
{
    Close();
    m_bConnected = false;
    ClearRequest();
    m_bClosed = true;
    m_tClose = Now();
}

void CHttpConnect::OnData(const uint8_t* bytes, int count)
{
    if (m_bHeaderPending) {
        m_Head.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
        const int head = m_Reply.Parse(m_Head.data(), static_cast<int>(std::min<size_t>(m_Head.size(), INT32_MAX)));
        if (head_incomplete(head)) {
            // The head may come in pieces; a head without end is refused.
            if (m_Head.size() <= kMaxHead) return;
            Log(L"协议头没有接收完毕**********************************************");
            Failed();
            return;
        }
        m_bHeaderPending = false;
        const int status = head > 0 ? m_Reply.GetStatus() : 0;
        if (status != 200 && status != 206) {
            const auto& files = m_pTask->Data().Torrent() ? m_pTask->Data().Torrent()->Files()
                                                           : std::vector<CFileInfo>{};
            Log(L"Http请求资源失败 StateCode: %d, file: %ls", status,
                files.empty() ? L"" : files.front().path.c_str());
            Close();
            m_bConnected = false;
            ClearRequest();
            Retire(false);
            return;
        }
        const size_t body = std::min(m_Head.size(), static_cast<size_t>(std::max(head, 0)));
        m_Stream.append(m_Head, body);
        m_lBodyReceived = static_cast<int64_t>(m_Head.size() - body);
        m_Head.clear();
        const int64_t want = m_vRanges.empty() ? 0 : m_vRanges.front().end - m_vRanges.front().begin;
        // A reply promising more than the range asked for is not ours to
        // buffer.
        if (m_Reply.GetContentLength() > want) {
            Log(L"reply longer than the range: %lld > %lld", static_cast<long long>(m_Reply.GetContentLength()),
                static_cast<long long>(want));
            Failed();
            return;
        }
        if (m_Reply.GetHeader(L"CONNECTION") == L"close") {
            Close();
            m_Stream.clear();
            ClearRequest();
            m_bConnected = false;
            Log(L"\r\n************************************************");
            Log(L"%hs", m_Reply.raw().c_str());
            Log(L"\r\n服务器返回close 命令，需要重新连接");
            CheckStall();
            return;
        }
    } else {
        m_Stream.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
        m_lBodyReceived += count;
        m_bDataSeen = true;
    }
    if (m_nLength <= 0) {
        // Bytes with no block asked for are not kept.
        m_Stream.clear();
        return;
    }
    const int64_t content = m_Reply.GetContentLength();
    if (content > 0 && m_lBodyReceived >= content) {
        if (m_lBodyReceived > content)
            Log(L"一小块接收完毕，请求数据长度:%lld,接收数据长度:%lld", static_cast<long long>(content),
                static_cast<long long>(m_lBodyReceived));
        if (!m_vRanges.empty()) {
            m_strCurrentFile = m_vRanges.front().path;
            m_vRanges.erase(m_vRanges.begin());
        }
        if (!m_vRanges.empty()) {
            BuildRangeRequest(m_vRanges.front());
            return;
        }
    }
    if (static_cast<int64_t>(m_Stream.size()) >= m_nLength) {
        if (static_cast<int64_t>(m_Stream.size()) > m_nLength) {
            Log(L"sub piece download error, size:%d, length:%d", static_cast<int>(m_Stream.size()), m_nLength);
            // Bytes past the block belong to no request: dropped.
            m_Stream.resize(static_cast<size_t>(m_nLength));
        }
        WriteBlock();
    }
}

bool CHttpConnect::WriteBlock()
{
    IDataMgr& data = m_pTask->Data();
    CStorageWrapper* w = data.StorageWrapper();
    const int32_t piece = m_nIndex, begin = m_nBegin, length = m_nLength;
    const int32_t code = w->Piece_Came_In(piece, reinterpret_cast<const uint8_t*>(m_Stream.data()), begin, length);
    // The wrapper owns the block from here on, whatever the result: it
    // hands a block whose write failed back itself, and a failed piece check
    // makes the whole piece requestable again.
    m_nLength = 0;
    m_vRanges.clear();
    if (code != 0) {
        Log(L"write data error: %d, index: %d, begin: %d, length: %d, size: %d, File: %ls", code, piece, begin, length,
            static_cast<int>(m_Stream.size()), m_strCurrentFile.c_str());
        m_Stream.clear();
        Failed();
        return false;
    }
    if (CMeasure* m = data.DownloadMeter()) m->UpdateRate(length);
    m_pMgr->Meter().UpdateRate(length);
    if (CPiecePicker* p = data.Picker()) p->Remove(piece);
    m_Stream.erase(0, static_cast<size_t>(length));
    if (CRateMeasure* t = data.TimeLeft()) t->DataCameIn(length);
    if (w->HasPiece(piece)) {
        if (CPiecePicker* p = data.Picker()) p->Complete(piece);
        if (CConnectMgr* cm = m_pTask->ConnectMgr()) cm->HaveBroadcast(piece);
    }
    RequestMore({});
    return true;
}

void CHttpConnect::ClearRequest()
{
    if (m_nLength > 0) {
        Log(L"ClearRequest, index: %d, begin: %d, length: %d", m_nIndex, m_nBegin, m_nLength);
        if (CStorageWrapper* w = m_pTask->Data().StorageWrapper()) w->RequestLost(m_nBegin, m_nIndex, m_nLength);
        m_nLength = 0;
    }
    m_vRanges.clear();
}

void CHttpConnect::OnClose(int code)
{
    m_bConnected = false;
    m_bConnecting = false;
    Log(L"OnClose, ErrorCode: %d", code);
    m_bClosed = true;
    m_tClose = Now();
    mini_lock lock(m_pTask->TaskDataLock());
    ClearRequest();
}

void CHttpConnect::OnSend(int code)
{
    if (code == 0) return;
    Close();
    m_bConnected = false;
    Log(L"发送数据失败，断开连接<");
    m_bClosed = true;
    m_tClose = Now();
    mini_lock lock(m_pTask->TaskDataLock());
    ClearRequest();
}

void CHttpConnect::Stop()
{
    m_bStopped = true;
    Close();
    m_bConnected = false;
    mini_lock lock(m_pTask->TaskDataLock());
    ClearRequest();
}

void CHttpConnect::CheckStall()
{
    if (m_bStopped || m_bConnecting) return;
    const int64_t now = Now();
    m_tTmpTime = now;
    const int64_t n = now - m_tLastRcv;
    if (m_tLastRcv > 0 && n < m_nTimeOut) return;
    if (m_tLastRcv > 0 && n > 70) {
        Log(L"m_tTmpTime = %d, m_tLastRcv = %d, n = %d, time: %d", static_cast<int>(m_tTmpTime),
            static_cast<int>(m_tLastRcv), static_cast<int>(n), static_cast<int>(now));
        Log(L"ReConnect, 重新连接, rcvlen:%lld, datalen:%lld, m_tLastRcv=%d, n = %d",
            static_cast<long long>(m_lBodyReceived), static_cast<long long>(m_Reply.GetContentLength()),
            static_cast<int>(m_tLastRcv), static_cast<int>(n));
        ReConnect();
        return;
    }
    if (m_bClosed && now - m_tClose > 120) {
        Log(L"reconnect server....");
        ReConnect();
    }
}

void CHttpConnect::ReConnect()
{
    Close();
    {
        mini_lock lock(m_pTask->TaskDataLock());
        ClearRequest();
    }
    Log(L"begin reconnect....");
    m_bConnected = false;
    // A fresh attempt: the stall clock starts again from here.
    m_tLastRcv = Now();
    if (!StartConnect()) {
        Close();
        m_bConnected = false;
        m_bConnecting = false;
    }
}

// ---- CHttpConnectMgr ----

CHttpConnectMgr::CHttpConnectMgr(IPeerTask* task, int32_t max_count, int32_t time_out)
    : m_pTask(task), m_pLog(task->Data().TaskLog()), m_nTimeOut(time_out), m_nMaxCount(max_count)
{
    int32_t period = 20;
    if (CConfigIni* c = task->Data().TaskConfig()) {
        mini_lock lock(c->Lock());
        period = c->m_nMaxRatePeriod;
    }
    m_pMeasure = std::make_unique<CMeasure>(period, 1, task->Data().Clock());
    if (m_pLog) m_pLog->Write(L"m_nTimeOut = %d", m_nTimeOut);
}

CHttpConnectMgr::~CHttpConnectMgr()
{
    for (auto& c : m_connections) c->Stop();
}

bool CHttpConnectMgr::AddServerUrl(const std::wstring& given)
{
    const std::wstring url = normalize_seed_url(given);
    if (m_pLog) m_pLog->Write(L"add server url...");
    mini_url u;
    if (!u.Parse(url)) {
        if (m_pLog) m_pLog->Write(L"CrackUrl Error: %ls", url.c_str());
        return false;
    }
    if (u.scheme_index != mini_url::kHttp) {
        std::wstring scheme = L"HTTP";
        if (CConfigIni* c = m_pTask->Data().TaskConfig()) scheme = c->m_strScheme;
        if (first_four_upper(url) != scheme) {
            if (m_pLog) m_pLog->Write(L"GetScheme Error: %ls != %ls", scheme.c_str(), url.substr(0, 4).c_str());
            return false;
        }
    }
    std::wstring host = u.GetHost();
    upper_wide(host);
    if (std::find(m_vHosts.begin(), m_vHosts.end(), host) != m_vHosts.end()) return true;
    if (host.size() < 4) return false;
    m_vHosts.push_back(host);
    return StartHttpConnection(url);
}

bool CHttpConnectMgr::StartHttpConnection(const std::wstring& url)
{
    m_bOn = true;
    CStorageWrapper* w = m_pTask->Data().StorageWrapper();
    if (w && w->m_lAmountLeft.load() == 0) {
        if (m_pLog) m_pLog->Write(L"task is completed<<");
        return true;
    }
    for (int32_t i = 0; i < m_nMaxCount; ++i) {
        auto c = std::make_unique<CHttpConnect>(m_pTask, this, static_cast<int32_t>(m_connections.size()) + 1);
        if (!c->PraseURL(url)) {
            if (m_pLog) m_pLog->Write(L"StartHttpConnection, PraseURL Error: %ls", url.c_str());
            return false;
        }
        if (!c->StartConnect()) {
            c->Close();
            if (m_pLog) m_pLog->Write(L"Connection Http is failed: %ls:%d<", c->m_strHost.c_str(), c->m_uPort);
            return false;
        }
        m_connections.push_back(std::move(c));
    }
    if (m_pLog) m_pLog->Write(L"downloading...");
    return true;
}

void CHttpConnectMgr::Retire(CHttpConnect* c, bool connect_errors)
{
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [c](const auto& p) { return p.get() == c; });
    if (it == m_connections.end()) return;
    (connect_errors ? m_vConnectErrors : m_vFailedReplies).push_back(std::move(*it));
    m_connections.erase(it);
}

void CHttpConnectMgr::CheckConnections()
{
    for (size_t i = m_connections.size(); i-- > 0;)
        if (i < m_connections.size()) m_connections[i]->CheckStall();
}

void CHttpConnectMgr::LimitRate()
{
    int32_t max = 0;
    if (CConfigIni* c = m_pTask->Data().TaskConfig()) {
        mini_lock lock(c->Lock());
        max = c->m_nMaxDownloadRate;
    }
    CMeasure* meter = m_pTask->Data().DownloadMeter();
    if (max <= 0 || !meter) return;
    meter->UpdateRate(0);
    const int32_t rate = truncate_to_i32(meter->GetRate());
    if (rate > max && meter->TimeUntilRate(static_cast<float>(max)) > 0) {
        for (auto& c : m_connections)
            if (!c->m_bStopped) {
                c->Stop();
                return;
            }
    } else if (rate < max) {
        for (auto& c : m_connections)
            if (c->m_bStopped) {
                c->m_bStopped = false;
                return;
            }
    }
}

void CHttpConnectMgr::HttpStart()
{
    m_bOn = true;
    for (auto& c : m_connections) c->m_bStopped = false;
}

void CHttpConnectMgr::HttpStop()
{
    m_bOn = false;
    for (auto& c : m_connections) c->Stop();
}
