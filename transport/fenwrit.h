#pragma once
// fenwrit's exported client interface: reliable, ordered byte streams
// between peers over one UDP socket, grouped by task id, plus the
// rendezvous login, NAT-type test and UPnP mapping that go with it.
//
// One engine per process: nat_init creates it, every export works on it.
// Text arguments are NUL-terminated narrow text. Addresses and ports handed
// out through nat_info and nat_get_remote_name are in network byte order;
// ports taken as arguments are in host order.
//
// Caller obligations:
// - nat_init, nat_set_cb, nat_run in this order; nat_create_task_thread for a
//   task id before nat_connect for it and before peers send to it; every task
//   thread created is deleted with nat_del_task_thread before nat_uninit.
// - A connection handle is reported by the connect or accept callback and
//   stays valid until the task thread carries out the delete command that
//   nat_delete queues; after nat_delete returned 0 the handle is not used
//   again. A closed connection (state 2) stays allocated until nat_delete.
// - Callbacks run on the task thread that owns the connection (except event
//   8, which comes on the thread that called nat_close). They may call the
//   connection exports (nat_send, nat_close, nat_delete, getters); they must
//   not block and must not delete their own task thread.
#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define FENWRIT_API __attribute__((visibility("default")))
#else
#define FENWRIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opaque connection handle (the transport's connection object).
typedef struct fenwrit_conn* nat_conn_t;

// ---- nat_info: the 43-byte NAT record --------------------------------------
// Packed, byte by byte. Also the record layout of the rendezvous peer list.
#define NAT_INFO_SIZE 43
#define NAT_INFO_STYLE 0         // 1 byte: NAT style (below)
#define NAT_INFO_LOCAL_IP 1      // 4 bytes, network order: bind address
#define NAT_INFO_LOCAL_PORT 5    // 2 bytes, network order: bound UDP port (0 before the bind)
#define NAT_INFO_PUBLIC_IP 7     // 4 bytes, network order: as the server saw it
#define NAT_INFO_PUBLIC_PORT 11  // 2 bytes, network order: as the server saw it
#define NAT_INFO_PEER_ID 13      // 20 bytes: local peer id given to nat_init
#define NAT_INFO_PEER_ID_LEN 20
#define NAT_INFO_FLAG 34  // peer-list records only: the peer's login flag byte
// Bytes 33-42 are zero in the engine's own record.

// NAT styles (byte 0 of nat_info); nat_style_name gives their names.
#define UNKOWN_NAT 0
#define EXT_NAT 1
#define FULL_CONE_NAT 2
#define SYMMETIC_NAT 3
#define RESTRICTED_CONE_NAT 4
#define PORT_CONE_NAT 5

// ---- result codes and events -----------------------------------------------
#define NAT_CONNECT_OK 0
#define NAT_CONNECT_TIMEOUT 6     // handshake not done within 15 seconds
#define NAT_EVENT_REMOTE_CLOSE 7  // the peer closed the link
#define NAT_EVENT_CLOSE 8         // nat_close was called (on the closing thread)
#define NAT_EVENT_KEEP_TIMEOUT 9  // nothing heard from the peer for the silence limit

// Connection states (nat_get_state).
#define NAT_STATE_CONNECTING 0
#define NAT_STATE_CONNECTED 1
#define STATE_CLOSE 2

// The last socket error nat_send sets when the send buffer is full.
#define NAT_WSAEWOULDBLOCK 10035

// Most payload bytes one nat_data_cb hands over.
#define NAT_MAX_PAYLOAD 512
// Room of a connection's send buffer.
#define NAT_SEND_BUFFER 16384

// ---- callbacks ---------------------------------------------------------------
// The remote id text and the payload pointer are valid only during the call.

