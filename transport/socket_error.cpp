/*
 * Keeps a per-thread last socket error in Windows numbers and translates errno values into those
 * numbers and back into system text. The mapping folds several errno values into one number, and
 * anything unlisted becomes kWsaEInval.
 */
#include "transport/socket_error.h"

#include <cerrno>
#include <cstring>

namespace {
// thread_local gives each thread its own error, so a failing call on one thread never changes
// another's.
thread_local int32_t t_last_error = 0;
}

void set_last_socket_error(int32_t code) { t_last_error = code; }

int32_t last_socket_error() { return t_last_error; }

int32_t socket_error_from_errno(int err) {
    // ECONNREFUSED and ECONNRESET both give 10054; EBADF and ENOTSOCK both give 10038.
    switch (err) {
        case 0:
            return 0;
        case EAGAIN:
            return kWsaEWouldBlock;
        case ECONNREFUSED:
        case ECONNRESET:
            return kWsaEConnReset;
        case EMSGSIZE:
            return kWsaEMsgSize;
        case EBADF:
        case ENOTSOCK:
            return kWsaENotSock;
        case EADDRINUSE:
            return kWsaEAddrInUse;
        case EADDRNOTAVAIL:
            return kWsaEAddrNotAvail;
        case ENETUNREACH:
            return kWsaENetUnreach;
        case EHOSTUNREACH:
            return kWsaEHostUnreach;
        case ENOBUFS:
        case ENOMEM:
            return kWsaENoBufs;
        default:
            return kWsaEInval;
    }
}

std::string socket_error_text(int32_t code) {
    int err;
    // The reverse mapping picks one errno per number: an ECONNREFUSED stored as 10054 comes back
    // with the text for ECONNRESET, and an unknown number with the text for EINVAL.
    switch (code) {
        case 0:
            err = 0;
            break;
        case kWsaEWouldBlock:
            err = EAGAIN;
            break;
        case kWsaEConnReset:
            err = ECONNRESET;
            break;
        case kWsaEMsgSize:
            err = EMSGSIZE;
            break;
        case kWsaENotSock:
            err = ENOTSOCK;
            break;
        case kWsaEAddrInUse:
            err = EADDRINUSE;
            break;
        case kWsaEAddrNotAvail:
            err = EADDRNOTAVAIL;
            break;
        case kWsaENetUnreach:
            err = ENETUNREACH;
            break;
        case kWsaEHostUnreach:
            err = EHOSTUNREACH;
            break;
        case kWsaENoBufs:
            err = ENOBUFS;
            break;
        default:
            err = EINVAL;
            break;
    }
    char buf[256];
    // The GNU strerror_r returns its text, which need not be in buf.
    return strerror_r(err, buf, sizeof buf);
}
