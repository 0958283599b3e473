#include "engine/peer/http_connect.h"

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <string_view>

#include "engine/data/measure.h"
#include "engine/data/peer_data.h"
#include "engine/data/storage.h"
#include "engine/peer/config_ini.h"
#include "engine/peer/connect_mgr.h"
#include "engine/peer/connection.h"
#include "engine/peer/download.h"
#include "engine/peer/peer_task_iface.h"
#include "foundation/mini_log.h"
#include "foundation/mini_mutex.h"
#include "foundation/mini_url.h"
#include "foundation/text.h"
#include "platform/time/clock.h"

namespace {

bool head_incomplete(int r) {
    return r == mini_httpres::kNoData || r == mini_httpres::kTooShort || r == mini_httpres::kHeadIncomplete ||
           r == mini_httpres::kFrameIncomplete || r == mini_httpres::kFrameHeadIncomplete;
}

// A reply head larger than this is not a head.
constexpr size_t kMaxHead = 64 * 1024;

std::wstring first_four_upper(const std::wstring& url) {
    std::wstring s = url.substr(0, 4);
    upper_wide(s);
    return s;
}

}  // namespace

std::string web_seed_request_path(const std::wstring& path) {
    std::wstring p = path;
    if (const size_t bar = p.rfind(L'|'); bar != std::wstring::npos) p = p.substr(0, bar + 1) + L"v";
    const std::string utf8 = wide_to_utf8(p);
    return url_encode(utf8.data(), utf8.size());
}

