#pragma once
// One line to a log that may be absent (tests and benchmarks run engines
// without one).
#include <cstdarg>

#include "foundation/mini_log.h"

inline void log_line(mini_log* log, const wchar_t* format, ...) {
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->WriteV(format, args);
    va_end(args);
}
