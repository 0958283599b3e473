#include "player/update/update_package.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/fs/fs.h"
#include "player/update/update_config.h"

namespace kavo::update {

const char* PackageStatusText(package_status s) {
    switch (s) {
        case package_status::ok:
            return "ok";
        case package_status::missing:
            return "no package";
        case package_status::unsigned_package:
            return "no signature";
        case package_status::no_key:
            return "no update key";
        case package_status::bad_signature:
            return "the signature does not verify";
        case package_status::bad_archive:
            return "unreadable archive";
        case package_status::bad_version:
            return "no version in the package";
        case package_status::not_newer:
            return "not newer than the installed version";
    }
    return "?";
}

bool VerifySignature(std::string_view data, std::string_view sig, std::string_view key_pem) {
    if (sig.size() != 64) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                  &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

namespace {

constexpr size_t kBlock = 512;

// An octal field (NUL or space ended); -1 when it is not one.
int64_t octal(const char* p, size_t n) {
    int64_t v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (INT64_MAX >> 3)) return -1;
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return -1;
    return any ? v : -1;
}

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// A relative path of plain names: no "", ".", ".." parts, no leading '/'.
bool safe_path(std::string& path) {
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || path.front() == '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;  // names go into the install journal one per line
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

bool ParseArchive(std::string_view tar, std::vector<package_member>* out) {
    out->clear();
    size_t pos = 0;
    for (;;) {
        if (pos + kBlock > tar.size()) return false;  // cut before the end blocks
        const char* h = tar.data() + pos;
        if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) return true;
        unsigned sum = 0;
        for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        if (octal(h + 148, 8) != static_cast<int64_t>(sum)) return false;
        if (std::memcmp(h + 257, "ustar", 5) != 0) return false;
        const int64_t size = octal(h + 124, 12);
        const int64_t mode = octal(h + 100, 8);
        if (size < 0 || mode < 0) return false;
        const char type = h[156];
        std::string name = field(h + 345, 155);
        if (!name.empty()) name += "/";
        name += field(h, 100);
        pos += kBlock;
        const size_t padded = (static_cast<size_t>(size) + kBlock - 1) / kBlock * kBlock;
        if (static_cast<uint64_t>(size) > tar.size() || pos + padded > tar.size()) return false;
        package_member m;
        if (type == '5') {
            m.directory = true;
        } else if (type == '0' || type == '\0') {
            m.data.assign(tar.data() + pos, static_cast<size_t>(size));
        } else {
            return false;  // links, devices, long-name extensions: not in our packages
        }
        if (!safe_path(name)) return false;
        m.path = std::move(name);
        m.mode = static_cast<mode_t>(mode & 0755);
        out->push_back(std::move(m));
        pos += padded;
    }
}

package_status CheckPackage(const std::string& app_dir, std::string_view tar, std::string_view sig,
                            const std::wstring& installed, const std::wstring& want_version, package* out) {
    std::string key;
    if (!kavo::platform::read_file(app_dir + std::string(kPublicKeyName), key)) return package_status::no_key;
    if (!VerifySignature(tar, sig, key)) return package_status::bad_signature;
    std::vector<package_member> members;
    if (!ParseArchive(tar, &members)) return package_status::bad_archive;
    if (members.empty() || members.front().path != kVersionMember || members.front().directory)
        return package_status::bad_version;
    const std::string& text = members.front().data;
    const std::wstring version = CheckVersion(std::wstring(text.begin(), text.end()));
    if (version.empty()) return package_status::bad_version;
    if (!want_version.empty() && CompareVersions(version, want_version) != 0) return package_status::not_newer;
    if (!IsNewerVersion(version, installed)) return package_status::not_newer;
    members.erase(members.begin());
    for (const auto& m : members)
        if (m.path == kVersionMember) return package_status::bad_archive;
    out->version = version;
    out->members = std::move(members);
    return package_status::ok;
}

package_status CheckPackageFolder(const std::string& app_dir, const std::string& folder, const std::wstring& installed,
                                  const std::wstring& want_version, package* out) {
    std::string tar, sig;
    if (!kavo::platform::read_file(folder + "/" + std::string(kPackageFile), tar)) return package_status::missing;
    if (tar.size() > kMaxPackageBytes) return package_status::bad_archive;
    if (!kavo::platform::read_file(folder + "/" + std::string(kSignatureFile), sig))
        return package_status::unsigned_package;
    return CheckPackage(app_dir, tar, sig, installed, want_version, out);
}

}  // namespace kavo::update