std::wstring normalize_seed_url(const std::wstring& url) {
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
    : m_nTimeOut(mgr->TimeOut()), m_nNumber(number), m_pTask(task), m_pMgr(mgr), m_pLog(mgr->Data().TaskLog()) {
    m_nPieceCount = task->PieceCount();
    m_nPieceLength = task->PieceLength();
    // A web seed counts as a peer that has every piece.
    for (piece_index i{0}; i < piece_index{m_nPieceCount}; ++i) mgr->Data().GotHave(i);
}

void CHttpConnect::Log(const wchar_t* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

int64_t CHttpConnect::Now() { return m_pMgr->Data().Clock().NowSec(); }

bool CHttpConnect::PraseURL(const std::wstring& url) {
    m_strUrl = url;
    mini_url u;
    if (!u.Parse(url)) {
        Log(L"PraseURL Error: %ls", url.c_str());
        return false;
    }
    std::wstring scheme = L"HTTP";
    if (CConfigIni* c = m_pTask->Config()) scheme = c->m_strScheme;
    if (u.scheme_index != mini_url::kHttp && first_four_upper(url) != scheme) {
        Log(L"PraseURL Error %ls", url.substr(0, 4).c_str());
        return false;
    }
    m_strScheme = first_four_upper(url);
    m_strHost = u.GetHost();
    m_strPath = u.get_path();
    m_bRequestReady = false;
    m_strExtra = u.get_extra();
    if (m_strPath.empty() || m_strPath.front() != L'/') m_strPath = L"/" + m_strPath;
    if (m_strPath.back() != L'/') m_strPath += L"/";
    m_uPort = u.port;
    return true;
}

bool CHttpConnect::StartConnect() {
    SetLoop(m_pTask->SelectLoop());
    if (!Create()) return false;
    m_bConnecting = true;
    if (!Connect(to_ansi(m_strHost), m_uPort)) {
        m_bConnecting = false;
        return false;
    }
    return true;
}

void CHttpConnect::Retire(bool connect_errors) {
    m_bStopped = true;
    m_bRetired = true;
    m_pMgr->Retire(this, connect_errors);
}

void CHttpConnect::OnConnect(int code) {
    mini_lock lock(m_pTask->TaskDataLock());
    m_bConnecting = false;
    if (code != 0) {
        Close();
        Note(webseed_errc::connect_error);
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
            Note(webseed_errc::connect_errors);
            Retire(true);
        }
        return;
    }
    ++m_nConnectOk;
    m_tLastRcv = Now();
    m_bConnected = true;
    m_bClosed = false;
    m_Head.clear();
    ClearRequest();
    RequestMore({});
}

bool CHttpConnect::CanTakeMore() const {
    return m_bConnected && !m_bStopped && !m_bConnecting && m_vBlocks.size() <= kPipelineDepth / 2;
}

void CHttpConnect::RequestMore(std::vector<piece_index> candidates) {
    // Topped up once half the blocks allowed are answered: the requests go out
    // together, in one send.
    if (!m_bConnected || m_bStopped || m_vBlocks.size() > kPipelineDepth / 2) return;
    if (candidates.empty()) m_pMgr->Data().BuildPickOrder(candidates);
    std::vector<piece_index> exhausted;
    while (m_vBlocks.size() < kPipelineDepth && RequestBlock(candidates, exhausted)) {
    }
    if (!m_Out.empty()) {
        Send(m_Out.data(), static_cast<int>(m_Out.size()), 0);
        m_Out.clear();
    }
    if (!exhausted.empty())
        if (CDownloadMgr* dm = m_pTask->DownloadMgr())
            for (CDownload* d : std::vector<CDownload*>(dm->m_vDownloads)) d->_Lost_Interest(exhausted);
}

bool CHttpConnect::RequestBlock(std::vector<piece_index>& candidates, std::vector<piece_index>& exhausted) {
    webseed_data& data = m_pMgr->Data();
    auto it =
        std::find_if(candidates.begin(), candidates.end(), [&data](piece_index p) { return data.WantsBlocks(p); });
    // Pieces passed over have nothing left to ask this pass.
    candidates.erase(candidates.begin(), it);
    if (candidates.empty()) return false;
    const piece_index piece = candidates.front();
    block b;
    if (!data.NewRequest(piece, b.begin, b.length)) return false;
    b.piece = piece;
    // A block lies inside the torrent, so its whole range maps.
    data.MapRange(int64_t{piece.value()} * m_nPieceLength + b.begin, b.length, b.ranges);
    int64_t mapped = 0;
    for (const file_range& r : b.ranges) mapped += r.end - r.begin;
    if (b.ranges.empty() || mapped != b.length) {
        data.RequestLost(piece, b.begin, b.length);
        return false;
    }
    if (m_vBlocks.empty()) {
        m_tFrontDeadline = Now() + BlockDeadline(b.length);
        // Nothing was asked for: the next bytes are a fresh reply.
        m_Reply.Reset();
        m_bHeaderPending = true;
        m_Head.clear();
        m_lBodyReceived = 0;
    }
    b.data.reserve(static_cast<size_t>(b.length));
    m_vBlocks.push_back(std::move(b));
    for (const file_range& r : m_vBlocks.back().ranges) BuildRangeRequest(r);
    if (!data.WantsBlocks(piece)) exhausted.push_back(piece);
    return true;
}

void CHttpConnect::BuildRangeRequest(const file_range& range) {
    // Every request of a connection differs only in its range: the rest is
    // set up once (the default headers cost a look-up of the system's
    // browser version each time).
    if (!m_bRequestReady) {
        m_Request.SetDefaultHeaders();
        m_Request.SetPath(to_wide(web_seed_request_path(m_strPath)));
        m_Request.SetHeader(L"Host", m_strHost);
        m_Request.SetHeader(L"User-Agent", L"Plenwick/1.0");
        m_Request.RemoveHeader(L"Host");
        m_Request.RemoveHeader(L"Accept");
        m_Request.RemoveHeader(L"Connection");
        m_bRequestReady = true;
    }
    m_Request.SetHeader(L"Range", L"bytes=" + std::to_wstring(range.begin) + L"-" + std::to_wstring(range.end - 1));
    // Sent by RequestMore with the other requests it makes.
    m_Out += m_Request.BuildRequest(std::wstring_view(L"GET"), std::wstring_view(m_strScheme), true);
}

void CHttpConnect::OnReceive(int code) {
    mini_lock lock(m_pTask->TaskDataLock());
    m_tLastRcv = Now();
    if (code == 0) {
        int n = Recv(m_Buffer, sizeof m_Buffer, 0);
        if (n != 0 && n != -1) {
            // A full buffer means more is likely waiting: read on (a few
            // times at most), sparing a wait of the loop per buffer.
            for (int reads = 1;; ++reads) {
                m_bClosed = false;
                m_lReceived += n;
                if (CConfigIni* c = m_pTask->Config()) c->m_lHttpDownSize += n;
                OnData(reinterpret_cast<const uint8_t*>(m_Buffer), n);
                if (n < static_cast<int>(sizeof m_Buffer) || reads >= 8) break;
                // Closed by the data, nothing more yet, or the end: the
                // next step of the loop reports what there is.
                n = Recv(m_Buffer, sizeof m_Buffer, 0);
                if (n <= 0) break;
            }
            m_tLastRcv = Now();
            return;
        }
        Log(L"OnReceive Error<");
    } else {
        Log(L"接收数据失败，断开连接<");
    }
    Note(webseed_errc::receive_error);
    Close();
    m_bConnected = false;
    ClearRequest();
    m_bClosed = true;
    m_tClose = Now();
}

void CHttpConnect::Note(webseed_errc why) {
    m_eLast = why;
    m_pMgr->Note(why);
}

void CHttpConnect::Failed(webseed_errc why) {
    Note(why);
    Close();
    m_bConnected = false;
    ClearRequest();
    m_bClosed = true;
    m_tClose = Now();
}

bool CHttpConnect::ReplyFits(const file_range& range) {
    const int64_t want = range.end - range.begin;
    // A 200 ignores the range and carries the whole file: its body is the
    // range asked only when that starts the file.
    if (m_Reply.GetStatus() == 200 && range.begin != 0) {
        Log(L"whole-file reply for bytes %lld-%lld", static_cast<long long>(range.begin),
            static_cast<long long>(range.end - 1));
        Failed(webseed_errc::whole_file_reply);
        return false;
    }
    // The body of a reply in a transfer coding (chunked, say) is not the
    // range's bytes as they are; nothing here decodes one.
    if (m_Reply.HasHeader(L"TRANSFER-ENCODING")) {
        std::wstring coding = m_Reply.GetHeader(L"TRANSFER-ENCODING");
        upper_wide(coding);
        if (coding != L"IDENTITY") {
            Log(L"reply in a transfer coding: %ls", coding.c_str());
            Failed(webseed_errc::transfer_coded);
            return false;
        }
    }
    const int64_t content = m_Reply.GetContentLength();
    // A reply of another length than the range would run into the next
    // reply on this connection, or leave the block short. A length given
    // as 0 or that does not read as a number is another length too: taking
    // the range's length instead would read the next reply as this body.
    if (content > want) {
        Log(L"reply longer than the range: %lld > %lld", static_cast<long long>(content), static_cast<long long>(want));
        Failed(webseed_errc::reply_too_long);
        return false;
    }
    if (content < want && m_Reply.HasHeader(L"CONTENT-LENGTH")) {
        Log(L"reply shorter than the range: %lld < %lld", static_cast<long long>(content),
            static_cast<long long>(want));
        Failed(webseed_errc::reply_too_short);
        return false;
    }
    // Replies come in the order of the requests; one answering another
    // range is not for the block it would fill. A range given that reads
    // as empty (blank, or cut short by a NUL) names none, so it is no
    // answer to ours either.
    if (m_Reply.HasHeader(L"CONTENT-RANGE")) {
        const std::wstring given = m_Reply.GetHeader(L"CONTENT-RANGE");
        long long first = -1, last = -1;
        if (std::swscanf(given.c_str(), L"bytes %lld-%lld", &first, &last) != 2 || first != range.begin ||
            last != range.end - 1) {
            Log(L"reply out of turn: %ls for bytes %lld-%lld", given.c_str(), static_cast<long long>(range.begin),
                static_cast<long long>(range.end - 1));
            Failed(webseed_errc::reply_out_of_turn);
            return false;
        }
    }
    return true;
}

void CHttpConnect::OnData(const uint8_t* bytes, int count) {
    std::string_view in(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    std::string carry;  // what followed a head in the same bytes
    while (!in.empty()) {
        // Bytes with no block asked for are not kept.
        if (m_vBlocks.empty()) return;
        block& b = m_vBlocks.front();
        const file_range& range = b.ranges[b.answered];
        const int64_t want = range.end - range.begin;
        if (m_bHeaderPending) {
            // A head that begins these bytes is read where it lies; only one
            // split across receives is gathered first.
            const bool gathered = !m_Head.empty();
            if (gathered) {
                m_Head.append(in);
                in = m_Head;
            }
            const int head = m_Reply.Parse(in.data(), static_cast<int>(std::min<size_t>(in.size(), INT32_MAX)));
            if (head_incomplete(head)) {
                // The head may come in pieces; a head without end is refused.
                if (!gathered) m_Head.assign(in);
                if (m_Head.size() <= kMaxHead) return;
                Log(L"协议头没有接收完毕**********************************************");
                Failed(webseed_errc::head_too_long);
                return;
            }
            m_bHeaderPending = false;
            const int status = head > 0 ? m_Reply.GetStatus() : 0;
            if (status != 200 && status != 206) {
                Log(L"Http请求资源失败 StateCode: %d, file: %ls", status, m_pMgr->Data().FirstFilePath().c_str());
                Note(webseed_errc::status_refused);
                Close();
                m_bConnected = false;
                ClearRequest();
                Retire(false);
                return;
            }
            if (!ReplyFits(range)) return;
            if (m_Reply.GetHeader(L"CONNECTION") == L"close") {
                Note(webseed_errc::close_asked);
                Close();
                ClearRequest();
                m_bConnected = false;
                Log(L"\r\n************************************************");
                Log(L"%ls", to_wide(m_Reply.raw()).c_str());
                Log(L"\r\n服务器返回close 命令，需要重新连接");
                CheckStall();
                return;
            }
            in.remove_prefix(std::min(in.size(), static_cast<size_t>(std::max(head, 0))));
            if (gathered) {
                carry.assign(in);
                in = carry;
                m_Head.clear();
            }
            m_lBodyReceived = 0;
            continue;
        }
        const size_t take =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(in.size()), want - m_lBodyReceived));
        b.data.append(in.substr(0, take));
        in.remove_prefix(take);
        m_lBodyReceived += static_cast<int64_t>(take);
        if (take > 0) m_bDataSeen = true;
        if (m_lBodyReceived < want) return;
        // This reply is complete; the next bytes begin the next one.
        m_strCurrentFile = range.path;
        ++b.answered;
        m_Reply.Reset();
        m_bHeaderPending = true;
        m_lBodyReceived = 0;
        if (b.answered < b.ranges.size()) continue;
        if (!WriteBlock()) return;
    }
}

