/*
 * Splits an address into its pieces in one pass and never fails. `parse` reads two texts: `text_`
 * (one trailing "/" dropped) gives the scheme, rest, direct flag and info hash, while `given`
 * gives the qvtp flag, the fields, the name and the part. The error is picked only after every
 * piece is filled, so a broken address still keeps all it holds. `UrlAt` and `ResServerUrl` build
 * request URLs from the `scheme_` and `rest_` that `parse` stored.
 */
#include "service/play_address.h"

#include "foundation/mini_url.h"

namespace {

bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const wchar_t c = text[i] >= L'A' && text[i] <= L'Z' ? wchar_t(text[i] + 32) : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

bool is_hex_digit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

}  // namespace

bool is_hex40(std::wstring_view text) {
    if (text.size() != 40) return false;
    for (wchar_t c : text)
        if (!is_hex_digit(c)) return false;
    return true;
}

bool is_hex40(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!is_hex_digit(static_cast<unsigned char>(c))) return false;
    return true;
}

const kavo::table_category& play_address_category() {
    using e = play_address_errc;
    static const kavo::table_category category("play address",
                                               {
                                                   {e::empty, "empty"},
                                                   {e::too_long, "too long"},
                                                   {e::not_qvtp, "not a qvtp:// address"},
                                                   {e::no_fields, "fewer than two '|'"},
                                                   {e::bad_info_hash, "info hash is not 40 hexadecimal digits"},
                                                   {e::no_part, "nothing before the first '|'"},
                                               });
    return category;
}

std::error_code make_error_code(play_address_errc e) { return {static_cast<int>(e), play_address_category()}; }

play_address play_address::parse(std::wstring_view given) {
    play_address a;
    a.given_ = given;
    a.text_ = given;
    // Only one "/" is dropped: "a//" becomes "a/".
    if (!a.text_.empty() && a.text_.back() == L'/') a.text_.pop_back();
    const std::wstring& t = a.text_;

    if (const size_t sep = t.find(L"://"); sep != std::wstring::npos) {
        a.scheme_ = t.substr(0, sep);
        a.rest_ = t.substr(sep + 3);
    } else {
        a.rest_ = t;
    }

    // A "/" past the "//" (past the first character without one) ends a
    // host.
    const size_t slashes = t.find(L"//");
    const size_t from = slashes == std::wstring::npos ? 1 : slashes + 2;
    // On an empty text `from` is 1, past the size, so `direct_` stays false.
    a.direct_ = from <= t.size() && t.find(L'/', from) != std::wstring::npos;

    const size_t bar = t.find(L'|');
    size_t next = std::wstring::npos;
    if (bar != std::wstring::npos) {
        // `next - bar == 41` leaves exactly 40 characters between the two bars; with "|" at 10 the
        // second must be at 51.
        next = t.find(L'|', bar + 1);
        // Only hexadecimal digits: the hash names a cache file and goes
        // into request paths.
        if (next != std::wstring::npos && next - bar == 41 && is_hex40(std::wstring_view(t).substr(bar + 1, 40)))
            a.info_hash_ = t.substr(bar + 1, 40);
    }

    // The name as given: a trailing "/" stays part of it.
    a.qvtp_ = starts_with_nocase(given, L"qvtp://");
    if (const size_t first = given.find(L'|', a.qvtp_ ? 7 : 0); first != std::wstring_view::npos) {
        if (const size_t second = given.find(L'|', first + 1); second != std::wstring_view::npos) {
            a.has_fields_ = true;
            a.name_ = given.substr(second + 1);
            if (a.qvtp_) {
                a.part_ = given.substr(7, first - 7);
                a.hash_field_ = given.substr(first + 1, second - first - 1);
            }
        }
    }

    // The checks run in order and the first that fails is kept. An empty text is reported as
    // empty, not as not_qvtp. The length counts wide characters of the given text. `no_part` is
    // never set here.
    if (given.empty()) {
        a.error_ = play_address_errc::empty;
    } else if (given.size() > kMaxLength) {
        a.error_ = play_address_errc::too_long;
    } else if (!a.qvtp_) {
        a.error_ = play_address_errc::not_qvtp;
    } else if (!a.has_fields_) {
        a.error_ = play_address_errc::no_fields;
    } else if (a.info_hash_.empty()) {
        a.error_ = play_address_errc::bad_info_hash;
    }
    return a;
}

// A server text that `mini_url` cannot parse is taken whole as the host, with port 0.
std::wstring play_address::UrlAt(std::wstring_view server) const {
    mini_url url;
    std::wstring host;
    uint16_t port = 0;
    if (url.Parse(server)) {
        host = url.GetHost();
        port = url.port;
    } else {
        host = server;
    }
    // Port 0, whether it was parsed or never given, falls back to the default port that `mini_url`
    // holds for this address's scheme.
    if (port == 0) {
        mini_url def;
        def.SetScheme(scheme_);
        port = def.port;
    }
    return scheme_ + L"://" + host + L":" + std::to_wstring(port) + L"/" + rest_;
}

std::wstring play_address::ResServerUrl(std::wstring_view server) const {
    if (server.find(L"://") != std::wstring_view::npos) return UrlAt(server);
    return UrlAt(L"qvtp://" + std::wstring(server));
}
