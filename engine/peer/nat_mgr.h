#pragma once
// The NAT bridge: starts the transport once per process and hands out the
// transport's per-task threads, one per torrent however many engine tasks
// serve it, so two tasks of one torrent never delete each other's
// connections.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/peer/handshake_socket.h"

class mini_log;
class peer_transport;

// Where the bridge hands the connections peers open (the engine context):
// the handshake reader's host, its log and the parking place.
class incoming_target : public handshake_host {
public:
    virtual mini_log* Log() = 0;
    virtual void AddIncomingSocket(socket_ptr<CHandShakeSocket> connection) = 0;
};

class CNatMgr {
public:
    // Reads BindIP from "config/Harnfold.ini" beside the program (the first
    // adapter's address when it has fewer than 6 characters), settles the
    // peer id and starts the transport. False when it cannot run, or when its
    // first bind round found no port it could hold (all taken, or the
    // address not this machine's); it keeps trying after that.
    static bool InitNat(const std::string& server, int32_t server_port, int32_t local_port);
    static void UnInitNat();
    // How the started bridge stands now, for a later start request: true
    // while its transport holds a port (or has not ended its first bind
    // round); false when the transport could not run, or its last bind
    // round found no port. A port that frees later is taken up by the
    // transport, and then this turns true.
    static bool Ready();

    // The transport thread of the task id: created on the first call,
    // counted on the later ones. False when the transport could not make it.
    static bool AcquireTaskThread(uint32_t task_id);
    // Deleted when the last holder lets go.
    static void ReleaseTaskThread(uint32_t task_id);
    static int TaskThreadRefs(uint32_t task_id);

    // The transport's accept callback: a connection opened by a peer gets a
    // handshake reader, parked with the context until it names a task.
    static void OnAccept(void* connection, const char* remote_id, int32_t code);
    // The same over the given transport. A connection that failed (any
    // code but 0), or that no context is there to take, is closed and
    // deleted: the transport keeps it until then.
    static void OnAccept(void* connection, const char* remote_id, int32_t code, peer_transport& transport);
};

// Texts of the transport's error and event codes, in the ANSI code page.
std::string NatErrorText(int32_t code);
