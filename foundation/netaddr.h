#pragma once
// The local IPv4 address the NAT bridge binds to.
#include <string>

// Dotted text of the first interface whose first IPv4 address and whose
// gateway are both non-zero; empty when none qualifies.
std::wstring get_local_ip();
