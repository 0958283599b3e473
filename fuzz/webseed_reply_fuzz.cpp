// What a web seed sends back is remote input: any bytes, cut into receives
// anywhere, with closes, stalls and reconnects between them. One connection
// with blocks asked for reads them over a three-file torrent whose blocks
// may span two files; the storage beneath it is in memory and every write
// is watched. Checks after each event:
//  - the storage wrapper's counts follow the connection's list exactly, so
//    no block is handed back twice, or both stored and handed back;
//  - a write lands only inside a block the connection had asked for, and a
//    block is stored at most once;
//  - a stored block's bytes are the body of a reply whose head fits the
//    range asked (206, or 200 for a range from the file's start, a
//    Content-Range and Content-Length that agree with the range);
//  - the buffered head and block bytes stay within their caps;
// and at the end, with the connection closed, that no block is left
// assigned to it.
//
// Input: flags (bits 0-1 the closing event, 2 reconnect after a close, 3 a
// mid-stream event, 4-5 its kind), four cut sizes, the receive after which
// the mid-stream event happens, then the server's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/data/decode_file.h"
#include "engine/data/piece_picker.h"
#include "engine/data/random.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/tests/support/fake_data_mgr.h"
#include "engine/data/tests/support/torrent_builder.h"
#include "engine/peer/http_connect.h"
#include "engine/peer/peer_task_iface.h"
#include "foundation/mini_httpres.h"
#include "foundation/mini_mutex.h"
#include "foundation/text.h"

namespace {

// Says which check failed, for the crash report.
void check(bool ok, unsigned line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "webseed_reply: check failed at line %u\n", line);
    std::abort();
}

constexpr int32_t kPieceLength = 1024;
constexpr int32_t kBlock = 256;
// The cap on a reply head gathered across receives.
constexpr size_t kMaxHead = 64 * 1024;

// File a ends inside piece 0's second block, b/c inside piece 2's third:
// those blocks take two ranged requests.
const std::string& torrent_bytes() {
    static const std::string t = storage_fixture::make_torrent(
        {{"a", std::string(300, 'A')}, {"b/c", std::string(2500, 'A')}, {"d", std::string(3200, 'A')}}, kPieceLength);
    return t;
}

// The files in memory (zeros where nothing was written); every write is
// kept for the checks.
class memory_io : public storage_io {
public:
    struct write {
        std::string name;
        int64_t offset;
        std::string bytes;
    };
    int Open(const std::string& name, int, mode_t) override {
        // A real descriptor, since the storage closes what it opens.
        static const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) names[fd] = name;
        return fd;
    }
    int OpenData(const std::string& folder, const std::string& relative, int64_t) override {
        return Open(folder + relative, O_RDWR, 0);
    }
    ssize_t PRead(int fd, void* buffer, size_t length, int64_t position) override {
        const std::string& f = files[names.at(fd)];
        std::memset(buffer, 0, length);
        if (position < static_cast<int64_t>(f.size()))
            f.copy(static_cast<char*>(buffer), length, static_cast<size_t>(position));
        return static_cast<ssize_t>(length);
    }
    ssize_t PWrite(int fd, const void* data, size_t length, int64_t position) override {
        std::string& f = files[names.at(fd)];
        const size_t end = static_cast<size_t>(position) + length;
        if (f.size() < end) f.resize(end);
        f.replace(static_cast<size_t>(position), length, static_cast<const char*>(data), length);
        writes.push_back({names.at(fd), position, std::string(static_cast<const char*>(data), length)});
        return static_cast<ssize_t>(length);
    }
    int DataSync(int) override { return 0; }

    std::map<int, std::string> names;
    std::map<std::string, std::string> files;
    std::vector<write> writes;
};

class fuzz_task : public IPeerTask {
public:
    fuzz_task() {
        check(torrent.OpenBuffer(torrent_bytes()));
        root.torrent = &torrent;
        // Never a folder: nothing is made on disk.
        root.download_dir = L"/dev/null/kavo-fuzz/";
        storage = std::make_unique<CStorage>(&root, io);
        root.storage = storage.get();
        check(storage->AllocDiskSpace(torrent.Files(), root.download_dir, false));
        wrapper = std::make_unique<CStorageWrapper>(&root);
        root.wrapper = wrapper.get();
        check(wrapper->CheckFiles(storage.get(), torrent, kBlock));
        picker = std::make_unique<CPiecePicker>(root.settings, nullptr, PieceCount(), random);
        root.picker = picker.get();
    }
    ~fuzz_task() override {
        root.wrapper = nullptr;
        wrapper.reset();
        root.storage = nullptr;
        storage.reset();
    }

