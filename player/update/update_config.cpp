/*
 * Turns config/system.ini in the application directory into the update server's address and the
 * package names, and holds the rules for version text. UpdateServer reads update_host again on
 * every call, and VersionAddress and PackageAddress are built on it, so the next address picks up
 * a changed INI. CheckVersion is the gate for version text: InstalledVersion and IsNewerVersion
 * pass both sides through it before CompareVersions, whose length-first comparison is numeric only
 * for digit parts.
 */
#include "player/update/update_config.h"

#include <vector>

#include "foundation/version.h"
#include "platform/fs/fs.h"
#include "ui_toolkit/ini_file.h"

namespace kavo::update {

// Keeps everything up to and including the last '/', so "/opt/app/player" gives "/opt/app/" and a
// bare name with no slash gives "./".
std::wstring AppDir() {
    const std::string exe = kavo::platform::program_path();
    const size_t slash = exe.rfind('/');
    return kavo::platform::from_fs_name(slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1));
}

std::wstring SystemIniPath(const std::wstring& app_dir) { return app_dir + L"config/system.ini"; }

std::wstring UpdateServer(const std::wstring& app_dir) {
    CIniFile ini(SystemIniPath(app_dir));
    std::wstring host = ini.GetString(system_ini::kSystem, kUpdateHostKey, kDefaultUpdateHost);
    // Only host-name characters reach the address; anything else means the default.
    for (wchar_t c : host) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
                        c == L'-' || c == L':';
        if (!ok) {
            host = kDefaultUpdateHost;
            break;
        }
    }
    if (host.find(L':') == std::wstring::npos) host += L":" + std::to_wstring(kDefaultUpdatePort);
    return L"http://" + host;
}

std::wstring VersionAddress(const std::wstring& app_dir) { return UpdateServer(app_dir) + std::wstring(kVersionPath); }

// Each wchar_t is narrowed to a char, which keeps checked digits and dots as they are: "2.0.2"
// gives "morvid-2.0.2.tar".
std::string PackageFileName(const std::wstring& version) {
    return "morvid-" + std::string(version.begin(), version.end()) + ".tar";
}

std::string SignatureFileName(const std::wstring& version) { return PackageFileName(version) + ".sig"; }

std::wstring PackageAddress(const std::wstring& app_dir, const std::wstring& version) {
    const std::string name = PackageFileName(version);
    return UpdateServer(app_dir) + L"/morvpack/" + std::wstring(name.begin(), name.end());
}

std::wstring CheckVersion(std::wstring_view text) {
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    // A text such as " 2.0.2" followed by CR LF trims to "2.0.2", while "2..0", ".2" and "2." are
    // refused. Reading t[i + 1] after a dot stays in range because the last character was checked
    // not to be a dot.
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    const std::wstring_view t = text.substr(b, e - b);
    if (t.empty() || t.size() > kMaxVersionChars) return {};
    if (t.front() == L'.' || t.back() == L'.') return {};
    for (size_t i = 0; i < t.size(); ++i) {
        const wchar_t c = t[i];
        if (c == L'.') {
            if (t[i + 1] == L'.') return {};
        } else if (c < L'0' || c > L'9') {
            return {};
        }
    }
    return std::wstring(t);
}

namespace {

std::vector<std::wstring_view> parts_of(std::wstring_view v) {
    std::vector<std::wstring_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = v.find(L'.', start);
        std::wstring_view p = v.substr(start, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - start);
        while (p.size() > 1 && p.front() == L'0') p.remove_prefix(1);
        parts.push_back(p);
        if (dot == std::wstring_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

int CompareVersions(std::wstring_view a, std::wstring_view b) {
    const auto pa = parts_of(a), pb = parts_of(b);
    // Parts of equal length compare as text, which for digits is numeric order; a side with fewer
    // parts reads "0", so 2.0 equals 2.0.0.
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const std::wstring_view x = i < pa.size() ? pa[i] : L"0";
        const std::wstring_view y = i < pb.size() ? pb[i] : L"0";
        // Without leading zeros the longer number is the larger one.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

std::wstring InstalledVersion(const std::wstring& app_dir) {
    CIniFile ini(SystemIniPath(app_dir));
    // An absent, empty or non-version [system] ver comes back empty here and falls through to the
    // build version.
    std::wstring recorded = CheckVersion(ini.GetString(system_ini::kSystem, system_ini::kVersion, L""));
    if (!recorded.empty()) return recorded;
    const std::string_view built = kavo::kBuildVersion;
    return std::wstring(built.begin(), built.end());
}

bool IsNewerVersion(std::wstring_view offered, std::wstring_view installed) {
    const std::wstring o = CheckVersion(offered);
    if (o.empty()) return false;
    const std::wstring i = CheckVersion(installed);
    // An unreadable offer is never newer, and an unreadable installed text makes any readable
    // offer newer.
    return i.empty() || CompareVersions(o, i) > 0;
}

}  // namespace kavo::update
