#pragma once
// Why this side closed or refused a peer connection, and why a web-seed
// connection gave up, retired or reconnected. The log says the same in its
// own words; tests and diagnostics read these codes.
#include <system_error>

#include "engine/peer/peer_wire.h"

enum class peer_close_errc {
    // The remote handshake (of a connection this side dialled).
    bad_name_length = 1,
    bad_name = 2,
    bad_info_hash = 3,
    connected_to_self = 4,  // the handshake carried our own peer id
    handshake_timeout = 5,  // connected, but no whole handshake in time
    // Framing and the receive budget.
    message_too_long = 6,
    receive_budget_full = 7,  // the task's bytes of partly received messages
    // Refused before any connection object exists, or at take-over.
    too_many_connections = 8,
    banned = 9,  // sent bad data before (or again now)
    invalid_address = 10,
    self_address = 11,  // a dial to this machine's address and port
    dial_failed = 12,   // the transport did not start the connect
    // The transport's reports.
    connect_failed = 13,
    receive_error = 14,
    remote_closed = 15,  // the peer, or the transport, ended it
    send_error = 16,
    // Messages that break the protocol.
    bitfield_not_first = 17,
    bad_message_length = 18,  // ids 0-3 with more than the id
    bad_have_length = 19,
    have_out_of_range = 20,
    bad_bitfield = 21,
    bad_request_length = 22,
    request_out_of_range = 23,
    bad_piece_length = 24,
    piece_out_of_range = 25,
    bad_cancel_length = 26,
    cancel_out_of_range = 27,
    unknown_message = 28,
    request_not_interested = 29,
    request_too_long = 30,
    too_many_requests = 31,
    // This side's own choices.
    block_unreadable = 32,  // a block asked for could not be read to send
    nothing_to_trade = 33,  // both have every piece: the end game closes
    idle_drop = 34,         // the peer list's idle step let it go
    task_closing = 35,
};
template <>
struct std::is_error_code_enum<peer_close_errc> : std::true_type {};
std::error_code make_error_code(peer_close_errc e);

// The code of a message that failed its check; kOk has none (0).
peer_close_errc close_code_of(msg_check c);

enum class webseed_errc {
    // Why a connection closed and waits to reconnect.
    connect_error = 1,  // one failed connect, retried later
    receive_error = 2,  // the socket reported an error, or the end of a read
    send_error = 3,
    close_asked = 4,       // a reply said "Connection: close"
    deadline_missed = 5,   // the front block did not come in time
    stalled = 6,           // nothing received for over 70 s: connects again
    head_too_long = 7,     // a reply head without end
    whole_file_reply = 8,  // a 200 for a range that does not start the file
    transfer_coded = 9,
    reply_too_long = 10,
    reply_too_short = 11,
    reply_out_of_turn = 12,  // the Content-Range is not the range asked
    write_failed = 13,       // the storage refused the block
    // Why a connection retired for good.
    status_refused = 14,  // a reply status other than 200 or 206
    connect_errors = 15,  // ten failed connects and never any data
    // Why a seed URL was not taken.
    bad_url = 16,
    bad_scheme = 17,
    too_many_seeds = 18,
    connect_not_started = 19,
    // Stopped by the manager (stop or rate limit).
    stopped = 20,
    // Why a closed connection connects again.
    retry = 21,  // its pause after a close is over
};
template <>
struct std::is_error_code_enum<webseed_errc> : std::true_type {};
std::error_code make_error_code(webseed_errc e);
