#pragma once
// The exported rendezvous-server family. One server per process; a host
// program gives it three addresses, runs it and may watch its peers through
// three callbacks (see nat_server.h for when each is called).
#include <cstdint>

#include "transport/fenwrit.h"
#include "transport/nat_server.h"

#define NAT_SER_EXPORT FENWRIT_API

extern "C" {
// 0 when the server was created; -1 when one exists already or it cannot be
// created. Ports are host order. The log goes to "log/natserver.log" beside
// the library.
NAT_SER_EXPORT int nat_ser_init(const char* ip1, uint16_t port1, const char* ip2, uint16_t port2, const char* ip3,
                                uint16_t port3);
// Binds and starts the threads: 0; -1 with no server or when that fails.
NAT_SER_EXPORT int nat_ser_run();
// Stops and deletes the server: 0 (also with no server).
NAT_SER_EXPORT int nat_ser_uninit();
// 0; -1 with no server. Each callback may be null.
NAT_SER_EXPORT int nat_ser_set_cb(nat_ser_info_cb info, nat_ser_login_cb login, nat_ser_keep_cb keep);
// Peers in the table; -1 with no server.
NAT_SER_EXPORT int nat_ser_get_peer_cnt();
}
