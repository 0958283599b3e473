#pragma once
// The log writer: one line per Write, "date time<TAB>message" and a plain
// LF, flushed at once. Lines from different threads never interleave.
// Control characters in a message (line breaks of a client's text
// included) are written escaped ("\n", "\x01"), so no message can forge
// a line. A file that reaches its size bound is renamed to "<path>.1"
// (replacing the older one) and a fresh file is started: a log keeps at
// most twice its bound on disk. A log whose file cannot be opened stays
// silent.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/mini_mutex.h"

class mini_log {
public:
    static constexpr size_t kMaxMessageChars = 2047;
    static constexpr int64_t kDefaultMaxBytes = 8 * 1024 * 1024;

    // Creates the missing folders of the path, then opens it fresh
    // (truncate) or for appending.
    mini_log(std::wstring path, bool truncate, int64_t max_bytes = kDefaultMaxBytes);
    virtual ~mini_log() = default;
    mini_log(const mini_log&) = delete;
    mini_log& operator=(const mini_log&) = delete;

    // A wide printf-style format ("%ls" for wide text arguments).
    void Write(const wchar_t* format, ...);
    void WriteV(const wchar_t* format, va_list args);

    bool IsEnabled() const { return m_enabled; }

private:
    // Starts a fresh file when this one has reached the bound.
    void RotateIfFull();

    struct file_closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    mini_mutex m_mutex;
    std::wstring m_path;
    int64_t m_max_bytes;
    bool m_enabled = false;
    std::unique_ptr<FILE, file_closer> m_file;
};

// A trace hook that writes nothing.
inline void debug_trace(const wchar_t* /*format*/, ...) {}
