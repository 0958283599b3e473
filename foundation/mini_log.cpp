#include "foundation/mini_log.h"

#include <array>
#include <ctime>
#include <cwchar>
#include <string_view>

#include <sys/stat.h>

#include "platform/fs/fs.h"

#include "foundation/file.h"
#include "foundation/text.h"

namespace {

// One line of text for people and their tools: control characters are
// shown escaped, and the line ends with a plain LF.
std::string stored_message(std::string_view ansi_message) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(ansi_message.size() + 2);
    for (char c : ansi_message) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
            out += "\\x";
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\n');
    return out;
}

}  // namespace

mini_log::mini_log(std::wstring path, bool truncate, int64_t max_bytes)
    : m_path(std::move(path)), m_max_bytes(max_bytes) {
    const std::wstring dir = path_dir(m_path);
    if (!dir.empty()) (void)create_directories(dir);  // a failure shows as the open below failing: no log
    m_file.reset(open_file(m_path, truncate ? L"w+" : L"a+"));
    if (m_file) {
        // Unbuffered: each line leaves in one write call, so even several
        // writers appending to the same file keep their lines whole.
        std::setvbuf(m_file.get(), nullptr, _IONBF, 0);
    }
    m_enabled = m_file != nullptr;
}

void mini_log::RotateIfFull() {
    struct stat own {};
    if (m_max_bytes <= 0 || ::fstat(::fileno(m_file.get()), &own) != 0 || own.st_size < m_max_bytes) return;
    const std::string name = kavo::platform::fs_name(m_path);
    // Another writer of the same file may have rotated it already; only
    // the file still at the path is moved aside.
    struct stat at_path {};
    if (::stat(name.c_str(), &at_path) == 0 && at_path.st_ino == own.st_ino && at_path.st_dev == own.st_dev)
        ::rename(name.c_str(), (name + ".1").c_str());
    if (FILE* fresh = open_file(m_path, L"a+")) {
        std::setvbuf(fresh, nullptr, _IONBF, 0);
        m_file.reset(fresh);
    }
}

void mini_log::Write(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteV(format, args);
    va_end(args);
}

void mini_log::WriteV(const wchar_t* format, va_list args) {
    mini_lock lock(m_mutex);
    if (!m_enabled) return;

    // The stamp says when the line was written, read straight from the
    // system: a hand-moved clock in a test must not date the log it reads.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return;
    std::array<char, 128> stamp{};
    const size_t stamp_len = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);

    // A message that does not fit keeps its first 2047 characters: the
    // formatter fills the zeroed buffer that far before it gives up.
    std::array<wchar_t, kMaxMessageChars + 1> message{};
    if (format != nullptr) std::vswprintf(message.data(), message.size(), format, args);
    message.back() = L'\0';
    const size_t message_len = std::wcslen(message.data());

    std::string line(stamp.data(), stamp_len);
    line.push_back('\t');
    line += stored_message(wide_to_ansi(std::wstring_view(message.data(), message_len)));
    RotateIfFull();
    std::fwrite(line.data(), 1, line.size(), m_file.get());
    std::fflush(m_file.get());
}
