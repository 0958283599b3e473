#include "foundation/mini_httpreq.h"

#include <sys/utsname.h>

#include <cstdint>
#include <vector>

#include "foundation/mini_httpres.h"
#include "foundation/mini_registry.h"
#include "foundation/text.h"

namespace {

// The UTF-16 code units of one character: {lead, trail} for a character past
// U+FFFF, {unit, 0} otherwise. Every character gets a different pair, so the
// order stays strict even for text that is not valid UTF-16.
struct units {
    uint32_t first;
    uint32_t second;
    auto operator<=>(const units&) const = default;
};

units utf16_units(wchar_t c) {
    const auto cp = static_cast<uint32_t>(c);
    if (cp < 0x10000 || cp > 0x10FFFF) return {cp, 0};
    return {0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)};
}

// CR and LF would end the line early and let a path or a header value taken
// from a URL or a reply smuggle in headers of its own.
void append_line_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
}

}  // namespace

bool utf16_less::operator()(std::wstring_view a, std::wstring_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return utf16_units(a[i]) < utf16_units(b[i]);
    }
    return a.size() < b.size();
}

mini_httpreq::mini_httpreq() { SetDefaultHeaders(); }

void mini_httpreq::SetDefaultHeaders() {
    SetHeader(L"Accept", L"*/*");
    SetHeader(L"Connection", L"Keep-Alive");
    SetHeader(L"User-Agent", build_user_agent());
    version_ = "1.1";
}

void mini_httpreq::SetHeader(std::wstring_view key, std::wstring_view value) {
    headers_.insert_or_assign(std::wstring(key), std::wstring(value));
}

int mini_httpreq::RemoveHeader(std::wstring_view key) {
    const auto it = headers_.find(key);
    if (it == headers_.end()) return -1;
    headers_.erase(it);
    return 0;
}

void mini_httpreq::SetPath(std::wstring_view path) { path_ = to_ansi(path); }

std::string mini_httpreq::BuildRequest(std::wstring_view method, std::wstring_view protocol, bool video) const {
    return BuildRequest(to_ansi(method), to_ansi(protocol), video);
}

std::string mini_httpreq::BuildRequest(std::string_view method, std::string_view protocol, bool video) const {
    std::string text;
    append_line_text(text, method);
    text += ' ';
    append_line_text(text, path_);
    text += ' ';
    append_line_text(text, protocol);
    text += '/';
    text += version_;
    text += "\r\n";
    for (const auto& [key, value] : headers_) {
        append_line_text(text, to_ansi(key));
        text += ": ";
        append_line_text(text, to_ansi(value));
        text += "\r\n";
    }
    text += "\r\n";
    return video ? video_frame_encode(text) : text;
}

std::optional<os_version> read_os_version() {
    // Linux has no Windows version to report; the kernel release is what
    // this operating system calls its version, and its major.minor keeps
    // the token's shape ("6.1" from "6.1.0-18-amd64").
    utsname name{};
    if (uname(&name) != 0) return std::nullopt;
    const std::string_view release(name.release);
    size_t i = 0;
    const auto number = [&](int& out) {
        const size_t start = i;
        out = 0;
        for (; i < release.size() && release[i] >= '0' && release[i] <= '9' && i - start < 6; ++i) {
            out = out * 10 + (release[i] - '0');
        }
        return i > start;
    };
    os_version v;
    if (!number(v.major) || i >= release.size() || release[i++] != '.' || !number(v.minor)) {
        return std::nullopt;
    }
    return v;
}

std::wstring build_user_agent() { return build_user_agent(read_os_version()); }

std::wstring build_user_agent(std::optional<os_version> os) {
    std::wstring agent = L"Mozilla/4.0 (compatible; ";

    mini_registry reg;
    if (reg.Open(L"SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", false)) {
        const std::wstring ie = reg.QueryString(L"IE");
        agent += L"MSIE ";
        agent += ie.size() < 3 ? std::wstring(L"6.0") : ie.substr(0, 3);
        agent += L"; ";
        reg.Close();
    }

    const os_version v = os.value_or(os_version{5, 1});
    agent += L"Windows NT " + std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) + L"; ";
    if (v.major >= 6) agent += L"Trident/4.0; ";

    for (const wchar_t* key :
         {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\\User Agent\\Post Platform",
          L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\User Agent\\Post Platform"}) {
        if (!reg.Open(key, false)) continue;
        std::vector<std::wstring> names;
        reg.EnumValueNames(names);
        reg.Close();
        for (const auto& name : names) {
            if (!name.empty()) agent += name + L"; ";
        }
    }

    agent.resize(agent.size() - 2);  // the last "; "
    agent += L")";
    return agent;
}
