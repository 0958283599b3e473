#pragma once
// What the engine needs of the transport library: start and stop it, read
// the NAT record, make and drop its per-task threads, and the accept and
// address calls of the NAT bridge. The bridge talks to the transport only
// through this, so tests can put in a fake.
#include <chrono>
#include <cstdint>
#include <string>

// How the transport's first bind round ended.
enum class transport_bind {
    pending,      // not ended within the wait
    bound,        // it holds a port
    ports_taken,  // every port of its sequence is in use (another program's, maybe another user's)
    failed,       // no socket, or an address not this machine's
};

class nat_transport {
public:
    virtual ~nat_transport() = default;
    // Starts the transport bound to (bind_ip, local_port), logged into the
    // rendezvous server; false when it cannot run.
    virtual bool Start(const std::string& server, uint16_t server_port, const std::string& bind_ip, uint16_t local_port,
                       const uint8_t peer_id[20]) = 0;
    virtual void Stop() = 0;
    // After a Start that succeeded: waits at most `limit` for the first bind
    // round to end and says how it did. The transport keeps trying after a
    // failed round, so a port that frees later is still taken up.
    virtual transport_bind AwaitBind(std::chrono::milliseconds limit) {
        (void)limit;
        return transport_bind::bound;
    }
    // Copies the 43-byte NAT record; false when the transport has none.
    virtual bool GetNatInfo(void* out43) = 0;
    virtual bool CreateTaskThread(uint32_t task_id) = 0;
    virtual void DeleteTaskThread(uint32_t task_id) = 0;
};

class peer_transport;

// The transport in use; never null: the transport library unless a test
// put in its own.
nat_transport& current_transport();
// The connection calls of the transport library for the peer side.
peer_transport& library_peer_transport();
// Tests replace it; null restores the default.
void set_transport(nat_transport* transport);