// A connection opened by nat_connect finished its handshake (code 0, id from
// the peer's handshake) or did not within 15 seconds (code 6, id as given to
// nat_connect). `user` is the pointer given to nat_connect / nat_set_data.
typedef void (*nat_connect_cb)(nat_conn_t conn, const char* remote_id, int32_t code, void* user);
// A connection opened by a peer finished its handshake here (code 0) or did
// not within 15 seconds (code 6). `user` is always null: attach your own with
// nat_set_data during this call.
typedef void (*nat_accept_cb)(nat_conn_t conn, const char* remote_id, int32_t code, void* user);
// One data packet's payload (1 to 512 bytes), in stream order; `flags` is 0.
typedef void (*nat_data_cb)(nat_conn_t conn, const char* data, int32_t len, int32_t flags, void* user);
// Acknowledgements arrived (repeats too): once per task pass for all of them,
// after what the freed window takes was sent, so room may have been made in
// the send buffer; again in the same pass while the callback keeps filling
// the buffer up and the window has room. Never after a close. `zero` is 0.
typedef void (*nat_sent_cb)(nat_conn_t conn, int32_t zero, void* user);
// Event 7, 8 or 9 (above).
typedef void (*nat_event_cb)(nat_conn_t conn, int32_t event, void* user);
// A peer-list reply: a signed 32-bit little-endian count, then count records
// of NAT_INFO_SIZE bytes. Called on the transport thread.
typedef void (*nat_peer_list_cb)(const char* list);

// ---- engine --------------------------------------------------------------------

// Creates the engine (does not start it). server_host: dotted IPv4, host name
// or URL; bind_addr: dotted IPv4; local_id: 20 bytes. 0; -1 when it cannot be
// created.
FENWRIT_API int32_t nat_init(const char* server_host, uint16_t server_port, const char* bind_addr, uint16_t bind_port,
                             const char* local_id);
// Starts the transport thread. 0; -1 with no engine.
FENWRIT_API int32_t nat_run(void);
// Stops the transport thread, waits for it and deletes the engine. 0.
FENWRIT_API int32_t nat_uninit(void);
// Stores the five connection callbacks (each may be null). 0; -1 with no engine.
FENWRIT_API int32_t nat_set_cb(nat_connect_cb on_connect, nat_accept_cb on_accept, nat_data_cb on_data,
                               nat_sent_cb on_sent, nat_event_cb on_event);
// Stores the peer-list callback. 0; -1 with no engine.
FENWRIT_API int32_t nat_set_peer_cb(nat_peer_list_cb on_peer_list);
// Silence limit of connected links in seconds (default 15). No effect with
// no engine or for a value below 1.
FENWRIT_API void nat_set_conn_timeout(int32_t seconds);
// Zero-fills the 43 bytes at `info` and copies the engine's nat_info.
// 0; -1 with no engine or a null buffer.
FENWRIT_API int32_t nat_get_nat_info(char* info);
// NAT style 0-5; -1 when `any` is 0 or there is no engine.
FENWRIT_API int32_t nat_get_nat_style(int32_t any);
// The UPnP-mapped external UDP port (host order); 0 when none or no engine.
FENWRIT_API uint16_t nat_get_udp_upnp_port(void);
// How the transport's socket bind stands (NAT_BIND_*); NAT_BIND_NONE with no
// engine. The transport goes on trying every second after a failed round, so
// a failure stands only until a port frees.
#define NAT_BIND_NONE 0         // no engine, or the first round has not ended
#define NAT_BIND_OK 1           // bound: nat_info bytes 5-6 hold the port
#define NAT_BIND_PORTS_TAKEN 2  // the last round found all its ports in use
#define NAT_BIND_FAILED 3       // the last round failed otherwise (no socket, address not ours)
#define NAT_BIND_PORTS 20       // ports a round tries: the configured one and those after it
FENWRIT_API int32_t nat_get_bind_state(void);
// Asks the rendezvous server for its peer list; the answer comes through the
// peer-list callback. 0; -1 with no engine or before the transport runs.
FENWRIT_API int32_t nat_get_peer_list(void);
// Zero-fills `size` bytes of `buf`, then copies min(size, 20) bytes of the
// local peer id. 0; -1 when `any` is 0, `buf` is null, size < 0 or no engine.
FENWRIT_API int32_t nat_get_local_id(int32_t any, char* buf, int32_t size);
// Creates the task thread of `task_id`: 1 (also when it exists); 0 with no
// engine.
FENWRIT_API int32_t nat_create_task_thread(int32_t task_id);
// Stops and deletes the task thread: 1; 0 for an unknown task or no engine.
FENWRIT_API int32_t nat_del_task_thread(int32_t task_id);

