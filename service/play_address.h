#pragma once
// A resource address as a player hands it to the service, read once:
//
//     qvtp://[host:port/]part|<40 hex digits>|name
//
// The scheme's case is free. With a host the address is direct: its own
// resource server answers and no gate is asked. The hash names the
// resource (and its seed cache file); the name is what the player shows.
//
// Parsing never fails: an address that breaks the form still yields the
// pieces found the way every layer has always read them (no hash, say, or
// no scheme), so the task goes on as before, and error() says what was
// wrong. Percent escapes are not decoded ("%7c" is no separator) and
// spaces are kept: the address is passed on byte for byte.
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.h"

// True for exactly 40 hexadecimal digits.
bool is_hex40(std::wstring_view text);
bool is_hex40(std::string_view text);

enum class play_address_errc {
    empty = 1,
    too_long = 2,       // longer than play_address::kMaxLength
    not_qvtp = 3,       // no "qvtp://" scheme
    no_fields = 4,      // fewer than two "|" after the scheme
    bad_info_hash = 5,  // the field between them is not 40 hexadecimal digits
    // Nothing before the first "|": the service takes it, a player refuses
    // it (service/service_client.h); parse never says it.
    no_part = 6,
};
template <>
struct std::is_error_code_enum<play_address_errc> : std::true_type {};
std::error_code make_error_code(play_address_errc e);

class play_address {
public:
    // The most a play request can carry.
    static constexpr size_t kMaxLength = 64 * 1024;

    play_address() = default;
    static play_address parse(std::wstring_view text);

    // None for a well-formed address; otherwise the first rule it breaks.
    const kavo::error& error() const { return error_; }
    // The text as given, and without one trailing "/" (how it is asked for).
    const std::wstring& given() const { return given_; }
    const std::wstring& text() const { return text_; }
    // Before "://" as written (empty without one), and what follows it.
    const std::wstring& scheme() const { return scheme_; }
    const std::wstring& rest() const { return rest_; }
    // The scheme is "qvtp", in any case.
    bool qvtp() const { return qvtp_; }
    // Two "|" follow the scheme (the name may be empty).
    bool has_fields() const { return has_fields_; }
    // A host before the first "/" after "//": no gate is asked.
    bool direct() const { return direct_; }
    // 40 hexadecimal digits as written, or empty.
    const std::wstring& info_hash() const { return info_hash_; }
    // After the second "|" of the given text; empty without two.
    const std::wstring& name() const { return name_; }
    // With two "|" after a "qvtp://" scheme: what lies between the scheme
    // and the first (the part), and between the two as written (any
    // characters); both empty otherwise.
    const std::wstring& part() const { return part_; }
    const std::wstring& hash_field() const { return hash_field_; }

    // This address asked of `server` (a URL, or a bare host[:port]):
    // scheme://host:port/rest, the port defaulting to the scheme's.
    std::wstring UrlAt(std::wstring_view server) const;
    // A resource server the gate listed ("host:port", or a full URL for a
    // direct address) as the URL of this address on it: the scheme is
    // added only when the server text has none.
    std::wstring ResServerUrl(std::wstring_view server) const;

private:
    kavo::error error_;
    std::wstring given_;
    std::wstring text_;
    std::wstring scheme_;
    std::wstring rest_;
    bool qvtp_ = false;
    bool has_fields_ = false;
    bool direct_ = false;
    std::wstring info_hash_;
    std::wstring name_;
    std::wstring part_;
    std::wstring hash_field_;
};
