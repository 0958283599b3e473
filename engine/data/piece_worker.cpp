/*
 * Hashes and writes submitted pieces on one worker thread. Submit queues a job and adds its byte
 * count under the lock. Run hashes each job with the lock released, writes it only when the digest
 * matches and the job asks for a write, then queues the result. Take hands results back and
 * subtracts their bytes, so PendingBytes covers a job from Submit until its result is taken.
 */
#include "engine/data/piece_worker.h"

#include <cstring>
#include <utility>

#include "foundation/sha1.h"

piece_worker::piece_worker(writer write, std::function<void()> ready)
    : m_write(std::move(write)), m_ready(std::move(ready)), m_thread([this] { Run(); }) {}

piece_worker::~piece_worker() {
    {
        std::lock_guard lock(m_lock);
        // Set under the lock so the worker cannot test its wait predicate and then sleep past the
        // stop.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void piece_worker::Submit(job j) {
    {
        std::lock_guard lock(m_lock);
        m_pendingBytes += static_cast<int64_t>(j.bytes.size());
        m_jobs.push_back(std::move(j));
    }
    m_wake.notify_one();
}

void piece_worker::Take(std::vector<result>& out) {
    std::lock_guard lock(m_lock);
    for (result& r : m_results) {
        m_pendingBytes -= static_cast<int64_t>(r.bytes.size());
        out.push_back(std::move(r));
    }
    m_results.clear();
}

void piece_worker::Finish() {
    std::unique_lock lock(m_lock);
    // An empty queue alone is not enough: a popped job has left the queue but keeps m_busy set
    // until its result is queued.
    m_done.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

int64_t piece_worker::PendingBytes() const {
    std::lock_guard lock(m_lock);
    return m_pendingBytes;
}

void piece_worker::Run() {
    std::unique_lock lock(m_lock);
    for (;;) {
        // Stopping still empties the queue: a piece that came in whole is
        // not lost to a close.
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) return;
        job j = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();

        result r;
        r.piece = j.piece;
        r.written = j.write;
        const auto digest = sha1_of({j.bytes.data(), j.bytes.size()});
        if (std::memcmp(digest.data(), j.digest.data(), digest.size()) != 0)
            r.what = kBadData;
        else if (j.write && !m_write(j.bytes.data(), j.position, static_cast<int64_t>(j.bytes.size())))
            r.what = kWriteFailed;
        r.bytes = std::move(j.bytes);

        lock.lock();
        const bool first = m_results.empty();
        m_results.push_back(std::move(r));
        m_busy = false;
        if (m_jobs.empty()) m_done.notify_all();
        // Only the result that makes the list non-empty calls ready; later ones join that batch
        // until Take empties it.
        if (first && m_ready) {
            // Outside the lock: the owner may take at once.
            lock.unlock();
            m_ready();
            lock.lock();
        }
    }
}