bool CHttpConnect::WriteBlock() {
    webseed_data& data = m_pMgr->Data();
    // The wrapper owns the block from here on, whatever the result: it
    // hands a block whose write failed back itself, and a failed piece check
    // makes the whole piece requestable again.
    const block b = std::move(m_vBlocks.front());
    m_vBlocks.pop_front();
    // In by its deadline: the next block's time starts now.
    m_nMisses = 0;
    if (!m_vBlocks.empty()) m_tFrontDeadline = Now() + BlockDeadline(m_vBlocks.front().length);
    const piece_index piece = b.piece;
    const int32_t code = data.BlockCameIn(piece, reinterpret_cast<const uint8_t*>(b.data.data()), b.begin, b.length);
    // Web-seed blocks count in who sent what of a piece, so a failed check
    // is not pinned on the peers that sent the rest.
    if (CDownloadMgr* dm = m_pTask->DownloadMgr())
        dm->NoteBlock(piece, b.begin, reinterpret_cast<const uint8_t*>(b.data.data()), b.length, code, peer_key{});
    if (code != 0) {
        Log(L"write data error: %d, index: %d, begin: %d, length: %d, size: %d, File: %ls", code, piece.value(),
            b.begin, b.length, static_cast<int>(b.data.size()), m_strCurrentFile.c_str());
        Failed(webseed_errc::write_failed);
        return false;
    }
    m_pMgr->Meter().UpdateRate(b.length);
    data.PieceStarted(piece);
    data.Downloaded(b.length);
    if (data.HasPiece(piece)) {
        data.PiecePassed(piece);
        if (CConnectMgr* cm = m_pTask->ConnectMgr()) cm->HaveBroadcast(piece);
    }
    RequestMore({});
    return true;
}