    CConfigIni* Config() override { return nullptr; }
    CConnectMgr* ConnectMgr() override { return nullptr; }
    CEncrypterMgr* EncrypterMgr() override { return nullptr; }
    CDownloadMgr* DownloadMgr() override { return nullptr; }
    CUploadMgr* UploadMgr() override { return nullptr; }
    CChoker* Choker() override { return nullptr; }
    CTrackerMgr* TrackerMgr() override { return nullptr; }
    CHttpConnectMgr* HttpConnectMgr() override { return nullptr; }
    wire_listener* Messages() override { return nullptr; }
    link_listener* Links() override { return nullptr; }
    peer_transport& Transport() override { std::abort(); }
    random_source& Random() override { return random; }
    mini_mutex& TaskDataLock() override { return lock; }
    mini_select_loop* SelectLoop() override { return nullptr; }
    std::array<uint8_t, 20> InfoHash() override { return {}; }
    std::vector<std::wstring> AnnounceList() override { return {}; }
    int32_t PieceCount() override { return torrent.GetPieceCount(); }
    int32_t PieceLength() override { return torrent.GetPieceSize(); }
    void PostTrackerPeers() override {}

    memory_io io;
    fake_data_mgr root;
    CDecodeFile torrent;
    seeded_random random{7};
    mini_mutex lock;
    std::unique_ptr<CStorage> storage;
    std::unique_ptr<CStorageWrapper> wrapper;
    std::unique_ptr<CPiecePicker> picker;
};

using block_key = std::pair<int32_t, int32_t>;  // piece, begin

// The connection with its socket calls answered here: receives hand over
// the bytes the harness queued, sends count the requests, connects succeed
// without a network.
class fuzz_connect : public CHttpConnect {
public:
    using CHttpConnect::CHttpConnect;

    int Recv(void* buffer, int length, int) override {
        if (queued.empty()) return 0;  // the server closed
        const size_t n = std::min(queued.size(), static_cast<size_t>(length));
        std::memcpy(buffer, queued.data(), n);
        stream.append(queued.substr(0, n));
        queued.remove_prefix(n);
        return static_cast<int>(n);
    }
    int Send(const void* data, int length, int) override {
        // Each request is one "video" frame.
        std::string_view out(static_cast<const char*>(data), static_cast<size_t>(length));
        size_t requests = 0;
        while (!out.empty()) {
            check(out.size() >= kVideoFrameHead && out.starts_with("video"));
            const auto* p = reinterpret_cast<const uint8_t*>(out.data()) + 5;
            const size_t n = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
            check(out.size() >= kVideoFrameHead + n);
            out.remove_prefix(kVideoFrameHead + n);
            ++requests;
        }
        // The blocks just taken are the list's tail; their ranges are the
        // requests, in order.
        size_t ranges = 0, k = m_vBlocks.size();
        while (ranges < requests) {
            check(k > 0);
            ranges += m_vBlocks[--k].ranges.size();
        }
        check(ranges == requests);
        for (; k < m_vBlocks.size(); ++k) taken.emplace_back(m_vBlocks[k].piece.value(), m_vBlocks[k].begin);
        return length;
    }
    bool Connect(std::string_view, int) override { return true; }

    std::string_view queued;
    std::string stream;  // bytes received since the last connect
    std::vector<block_key> taken;
};

int32_t piece_size(fuzz_task& t, int32_t piece) { return t.wrapper->PieceSize(piece_index{piece}); }
int32_t block_length(fuzz_task& t, block_key b) { return std::min(kBlock, piece_size(t, b.first) - b.second); }
int32_t blocks_in(fuzz_task& t, int32_t piece) { return (piece_size(t, piece) + kBlock - 1) / kBlock; }

// Does reply head `r` describe exactly `range` of a file?
bool head_fits(const mini_httpres& r, const file_range& range) {
    const int64_t want = range.end - range.begin;
    const int status = r.GetStatus();
    // A 200 carries the whole file: only a range from its start is its body.
    if (status != 206 && !(status == 200 && range.begin == 0)) return false;
    if (r.HasHeader(L"CONTENT-LENGTH") && r.GetContentLength() != want) return false;
    // A body in a transfer coding is not the range's bytes as they are.
    if (r.HasHeader(L"TRANSFER-ENCODING")) {
        std::wstring coding = r.GetHeader(L"TRANSFER-ENCODING");
        upper_wide(coding);
        if (coding != L"IDENTITY") return false;
    }
    if (r.HasHeader(L"CONTENT-RANGE")) {
        long long first = -1, last = -1;
        if (std::swscanf(r.GetHeader(L"CONTENT-RANGE").c_str(), L"bytes %lld-%lld", &first, &last) != 2 ||
            first != range.begin || last != range.end - 1)
            return false;
    }
    return true;
}

