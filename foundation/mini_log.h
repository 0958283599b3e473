#pragma once
// The log writer: one line per Write, "date time<TAB>message", flushed at
// once. Lines from different threads never interleave. A log whose file
// cannot be opened stays silent.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/mini_mutex.h"

class mini_log {
public:
    static constexpr size_t kMaxMessageChars = 2047;

    // Creates the missing folders of the path, then opens it fresh
    // (truncate) or for appending.
    mini_log(std::wstring path, bool truncate);
    virtual ~mini_log() = default;
    mini_log(const mini_log&) = delete;
    mini_log& operator=(const mini_log&) = delete;

    // A wide printf-style format ("%ls" for wide text arguments).
    void Write(const wchar_t* format, ...);
    void WriteV(const wchar_t* format, va_list args);

    bool IsEnabled() const { return m_enabled; }

private:
    struct file_closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    mini_mutex m_mutex;
    bool m_enabled = false;
    std::unique_ptr<FILE, file_closer> m_file;
};

// A trace hook that writes nothing.
inline void debug_trace(const wchar_t* /*format*/, ...) {}
