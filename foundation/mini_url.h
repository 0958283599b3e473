#pragma once
// Splits a URL into scheme, user, password, host, port, path and extra
// (the query or fragment, with its leading "?" or "#").
#include <cstdint>
#include <string>
#include <string_view>

class mini_url {
public:
    // Index of a known scheme; every other scheme text parses with -1.
    enum scheme_id : int32_t {
        kUnknown = -1,
        kFtp = 0,
        kGopher,
        kHttp,
        kHttps,
        kFile,
        kNews,
        kMailto,
        kSocks,
    };
    // Longest scheme, user, host, path or extra part a parse accepts.
    static constexpr size_t kMaxPart = 2053;
    // Longest password or port text a parse accepts.
    static constexpr size_t kMaxSecondary = 128;

    mini_url();

    void Clear();
    // On failure the object is left cleared and the result is false.
    bool Parse(std::wstring_view url);
    void SetScheme(std::wstring_view scheme);
    void SetHost(std::wstring_view host) { host_ = host; }

    std::wstring GetHost() const { return host_; }
    std::wstring get_path() const { return path_; }
    std::wstring get_extra() const { return extra_; }
    const std::wstring& scheme() const { return scheme_; }
    const std::wstring& user() const { return user_; }
    const std::wstring& password() const { return password_; }

    // Read directly by callers.
    uint16_t port = 80;
    int32_t scheme_index = kHttp;

private:
    bool ParseInto(std::wstring_view url);

    std::wstring scheme_;
    std::wstring host_;
    std::wstring user_;
    std::wstring password_;
    std::wstring path_;
    std::wstring extra_;
};