// Is `body` in `stream` right after a reply head that fits `range`?
bool answered_by_fitting_reply(const std::string& stream, const file_range& range, std::string_view body) {
    mini_httpres r;
    for (size_t q = 0; q < stream.size(); ++q) {
        const char c = stream[q];
        if (c != 'H' && c != 'Q' && c != 'v') continue;
        const int head = r.Parse(std::string_view(stream).substr(q));
        if (head <= 0 || stream.size() - q - static_cast<size_t>(head) < body.size()) continue;
        if (stream.compare(q + static_cast<size_t>(head), body.size(), body) == 0 && head_fits(r, range)) return true;
    }
    return false;
}

class harness {
public:
    harness(fuzz_task& t, fuzz_connect& c) : t_(t), c_(c) {
        for (const file_range& f : t.storage->FileTable()) file_begin_[wide_to_utf8(f.path)] = f.begin;
    }

    // Runs one event on the connection and checks what it did.
    template <class F>
    void Step(F event, bool connect = false) {
        const std::vector<block_key> before = list();
        const int32_t blocks_before = t_.wrapper->BlocksNotRequested();
        const int64_t bytes_before = t_.wrapper->BytesNotRequested();
        c_.taken.clear();
        t_.io.writes.clear();
        if (connect) c_.stream.clear();
        event();
        CheckCaps();
        // Most receives only add to a body: nothing taken, stored or given back.
        if (c_.taken.empty() && t_.io.writes.empty() && t_.wrapper->BlocksNotRequested() == blocks_before &&
            t_.wrapper->BytesNotRequested() == bytes_before && list() == before)
            return;

        std::map<block_key, int> asked;
        for (const block_key& b : before) ++asked[b];
        for (const block_key& b : c_.taken) {
            check(b.first >= 0 && b.first < t_.PieceCount() && b.second >= 0 && b.second % kBlock == 0 &&
                  b.second < piece_size(t_, b.first));
            ++asked[b];
        }
        // Writes, in order, grouped into the blocks they belong to.
        int32_t returned_blocks = 0;  // by failed piece checks
        int64_t returned_bytes = 0;
        std::map<block_key, std::pair<std::string, int64_t>> filling;  // bytes, count written
        for (const memory_io::write& w : t_.io.writes) {
            const auto f = file_begin_.find(w.name);
            check(f != file_begin_.end());
            const int64_t at = f->second + w.offset;
            const block_key b{static_cast<int32_t>(at / kPieceLength),
                              static_cast<int32_t>(at % kPieceLength / kBlock * kBlock)};
            const int64_t start = int64_t{b.first} * kPieceLength + b.second;
            const int32_t length = block_length(t_, b);
            // Nothing outside a block asked for.
            check(asked[b] > 0 && !w.bytes.empty() && at + static_cast<int64_t>(w.bytes.size()) <= start + length);
            auto& [bytes, count] = filling[b];
            bytes.resize(static_cast<size_t>(length));
            bytes.replace(static_cast<size_t>(at - start), w.bytes.size(), w.bytes);
            count += static_cast<int64_t>(w.bytes.size());
            check(count <= length);
            if (count < length) continue;
            // Stored whole: once, and from a reply that fits each range.
            --asked[b];
            std::set<int32_t>& had = stored_[b.first];
            if (static_cast<int32_t>(had.size()) == blocks_in(t_, b.first)) {
                // The piece was complete and is written again: its check failed.
                returned_blocks += blocks_in(t_, b.first);
                returned_bytes += piece_size(t_, b.first);
                had.clear();
            }
            check(had.insert(b.second).second);
            std::vector<file_range> ranges;
            check(t_.storage->MapRange(start, length, ranges));
            size_t offset = 0;
            for (const file_range& r : ranges) {
                const auto n = static_cast<size_t>(r.end - r.begin);
                check(answered_by_fitting_reply(c_.stream, r, std::string_view(bytes).substr(offset, n)));
                offset += n;
            }
            filling.erase(b);
        }
        check(filling.empty());  // no block written in part
        for (auto& [piece, had] : stored_)
            if (static_cast<int32_t>(had.size()) == blocks_in(t_, piece) && !t_.wrapper->HasPiece(piece_index{piece})) {
                returned_blocks += blocks_in(t_, piece);
                returned_bytes += piece_size(t_, piece);
                had.clear();
            }

        // What left the list unstored went back to the wrapper, once.
        std::map<int32_t, int> outstanding;
        for (const auto& b : c_.m_vBlocks) {
            check(--asked[{b.piece.value(), b.begin}] >= 0);
            ++outstanding[b.piece.value()];
        }
        for (const auto& [b, n] : asked) {
            check(n >= 0);
            returned_blocks += n;
            returned_bytes += int64_t{n} * block_length(t_, b);
        }
        int32_t taken_blocks = 0;
        int64_t taken_bytes = 0;
        for (const block_key& b : c_.taken) {
            ++taken_blocks;
            taken_bytes += block_length(t_, b);
        }
        check(t_.wrapper->BlocksNotRequested() - blocks_before == returned_blocks - taken_blocks);
        check(t_.wrapper->BytesNotRequested() - bytes_before == returned_bytes - taken_bytes);
        for (int32_t p = 0; p < t_.PieceCount(); ++p)
            check(t_.wrapper->HasPiece(piece_index{p}) ? outstanding[p] == 0
                                                       : t_.wrapper->ActiveRequests(p) == outstanding[p]);
    }

private:
    std::vector<block_key> list() const {
        std::vector<block_key> keys;
        for (const auto& b : c_.m_vBlocks) keys.emplace_back(b.piece.value(), b.begin);
        return keys;
    }

