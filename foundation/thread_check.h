#pragma once
// The checks sit at the ground floor, where the window layer reaches them
// too; this name stays for the layers above.
#include "platform/check/thread_check.h"
