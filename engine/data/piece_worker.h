#pragma once
// Hashes completed pieces and writes the good ones to disk on a thread of
// its own, so the thread that takes blocks off the network never waits for
// SHA-1 or the disk (the sender's window stalls meanwhile). Pieces are
// handled in the order they were submitted, and their results are taken in
// that order on the owner's thread.
//
// The worker touches nothing but the jobs it owns and the writer it was
// given; the owner applies each result to its tables itself.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class piece_worker {
public:
    enum outcome : int32_t {
        kPassed = 0,
        kBadData = 1,     // the bytes do not hash to the piece's digest
        kWriteFailed = 2  // they do, but the writer did not store them all
    };

    struct job {
        int32_t piece = -1;
        int64_t position = 0;  // of the piece's first byte, for the writer
        std::array<uint8_t, 20> digest{};
        std::vector<uint8_t> bytes;  // the whole piece
        bool write = false;          // store the bytes when they pass
    };

    struct result {
        int32_t piece = -1;
        outcome what = kPassed;
        bool written = false;        // the job asked for a write
        std::vector<uint8_t> bytes;  // the job's bytes, given back (blame, reuse)
    };

    // Stores `length` bytes at `position`; true only when all were stored.
    // Runs on the worker thread.
    using writer = std::function<bool(const uint8_t* data, int64_t position, int64_t length)>;

    // `ready` is called on the worker thread when a result is waiting and
    // none was before (so one wake-up per batch); it must not call back.
    piece_worker(writer write, std::function<void()> ready);
    // Handles every job still queued, then joins: no write happens after
    // it returns. Results not taken are dropped.
    ~piece_worker();
    piece_worker(const piece_worker&) = delete;
    piece_worker& operator=(const piece_worker&) = delete;

    void Submit(job j);
    // Moves the results waiting, oldest first, to the end of `out`.
    void Take(std::vector<result>& out);
    // Waits until every job submitted so far has its result waiting.
    void Finish();
    // Bytes of the jobs submitted whose results were not taken yet.
    int64_t PendingBytes() const;

private:
    void Run();

    writer m_write;
    std::function<void()> m_ready;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;  // the worker: a job or the stop came
    std::condition_variable m_done;  // Finish: the queue ran dry
    std::deque<job> m_jobs;
    std::vector<result> m_results;
    int64_t m_pendingBytes = 0;
    bool m_busy = false;  // a job is out of the queue, its result not in yet
    bool m_stop = false;
    std::thread m_thread;
};