    // Caps on what the connection holds.
    void CheckCaps() const {
        check(c_.m_vBlocks.size() <= CHttpConnect::kPipelineDepth);
        check(c_.m_Head.size() <= kMaxHead);
        check(c_.m_Out.empty());
        for (const auto& b : c_.m_vBlocks) {
            check(b.data.size() <= static_cast<size_t>(b.length));
            check(b.answered < b.ranges.size());
        }
        if (!c_.m_vBlocks.empty()) {
            const auto& b = c_.m_vBlocks.front();
            const file_range& r = b.ranges[b.answered];
            check(c_.m_lBodyReceived >= 0 && c_.m_lBodyReceived <= r.end - r.begin);
        }
    }

    fuzz_task& t_;
    fuzz_connect& c_;
    std::map<std::string, int64_t> file_begin_;
    std::map<int32_t, std::set<int32_t>> stored_;  // blocks stored of pieces not yet checked
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kControl = 6;
    if (size < kControl) return 0;
    const uint8_t flags = data[0];
    const uint8_t* cuts = data + 1;
    const size_t event_at = data[5];
    const std::string_view in(reinterpret_cast<const char*>(data) + kControl, size - kControl);

    fuzz_task t;
    CHttpConnectMgr mgr(&t, &t.root, 1, 10);
    fuzz_connect c(&t, &mgr, 1);
    check(c.PraseURL(L"http://192.0.2.1:8080/set"));
    harness h(t, c);
    h.Step([&] { c.OnConnect(0); }, true);
    // The server closes, the socket reports a close, the reply stalls past
    // the limit, the manager stops the connection, or the receive fails.
    const auto disrupt = [&](int kind) {
        h.Step([&] {
            switch (kind) {
                case 0:
                    c.OnReceive(0);
                    break;  // nothing queued: the server closed
                case 1:
                    c.OnClose(0);
                    break;
                case 2:
                    t.root.clock.Advance(std::chrono::seconds(71));
                    c.CheckStall();
                    break;
                case 3:
                    c.Stop();
                    break;
                default:
                    c.OnReceive(1);
                    break;
            }
        });
    };

    int reconnects = 0;
    size_t at = 0;
    for (size_t i = 0; at < in.size(); ++i) {
        if (!c.m_bConnected) {
            // Closed by the reply: come back (a few times) or end here.
            if (!(flags & 4) || ++reconnects > 3) break;
            h.Step([&] { c.OnConnect(0); }, true);
        }
        const size_t cut = cuts[i % 4];
        const size_t n = std::min(in.size() - at, 1 + cut * cut / 16);
        h.Step([&] {
            c.queued = in.substr(at, n);
            c.OnReceive(0);
            c.queued = {};
        });
        at += n;
        if (i == event_at && (flags & 8)) {
            disrupt((flags >> 4 & 3) + 1);
            // The manager lets a stopped connection go on again, never a retired one.
            if (!c.m_bRetired) c.m_bStopped = false;
        }
    }
    disrupt(flags & 3);
    check(c.m_vBlocks.empty());
    for (int32_t p = 0; p < t.PieceCount(); ++p) check(t.wrapper->ActiveRequests(p) == 0);
    return 0;
}
