#include "foundation/mini_log.h"

#include <array>
#include <ctime>
#include <cwchar>
#include <string_view>

#include "foundation/file.h"
#include "foundation/text.h"

namespace {

// Log files have always been written through a text-mode stream that turns
// each LF into CR LF, after a message that carried its terminating NUL and
// its own CR LF. The files keep exactly those bytes here (there is no text
// mode on this platform), so readers of the logs see one format everywhere:
// message (LF as CR LF), NUL, CR, CR, LF.
std::string stored_message(std::string_view ansi_message)
{
    std::string out;
    out.reserve(ansi_message.size() + 8);
    for (char c : ansi_message) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    out.push_back('\0');
    out += "\r\r\n";
    return out;
}

}  // namespace

mini_log::mini_log(std::wstring path, bool truncate)
{
    const std::wstring dir = path_dir(path);
    if (!dir.empty())
        create_directories(dir);
    m_file.reset(open_file(path, truncate ? L"w+" : L"a+"));
    if (m_file) {
        // Unbuffered: each line leaves in one write call, so even several
        // writers appending to the same file keep their lines whole.
        std::setvbuf(m_file.get(), nullptr, _IONBF, 0);
    }
    m_enabled = m_file != nullptr;
}

void mini_log::Write(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(format, args);
    va_end(args);
}

void mini_log::WriteV(const wchar_t* format, va_list args)
{
    mini_lock lock(m_mutex);
    if (!m_enabled)
        return;

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return;
    std::array<char, 128> stamp{};
    const size_t stamp_len = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);

    // A message that does not fit keeps its first 2047 characters: the
    // formatter fills the zeroed buffer that far before it gives up.
    std::array<wchar_t, kMaxMessageChars + 1> message{};
    if (format != nullptr)
        std::vswprintf(message.data(), message.size(), format, args);
    message.back() = L'\0';
    const size_t message_len = std::wcslen(message.data());

    std::string line(stamp.data(), stamp_len);
    line.push_back('\t');
    line += stored_message(wide_to_ansi(std::wstring_view(message.data(), message_len)));
    std::fwrite(line.data(), 1, line.size(), m_file.get());
    std::fflush(m_file.get());
}
