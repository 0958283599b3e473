#pragma once
// The calling thread's last socket error, in the Windows numbers the
// engine's callers test for (10035 would block, ...).
#include <cstdint>
#include <string>

constexpr int32_t kWsaEWouldBlock = 10035;
constexpr int32_t kWsaEConnReset = 10054;
constexpr int32_t kWsaEMsgSize = 10040;
constexpr int32_t kWsaENotSock = 10038;
constexpr int32_t kWsaEAddrInUse = 10048;
constexpr int32_t kWsaEAddrNotAvail = 10049;
constexpr int32_t kWsaENetUnreach = 10051;
constexpr int32_t kWsaEHostUnreach = 10065;
constexpr int32_t kWsaEInval = 10022;
constexpr int32_t kWsaENoBufs = 10055;

void set_last_socket_error(int32_t code);
int32_t last_socket_error();
// The Windows number for an errno value of a socket call.
int32_t socket_error_from_errno(int err);
// The system's text for a socket error number (as last_socket_error gives).
std::string socket_error_text(int32_t code);
