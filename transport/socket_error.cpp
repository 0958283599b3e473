#include "transport/socket_error.h"

#include <cerrno>

namespace {
thread_local int32_t t_last_error = 0;
}

void set_last_socket_error(int32_t code)
{
    t_last_error = code;
}

int32_t last_socket_error()
{
    return t_last_error;
}

int32_t socket_error_from_errno(int err)
{
    switch (err) {
    case 0: return 0;
    case EAGAIN: return kWsaEWouldBlock;
    case ECONNREFUSED:
    case ECONNRESET: return kWsaEConnReset;
    case EMSGSIZE: return kWsaEMsgSize;
    case EBADF:
    case ENOTSOCK: return kWsaENotSock;
    case EADDRINUSE: return kWsaEAddrInUse;
    case EADDRNOTAVAIL: return kWsaEAddrNotAvail;
    case ENETUNREACH: return kWsaENetUnreach;
    case EHOSTUNREACH: return kWsaEHostUnreach;
    case ENOBUFS:
    case ENOMEM: return kWsaENoBufs;
    default: return kWsaEInval;
    }
}