int64_t CHttpConnect::BlockDeadline(int32_t length) const {
    return std::max<int64_t>(m_nTimeOut, (int64_t{length} + kMinBlockRate - 1) / kMinBlockRate);
}

void CHttpConnect::ClearRequest() {
    const bool returned = !m_vBlocks.empty();
    std::vector<piece_index> pieces;
    for (const block& b : m_vBlocks) {
        Log(L"ClearRequest, index: %d, begin: %d, length: %d", b.piece.value(), b.begin, b.length);
        m_pMgr->Data().RequestLost(b.piece, b.begin, b.length);
        if (std::find(pieces.begin(), pieces.end(), b.piece) == pieces.end()) pieces.push_back(b.piece);
    }
    // The peers hear of the blocks first: a seed that lost them may be slow.
    if (!pieces.empty())
        if (CDownloadMgr* dm = m_pTask->DownloadMgr()) dm->BlocksReturned(pieces);
    m_vBlocks.clear();
    m_Out.clear();
    m_Head.clear();
    m_bHeaderPending = false;
    m_lBodyReceived = 0;
    if (returned) m_pMgr->BlocksReturned(this);
}

void CHttpConnect::OnClose(int code) {
    m_bConnected = false;
    m_bConnecting = false;
    Log(L"OnClose, ErrorCode: %d", code);
    m_bClosed = true;
    m_tClose = Now();
    mini_lock lock(m_pTask->TaskDataLock());
    ClearRequest();
}

