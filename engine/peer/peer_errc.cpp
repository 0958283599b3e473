/*
 * Turns the engine's reasons for closing a peer connection and for a web seed giving up into
 * std::error_code values, and maps the message checker's results onto close reasons. Each category
 * is a function-local static table that pairs every enumerator with its text. The header's
 * is_error_code_enum specialisations let an enumerator convert straight to std::error_code through
 * the make_error_code overloads here. Every code of one enum points at the same category object,
 * so comparing two codes compares their categories correctly.
 */
#include "engine/peer/peer_errc.h"

#include "foundation/error.h"

namespace {

// C++ builds the static on the first call exactly once, even when several threads make that first
// call together. It then lives until the program ends, so the reference this returns never
// dangles.
const kavo::table_category& peer_close_category() {
    using e = peer_close_errc;
    // The category's name comes first, then one row per enumerator pairing it with its text. A new
    // peer_close_errc value needs a row here too so that it gets its own text.
    static const kavo::table_category category("peer connection",
                                               {
                                                   {e::bad_name_length, "protocol name length differs"},
                                                   {e::bad_name, "protocol name differs"},
                                                   {e::bad_info_hash, "info hash differs"},
                                                   {e::connected_to_self, "connected to self"},
                                                   {e::handshake_timeout, "handshake not finished in time"},
                                                   {e::message_too_long, "message over the length limit"},
                                                   {e::receive_budget_full, "receive budget of the task full"},
                                                   {e::too_many_connections, "too many connections"},
                                                   {e::banned, "peer sent bad data"},
                                                   {e::invalid_address, "invalid address"},
                                                   {e::self_address, "address of this engine"},
                                                   {e::dial_failed, "connect not started"},
                                                   {e::connect_failed, "connect failed"},
                                                   {e::receive_error, "receive error"},
                                                   {e::remote_closed, "closed by the peer"},
                                                   {e::send_error, "send error"},
                                                   {e::bitfield_not_first, "bitfield not first"},
                                                   {e::bad_message_length, "message of ids 0-3 too long"},
                                                   {e::bad_have_length, "have of a wrong length"},
                                                   {e::have_out_of_range, "have past the last piece"},
                                                   {e::bad_bitfield, "bitfield of a wrong size"},
                                                   {e::bad_request_length, "request of a wrong length"},
                                                   {e::request_out_of_range, "request past the last piece"},
                                                   {e::bad_piece_length, "piece without a block"},
                                                   {e::piece_out_of_range, "piece past the last piece"},
                                                   {e::bad_cancel_length, "cancel of a wrong length"},
                                                   {e::cancel_out_of_range, "cancel past the last piece"},
                                                   {e::unknown_message, "unknown message id"},
                                                   {e::request_not_interested, "request without interest"},
                                                   {e::request_too_long, "request over the block limit"},
                                                   {e::too_many_requests, "too many queued requests"},
                                                   {e::block_unreadable, "block not readable"},
                                                   {e::nothing_to_trade, "both sides complete"},
                                                   {e::idle_drop, "dropped by the idle step"},
                                                   {e::task_closing, "task closing"},
                                               });
    // Returns the one static object by reference, so every code made from peer_close_errc carries
    // the same category address.
    return category;
}

// Built the same way as the peer category, for the webseed_errc values 1 to 21.
const kavo::table_category& webseed_category() {
    using e = webseed_errc;
    // One row per webseed_errc enumerator, in the order of the enum.
    static const kavo::table_category category("web seed", {
                                                               {e::connect_error, "connect error"},
                                                               {e::receive_error, "receive error"},
                                                               {e::send_error, "send error"},
                                                               {e::close_asked, "reply asked to close"},
                                                               {e::deadline_missed, "block deadline missed"},
                                                               {e::stalled, "nothing received in time"},
                                                               {e::head_too_long, "reply head without end"},
                                                               {e::whole_file_reply, "whole-file reply to a range"},
                                                               {e::transfer_coded, "reply in a transfer coding"},
                                                               {e::reply_too_long, "reply longer than the range"},
                                                               {e::reply_too_short, "reply shorter than the range"},
                                                               {e::reply_out_of_turn, "reply for another range"},
                                                               {e::write_failed, "block not stored"},
                                                               {e::status_refused, "reply status refused"},
                                                               {e::connect_errors, "connect failed too often"},
                                                               {e::bad_url, "seed URL not read"},
                                                               {e::bad_scheme, "seed URL scheme refused"},
                                                               {e::too_many_seeds, "too many web seeds"},
                                                               {e::connect_not_started, "connect not started"},
                                                               {e::stopped, "stopped"},
                                                               {e::retry, "reconnect after the pause"},
                                                           });
    return category;
}

}  // namespace

// The code's value is the enumerator's number, so real reasons run from 1 to 35 and never produce
// 0. For example, peer_close_errc::banned gives value 9 in the "peer connection" category.
std::error_code make_error_code(peer_close_errc e) { return {static_cast<int>(e), peer_close_category()}; }
// Same scheme: webseed_errc::retry gives value 21 in the "web seed" category.
std::error_code make_error_code(webseed_errc e) { return {static_cast<int>(e), webseed_category()}; }

// Each failed message check maps to the close reason with the same meaning, so the connection
// manager can record why it dropped the peer.
peer_close_errc close_code_of(msg_check c) {
    using e = peer_close_errc;
    switch (c) {
        // A passed check has no close reason. It leaves the switch and takes the zero value below.
        case msg_check::kOk:
            break;
        case msg_check::kBitfieldNotFirst:
            return e::bitfield_not_first;
        case msg_check::kBadLength1:
            return e::bad_message_length;
        case msg_check::kHaveLength:
            return e::bad_have_length;
        case msg_check::kHaveIndex:
            return e::have_out_of_range;
        case msg_check::kBitfieldSize:
            return e::bad_bitfield;
        case msg_check::kRequestLength:
            return e::bad_request_length;
        case msg_check::kRequestIndex:
            return e::request_out_of_range;
        case msg_check::kPieceLength:
            return e::bad_piece_length;
        case msg_check::kPieceIndex:
            return e::piece_out_of_range;
        case msg_check::kCancelLength:
            return e::bad_cancel_length;
        case msg_check::kCancelIndex:
            return e::cancel_out_of_range;
        case msg_check::kUnknownId:
            return e::unknown_message;
    }
    // The zero-valued enum has no enumerator. A std::error_code made from it has value 0, which
    // tests false, meaning no error. Any msg_check value outside the cases above also lands here.
    return peer_close_errc{};
}
