#include "foundation/mini_url.h"

#include <array>

namespace {

struct known_scheme {
    std::wstring_view name;
    uint16_t default_port;
};

// Position in this table is the scheme index.
constexpr std::array<known_scheme, 8> kSchemes{{
    {L"ftp", 21},
    {L"gopher", 70},
    {L"http", 80},
    {L"https", 443},
    {L"file", 0},
    {L"news", 0},
    {L"mailto", 0},
    {L"socks", 1080},
}};

constexpr size_t npos = std::wstring_view::npos;

// The port is the run of leading digits; whatever follows is dropped. No
// digits at all counts as no port. A value past 65535 names no port a socket
// could use, so it fails rather than wrapping to some other port.
enum class port_text { absent, valid, invalid };  // absent/invalid leave port alone
port_text read_port(std::wstring_view text, uint16_t& port) {
    uint32_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - L'0');
        if (value > 65535) return port_text::invalid;
    }
    if (i == 0) return port_text::absent;
    port = static_cast<uint16_t>(value);
    return port_text::valid;
}

}  // namespace

mini_url::mini_url() { SetScheme(L"http"); }

void mini_url::Clear() {
    scheme_.clear();
    host_.clear();
    user_.clear();
    password_.clear();
    path_.clear();
    extra_.clear();
    port = 80;
    scheme_index = kUnknown;
}

void mini_url::SetScheme(std::wstring_view scheme) {
    scheme_ = scheme;
    scheme_index = kUnknown;
    port = 0;
    for (size_t i = 0; i < kSchemes.size(); ++i) {
        if (kSchemes[i].name == scheme) {  // exact, case-sensitive
            scheme_index = static_cast<int32_t>(i);
            port = kSchemes[i].default_port;
            break;
        }
    }
}

bool mini_url::Parse(std::wstring_view url) {
    Clear();
    if (ParseInto(url)) return true;
    Clear();
    return false;
}

bool mini_url::ParseInto(std::wstring_view url) {
    // Like every text of the system, the URL ends at its first NUL.
    if (const size_t nul = url.find(L'\0'); nul != npos) url = url.substr(0, nul);

    const size_t colon = url.find_first_of(L":/?");
    if (colon == npos || url[colon] != L':' || colon > kMaxPart) return false;
    SetScheme(url.substr(0, colon));
    size_t pos = colon + 1;

    if (url.substr(pos, 2) == L"//") {
        if (scheme_index == kMailto) return false;
        pos += 2;
    }

    if (scheme_index != kFile) {
        // Authority: [user[:password]@]host[:port], up to "/" or "?".
        bool have_user = false;
        size_t start = pos;
        for (;;) {
            const size_t stop = url.find_first_of(L"/?@:", pos);
            const std::wstring_view token = url.substr(start, (stop == npos ? url.size() : stop) - start);
            if (stop == npos || url[stop] == L'/' || url[stop] == L'?') {
                // A host that runs to the end of the URL has one character less room.
                if (token.size() > (stop == npos ? kMaxPart - 1 : kMaxPart)) return false;
                host_ = token;
                pos = stop == npos ? url.size() : stop;
                break;
            }
            if (token.size() > kMaxPart) return false;
            if (url[stop] == L'@') {
                if (have_user) return false;
                user_ = token;
                have_user = true;
                pos = start = stop + 1;
                continue;
            }
            // ":" opens a password (when "@" follows) or a port; "?" and "#"
            // do not end it.
            const size_t sec_end = url.find_first_of(L"/@", stop + 1);
            const std::wstring_view secondary =
                url.substr(stop + 1, (sec_end == npos ? url.size() : sec_end) - (stop + 1));
            if (secondary.size() > kMaxSecondary) return false;
            if (sec_end != npos && url[sec_end] == L'@') {
                if (have_user) return false;
                user_ = token;
                password_ = secondary;
                have_user = true;
                pos = start = sec_end + 1;
                continue;
            }
            host_ = token;
            // Without a port, SetScheme's default port stays.
            if (read_port(secondary, port) == port_text::invalid) return false;
            pos = sec_end == npos ? url.size() : sec_end;
            break;
        }
    }

    // A file URL has no extra part: "?" and "#" belong to its path.
    const std::wstring_view rest = url.substr(pos);
    const size_t split = scheme_index == kFile ? npos : rest.find_first_of(L"#?");
    const std::wstring_view path = rest.substr(0, split);
    const std::wstring_view extra = split == npos ? std::wstring_view{} : rest.substr(split);
    if (path.size() > kMaxPart || extra.size() > kMaxPart) return false;
    path_ = path.empty() ? std::wstring_view(L"/") : path;
    extra_ = extra;

    if (scheme_index == kFile || scheme_index == kNews || scheme_index == kMailto) port = 0;
    return true;
}
