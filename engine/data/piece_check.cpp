/*
 * Hashes every piece of a torrent from its files on disk and returns one 0/1 flag per piece. The
 * checker maps the torrent's byte space onto the non-empty files as sorted spans. Worker threads
 * claim runs of pieces from a shared atomic counter, read each piece across file boundaries with
 * pread, and write that piece's flag. Fetch_add gives each run to a single worker, so no flag is
 * written twice. Both check_pieces overloads size a thread pool, run the workers, join them and
 * then move the flags out.
 */
#include "engine/data/piece_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine/data/decode_file.h"
#include "foundation/sha1.h"
#include "platform/fs/fs.h"

using kavo::platform::fs_name;
using kavo::platform::unique_fd;

namespace {

struct file_span {
    int64_t begin, end;  // in the torrent's byte space
    std::string name;    // file-system name
};

// Pieces are handed out in small runs, so each thread reads mostly forward
// and the kernel's read-ahead keeps up.
constexpr int32_t kPiecesPerRun = 8;

class checker {
public:
    // Names are built only for non-empty files and in torrent order, which is the order init
    // consumes them in.
    checker(const CDecodeFile& t, std::wstring_view folder) : t_(t) {
        std::vector<std::string> names;
        for (const CFileInfo& f : t.Files())
            if (f.length > 0) names.push_back(fs_name(std::wstring(folder) + f.path));
        init(names);
    }
    checker(const CDecodeFile& t, const std::vector<std::string>& names) : t_(t) { init(names); }

    void init(const std::vector<std::string>& names) {
        int64_t pos = 0;
        size_t k = 0;
        for (const CFileInfo& f : t_.Files()) {
            // Zero-length files get no span but still take part in the position sum. For files of
            // 100, 0 and 50 bytes the spans are [0,100) and [100,150). A missing name leaves an
            // empty name, whose open fails, so every piece touching that file fails.
            if (f.length > 0) spans_.push_back({pos, pos + f.length, k < names.size() ? names[k++] : std::string()});
            pos += f.length;
        }
        // All flags start at 0, so a piece that is never reached or never read counts as failed.
        result_.assign(static_cast<size_t>(t_.GetPieceCount()), 0);
    }

    int32_t checked() const { return checked_.load(); }
    // Runs that are already claimed still finish. The next fetch_add in any worker returns a start
    // at or past the end, so that worker returns.
    void stop() { next_ = t_.GetPieceCount(); }

    void work() {
        std::vector<uint8_t> buf(static_cast<size_t>(t_.GetPieceSize()));
        open_file current;
        while (true) {
            // Next_ may grow past the piece count; the next line catches that. With 20 pieces the
            // runs are 0-7, 8-15 and 16-19, the last one cut short by the min.
            const int32_t first = next_.fetch_add(kPiecesPerRun);
            if (first >= t_.GetPieceCount()) return;
            const int32_t last = std::min(first + kPiecesPerRun, t_.GetPieceCount());
            for (int32_t i = first; i < last; ++i) {
                const int32_t len = t_.GetPieceLength(i);
                // A failed read skips the hash and leaves the flag at 0. The piece still counts
                // toward checked_.
                if (!read_piece(int64_t{i} * t_.GetPieceSize(), buf.data(), len, current)) continue;
                const auto h = sha1_of({buf.data(), static_cast<size_t>(len)});
                result_[static_cast<size_t>(i)] = std::memcmp(h.data(), t_.GetPieceHash(i), 20) == 0;
            }
            // Checked_ grows once per run, so progress moves in steps of up to eight pieces.
            checked_ += last - first;
        }
    }

    std::vector<uint8_t> take() { return std::move(result_); }

private:
    // The file a thread read last stays open for its next piece.
    struct open_file {
        size_t index = SIZE_MAX;
        unique_fd fd;
    };

    bool read_piece(int64_t pos, uint8_t* out, int64_t len, open_file& current) {
        // Returns the first span whose exclusive end lies beyond pos, which is the span holding
        // pos. With spans [0,100) and [100,150), pos 100 lands in the second.
        auto it = std::upper_bound(spans_.begin(), spans_.end(), pos,
                                   [](int64_t p, const file_span& s) { return p < s.end; });
        while (len > 0) {
            if (it == spans_.end()) return false;
            const size_t index = static_cast<size_t>(it - spans_.begin());
            if (current.index != index) {
                current.fd.reset(::open(it->name.c_str(), O_RDONLY | O_CLOEXEC));
                // On a failed open the index drops back to SIZE_MAX, so the next piece tries to
                // open the file again.
                current.index = current.fd ? index : SIZE_MAX;
                if (!current.fd) return false;
                ::posix_fadvise(current.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            }
            // The read stops at the end of this file; ++it below carries the rest of a piece into
            // the next span.
            const int64_t n = std::min(len, it->end - pos);
            int64_t done = 0;
            while (done < n) {
                const ssize_t r = ::pread(current.fd.get(), out + done, static_cast<size_t>(n - done),
                                          static_cast<off_t>(pos - it->begin + done));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;  // error or short file: never hash unfilled bytes
                done += r;
            }
            out += n;
            pos += n;
            len -= n;
            ++it;
        }
        return true;
    }

    const CDecodeFile& t_;
    std::vector<file_span> spans_;
    std::vector<uint8_t> result_;
    std::atomic<int32_t> next_{0};
    std::atomic<int32_t> checked_{0};
};

}  // namespace

std::vector<uint8_t> check_pieces(const CDecodeFile& torrent, std::wstring_view folder, unsigned threads) {
    checker c(torrent, folder);
    // hardware_concurrency may return 0, hence the clamp into 1..8.
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const auto runs = static_cast<unsigned>((torrent.GetPieceCount() + kPiecesPerRun - 1) / kPiecesPerRun);
    // More threads than runs would find nothing to claim. At least one thread runs even when there
    // are no pieces.
    threads = std::max(1u, std::min(threads, runs));
    std::vector<std::jthread> pool;
    // The calling thread works too, so only threads-1 are started.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&c] { c.work(); });
    c.work();
    // The join must finish before take moves the flags out.
    pool.clear();  // joins
    return c.take();
}

std::vector<uint8_t> check_pieces(const CDecodeFile& torrent, const std::vector<std::string>& names, unsigned threads,
                                  const std::function<bool(int32_t checked)>& progress) {
    checker c(torrent, names);
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const auto runs = static_cast<unsigned>((torrent.GetPieceCount() + kPiecesPerRun - 1) / kPiecesPerRun);
    threads = std::max(1u, std::min(threads, runs));
    // Each worker counts down when it finishes; the report loop below ends at zero.
    std::atomic<unsigned> running{threads};
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&c, &running] {
            c.work();
            --running;
        });
    // This thread only reports, so progress rises steadily and its receiver
    // needs no locking against the workers.
    while (running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A false answer may arrive on several ticks; stop only pushes next_ past the end again.
        if (progress && !progress(c.checked())) c.stop();
    }
    pool.clear();
    // This call runs after the join, so it reports the final count.
    if (progress) progress(c.checked());
    return c.take();
}
