#pragma once
// Decides every 10 seconds which peers this task uploads to: the fastest
// recent senders first, then interested peers in list order; the list
// rotates every 30 seconds so every interested peer gets its turn.
#include <cstdint>
#include <vector>

class CConnection;
class IPeerTask;
class mini_log;
namespace kavo {
class clock;
}

class CChoker {
public:
    CChoker(IPeerTask* task, kavo::clock& clock, mini_log* log, int32_t max_uploads);
    virtual ~CChoker() = default;

    void Add(CConnection* c);
    void Connection_Lost(CConnection* c);
    // Task thread, once a second; acts every 10 seconds.
    void Step();
    void Rechoke();

    const std::vector<CConnection*>& List() const { return m_vConnections; }

private:
    void Rotate();

    IPeerTask* m_pTask;
    kavo::clock& m_clock;
    mini_log* m_pLog;
    int32_t m_nMaxUploads;
    int32_t m_nPasses = 0;
    int64_t m_tLastChoke;
    std::vector<CConnection*> m_vConnections;
};