void CHttpConnect::OnSend(int code) {
    if (code == 0) return;
    Note(webseed_errc::send_error);
    Close();
    m_bConnected = false;
    Log(L"发送数据失败，断开连接<");
    m_bClosed = true;
    m_tClose = Now();
    mini_lock lock(m_pTask->TaskDataLock());
    ClearRequest();
}

void CHttpConnect::Stop() {
    Note(webseed_errc::stopped);
    m_bStopped = true;
    Close();
    m_bConnected = false;
    mini_lock lock(m_pTask->TaskDataLock());
    ClearRequest();
}

void CHttpConnect::CheckStall() {
    if (m_bStopped || m_bConnecting) return;
    const int64_t now = Now();
    m_tTmpTime = now;
    const int64_t n = now - m_tLastRcv;
    // A seed that never answers, or trickles, holds its blocks no longer
    // than their deadline.
    if (m_bConnected && !m_vBlocks.empty() && now > m_tFrontDeadline) {
        const block& b = m_vBlocks.front();
        ++m_nMisses;
        Log(L"block index: %d, begin: %d, length: %d missed its deadline, handed back, misses: %d", b.piece.value(),
            b.begin, b.length, m_nMisses);
        Note(webseed_errc::deadline_missed);
        Close();
        m_bConnected = false;
        {
            mini_lock lock(m_pTask->TaskDataLock());
            ClearRequest();
        }
        m_bClosed = true;
        m_tClose = now;
        m_tRetryAt = now + std::min<int64_t>(int64_t{120} << std::min(m_nMisses - 1, 5), kMaxBackoff);
        return;
    }
    if (m_tLastRcv > 0 && n < m_nTimeOut) return;
    if (now < m_tRetryAt) return;  // backing off after a missed deadline
    if (m_tLastRcv > 0 && n > 70) {
        Log(L"m_tTmpTime = %d, m_tLastRcv = %d, n = %d, time: %d", static_cast<int>(m_tTmpTime),
            static_cast<int>(m_tLastRcv), static_cast<int>(n), static_cast<int>(now));
        Log(L"ReConnect, 重新连接, rcvlen:%lld, datalen:%lld, m_tLastRcv=%d, n = %d",
            static_cast<long long>(m_lBodyReceived), static_cast<long long>(m_Reply.GetContentLength()),
            static_cast<int>(m_tLastRcv), static_cast<int>(n));
        Note(webseed_errc::stalled);
        ReConnect();
        return;
    }
    if (m_bClosed && now - m_tClose > 120) {
        Log(L"reconnect server....");
        Note(webseed_errc::retry);
        ReConnect();
    }
}

void CHttpConnect::ReConnect() {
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
        Note(webseed_errc::connect_not_started);
        Close();
        m_bConnected = false;
        m_bConnecting = false;
    }
}

// ---- CHttpConnectMgr ----

CHttpConnectMgr::CHttpConnectMgr(IPeerTask* task, webseed_data* data, int32_t max_count, int32_t time_out)
    : m_pTask(task), m_pData(data), m_pLog(data->TaskLog()), m_nTimeOut(time_out), m_nMaxCount(max_count) {
    int32_t period = 20;
    if (CConfigIni* c = task->Config()) {
        mini_lock lock(c->Lock());
        period = c->m_nMaxRatePeriod;
    }
    m_pMeasure = std::make_unique<CMeasure>(period, 1, data->Clock());
    if (m_pLog) m_pLog->Write(L"m_nTimeOut = %d", m_nTimeOut);
}

CHttpConnectMgr::~CHttpConnectMgr() {
    m_bStopping = true;
    for (auto& c : m_connections) c->Stop();
}

