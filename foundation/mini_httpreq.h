#pragma once
// Builds HTTP request text from a method, a path and a header map, plain or
// inside a "video" frame (see mini_httpres.h).
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Orders wide keys by their UTF-16 code units, so that the header order of a
// request does not depend on wchar_t being 32 bits wide here.
struct utf16_less {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const;
};

class mini_httpreq {
public:
    mini_httpreq();
    virtual ~mini_httpreq() = default;

    // Accept, Connection and User-Agent headers and version "1.1".
    void SetDefaultHeaders();
    void SetHeader(std::wstring_view key, std::wstring_view value);
    // 0, or -1 when the key is absent.
    int RemoveHeader(std::wstring_view key);
    // Stored in the ANSI code page.
    void SetPath(std::wstring_view path);

    // "METHOD path PROTOCOL/version", the headers in key order, a blank line;
    // with `video` the same text wrapped in a video frame.
    std::string BuildRequest(std::wstring_view method, std::wstring_view protocol, bool video) const;
    std::string BuildRequest(std::string_view method, std::string_view protocol, bool video) const;

    const std::string& path() const { return path_; }
    const std::map<std::wstring, std::wstring, utf16_less>& headers() const { return headers_; }

private:
    std::string version_ = "1.1";
    std::string path_;
    std::map<std::wstring, std::wstring, utf16_less> headers_;
};

// The operating system's version as major.minor.
struct os_version {
    int major = 0;
    int minor = 0;
};
// Here the running kernel's release (uname), e.g. 6.1 for "6.1.0-18-amd64";
// nullopt when it cannot be read.
std::optional<os_version> read_os_version();

// "Mozilla/4.0 (compatible; MSIE x.y; Windows NT a.b; <post-platform tokens>)".
std::wstring build_user_agent();
// The same with a given OS version (5.1 stands in for nullopt).
std::wstring build_user_agent(std::optional<os_version> os);