// ---- connections -----------------------------------------------------------------

// Queues a connect to ip:port (dotted IPv4, host-order port) for task_id.
// True when queued; false for task id 0, a task without a thread, an address
// that does not convert, or no engine. The result arrives through
// nat_connect_cb.
FENWRIT_API bool nat_connect(const char* remote_id, const char* ip, uint16_t port, void* user, int32_t task_id);
// Appends up to `len` bytes to the send buffer: the count taken (1..len);
// 0 with the last socket error NAT_WSAEWOULDBLOCK when the buffer is full;
// -1 for a null handle, a connection not connected, len < 1 or null data.
FENWRIT_API int32_t nat_send(nat_conn_t conn, const char* data, int32_t len, int32_t flags);
// Closes: when not yet closed, state 2, a close packet to the peer, then
// event 8 on this thread. A closed connection is left alone. 0; -1 for null.
FENWRIT_API int32_t nat_close(nat_conn_t conn);
// Does nothing; 1.
FENWRIT_API int32_t nat_abort(nat_conn_t conn);
// Queues the release of the connection on its task thread: 0 when queued;
// 1 when its task has no thread any more; -1 for null or no engine.
FENWRIT_API int32_t nat_delete(nat_conn_t conn);
// Zero-fills `size` bytes, copies min(size, 20) bytes of the remote peer id.
// 0; -1 for a null handle or buffer.
FENWRIT_API int32_t nat_get_remote_id(nat_conn_t conn, char* buf, int32_t size);
// The peer's IPv4 address and UDP port (network order); a null pointer is
// skipped. 0; -1 for a null handle.
FENWRIT_API int32_t nat_get_remote_name(nat_conn_t conn, uint32_t* ip, uint16_t* port);
// The local 16-bit connection id; -1 for a null handle.
FENWRIT_API int32_t nat_get_conn_id(nat_conn_t conn);
// Bytes per second received / sent on the connection (no path counts bytes,
// so 0); -1 for a null handle.
FENWRIT_API int32_t nat_get_down_rate(nat_conn_t conn);
FENWRIT_API int32_t nat_get_up_rate(nat_conn_t conn);
// The engine's totals (0, as above); 0 with no engine.
FENWRIT_API int32_t nat_get_all_down_rate(void);
FENWRIT_API int32_t nat_get_all_up_rate(void);
// Attaches the caller's pointer that later callbacks of the connection get.
// 0; -1 for a null handle.
FENWRIT_API int32_t nat_set_data(nat_conn_t conn, void* user);
// The attached pointer; null for a null handle.
FENWRIT_API void* nat_get_data(nat_conn_t conn);
// 0 connecting, 1 connected, 2 closed; -1 for a null handle.
FENWRIT_API int32_t nat_get_state(nat_conn_t conn);

// The calling thread's last socket error as fenwrit set it (Windows numbers:
// NAT_WSAEWOULDBLOCK after a full send buffer); 0 when none.
FENWRIT_API int32_t nat_get_last_error(void);

// The name of a NAT style ("UNKOWN_NAT" ... "PORT_CONE_NAT"); "UNKOWN_NAT"
// for a value out of range.
FENWRIT_API const char* nat_style_name(int32_t style);

#ifdef __cplusplus
}
#endif