bool CHttpConnectMgr::AddServerUrl(const std::wstring& given) {
    const std::wstring url = normalize_seed_url(given);
    if (m_pLog) m_pLog->Write(L"add server url...");
    mini_url u;
    if (!u.Parse(url)) {
        if (m_pLog) m_pLog->Write(L"CrackUrl Error: %ls", url.c_str());
        Note(webseed_errc::bad_url);
        return false;
    }
    if (u.scheme_index != mini_url::kHttp) {
        std::wstring scheme = L"HTTP";
        if (CConfigIni* c = m_pTask->Config()) scheme = c->m_strScheme;
        if (first_four_upper(url) != scheme) {
            if (m_pLog) m_pLog->Write(L"GetScheme Error: %ls != %ls", scheme.c_str(), url.substr(0, 4).c_str());
            Note(webseed_errc::bad_scheme);
            return false;
        }
    }
    std::wstring host = u.GetHost();
    upper_wide(host);
    if (std::find(m_vHosts.begin(), m_vHosts.end(), host) != m_vHosts.end()) return true;
    if (host.size() < 4) {
        Note(webseed_errc::bad_url);
        return false;
    }
    if (m_vHosts.size() >= kMaxHosts) {
        if (m_pLog) m_pLog->Write(L"too many web seeds, %ls not added", url.c_str());
        Note(webseed_errc::too_many_seeds);
        return false;
    }
    m_vHosts.push_back(host);
    return StartHttpConnection(url);
}

bool CHttpConnectMgr::StartHttpConnection(const std::wstring& url) {
    m_bOn = true;
    if (m_pData->AmountLeft() == 0) {
        if (m_pLog) m_pLog->Write(L"task is completed<<");
        return true;
    }
    for (int32_t i = 0; i < m_nMaxCount; ++i) {
        auto c = std::make_unique<CHttpConnect>(m_pTask, this, static_cast<int32_t>(m_connections.size()) + 1);
        if (!c->PraseURL(url)) {
            if (m_pLog) m_pLog->Write(L"StartHttpConnection, PraseURL Error: %ls", url.c_str());
            Note(webseed_errc::bad_url);
            return false;
        }
        if (!c->StartConnect()) {
            c->Close();
            if (m_pLog) m_pLog->Write(L"Connection Http is failed: %ls:%d<", c->m_strHost.c_str(), c->m_uPort);
            Note(webseed_errc::connect_not_started);
            return false;
        }
        m_connections.push_back(std::move(c));
    }
    if (m_pLog) m_pLog->Write(L"downloading...");
    return true;
}

void CHttpConnectMgr::Retire(CHttpConnect* c, bool connect_errors) {
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [c](const auto& p) { return p.get() == c; });
    if (it == m_connections.end()) return;
    (connect_errors ? m_vConnectErrors : m_vFailedReplies).push_back(std::move(*it));
    m_connections.erase(it);
}

void CHttpConnectMgr::Note(webseed_errc why) {
    m_eLast = why;
    ++m_noteCounts[why];
}

int CHttpConnectMgr::NoteCount(webseed_errc why) const {
    const auto it = m_noteCounts.find(why);
    return it == m_noteCounts.end() ? 0 : it->second;
}

void CHttpConnectMgr::BlocksReturned(CHttpConnect* from) {
    if (m_bStopping) return;
    for (auto& c : m_connections)
        if (c.get() != from && c->CanTakeMore()) c->RequestMore({});
}

void CHttpConnectMgr::CheckConnections() {
    for (size_t i = m_connections.size(); i-- > 0;)
        if (i < m_connections.size()) m_connections[i]->CheckStall();
}

void CHttpConnectMgr::LimitRate() {
    int32_t max = 0;
    if (CConfigIni* c = m_pTask->Config()) {
        mini_lock lock(c->Lock());
        max = c->m_nMaxDownloadRate;
    }
    if (max <= 0 || !m_pData->Count(transfer::down, 0)) return;
    const int32_t rate = truncate_to_i32(*m_pData->Rate(transfer::down));
    if (rate > max && m_pData->TimeUntilRate(transfer::down, static_cast<float>(max)) > 0) {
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

void CHttpConnectMgr::HttpStart() {
    m_bOn = true;
    for (auto& c : m_connections) c->m_bStopped = false;
}

void CHttpConnectMgr::HttpStop() {
    m_bOn = false;
    m_bStopping = true;
    for (auto& c : m_connections) c->Stop();
    m_bStopping = false;
}
