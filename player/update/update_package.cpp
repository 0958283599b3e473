/*
 * Checks a downloaded update package, a ustar archive with a detached Ed25519 signature, without
 * holding it in memory whole. All reads go through archive_reader by position, either from an
 * owned copy in memory or from an open regular file. CheckPackage sets the order: key, size cap,
 * signature over the raw bytes, header parsing into members with offsets, the version member that
 * must come first, and member names. Only on success does it fill the package, which then owns the
 * reader that CopyMember streams one member's bytes from.
 */
#include "player/update/update_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "platform/fs/fs.h"
#include "player/update/update_config.h"

namespace kavo::update {

// "?" is returned only for a value that none of the cases names.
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
        case package_status::work_name:
            return "a member takes a name of the updater's own work";
        case package_status::bad_version:
            return "no version in the package";
        case package_status::not_newer:
            return "not newer than the installed version";
    }
    return "?";
}

namespace {

// Blocks in which an archive is read: memory stays this small whatever its size.
constexpr size_t kReadBlock = 64 << 10;

class memory_archive final : public archive_reader {
public:
    // bytes_ is a std::string, so the reader keeps its own copy and does not depend on the
    // caller's buffer.
    explicit memory_archive(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    bool Read(uint64_t pos, char* buf, size_t n) const override {
        // Tested as pos > size first, then n against size - pos, so no pos + n sum is formed that
        // could wrap past the end.
        if (pos > bytes_.size() || n > bytes_.size() - pos) return false;
        std::memcpy(buf, bytes_.data() + pos, n);
        return true;
    }

private:
    std::string bytes_;
};

class file_archive final : public archive_reader {
public:
    // The size is taken once, when the file is opened; if the file later shrinks, Read fails
    // instead of returning short data.
    file_archive(kavo::platform::unique_fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    uint64_t size() const override { return size_; }
    bool Read(uint64_t pos, char* buf, size_t n) const override {
        if (pos > size_ || n > size_ - pos) return false;
        while (n > 0) {
            // pread uses no shared file offset, so Read can stay const. Partial reads loop, EINTR
            // retries, and zero bytes before n means failure.
            const ssize_t r = ::pread(fd_.get(), buf, n, static_cast<off_t>(pos));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            buf += r;
            pos += static_cast<uint64_t>(r);
            n -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    kavo::platform::unique_fd fd_;
    uint64_t size_;
};

// The 32 raw bytes of an Ed25519 public key in PEM; false when it is none.
bool raw_public_key(std::string_view key_pem, unsigned char out[32]) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                  &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    // On the way in this is the room in out; on the way out it is the number of bytes written,
    // which must be exactly 32.
    size_t len = 32;
    return key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 &&
           EVP_PKEY_get_raw_public_key(key.get(), out, &len) == 1 && len == 32;
}

// S < L, the order of the base point (both little-endian): a signature
// with a larger S is another encoding of a valid one and is refused.
bool canonical_scalar(const unsigned char* s) {
    static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Both values are little-endian, so bytes are compared from the most significant one, index
    // 31, downward; the first difference decides, and an S equal to L is refused.
    for (int i = 31; i >= 0; --i) {
        if (s[i] != L[i]) return s[i] < L[i];
    }
    return false;
}

}  // namespace

// Ed25519 verification as the standard gives it ([S]B = R + [k]A with
// k = SHA-512(R || A || M) mod L), with the message hashed as it is read,
// so that a package is never held in memory whole.
bool VerifySignature(const archive_reader& data, std::string_view sig, std::string_view key_pem) {
    if (sig.size() != 64 || sodium_init() < 0) return false;
    unsigned char a[32];
    if (!raw_public_key(key_pem, a)) return false;
    const auto* r = reinterpret_cast<const unsigned char*>(sig.data());
    const unsigned char* s = r + 32;
    // R and the key A must both decode to valid points before any arithmetic uses them.
    if (!canonical_scalar(s) || crypto_core_ed25519_is_valid_point(r) != 1 ||
        crypto_core_ed25519_is_valid_point(a) != 1)
        return false;
    crypto_hash_sha512_state h;
    crypto_hash_sha512_init(&h);
    crypto_hash_sha512_update(&h, r, 32);
    crypto_hash_sha512_update(&h, a, 32);
    std::unique_ptr<char[]> buf(new char[kReadBlock]);
    // The message is hashed in 64 KiB blocks after R and A; an empty archive leaves only R || A
    // hashed.
    for (uint64_t pos = 0; pos < data.size();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadBlock, data.size() - pos));
        if (!data.Read(pos, buf.get(), n)) return false;
        crypto_hash_sha512_update(&h, reinterpret_cast<const unsigned char*>(buf.get()), n);
        pos += n;
    }
    unsigned char digest[64], k[32], sb[32], ka[32], sum[32];
    crypto_hash_sha512_final(&h, digest);
    // Reducing the 64-byte digest modulo L gives the 32-byte scalar k.
    crypto_core_ed25519_scalar_reduce(k, digest);
    // The noclamp forms multiply by S and k exactly as given; any nonzero return counts as failure
    // before [S]B is compared with R + [k]A.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 || crypto_scalarmult_ed25519_noclamp(ka, k, a) != 0 ||
        crypto_core_ed25519_add(sum, r, ka) != 0)
        return false;
    return sodium_memcmp(sb, sum, 32) == 0;
}

bool VerifySignature(std::string_view data, std::string_view sig, std::string_view key_pem) {
    return VerifySignature(memory_archive(data), sig, key_pem);
}

std::unique_ptr<archive_reader> MemoryArchive(std::string_view bytes) {
    return std::make_unique<memory_archive>(bytes);
}

std::unique_ptr<archive_reader> FileArchive(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path part, and S_ISREG refuses directories,
    // FIFOs and devices, so only a regular file is read.
    kavo::platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return std::make_unique<file_archive>(std::move(fd), static_cast<uint64_t>(st.st_size));
}

bool CopyMember(const package& pkg, const package_member& m, int fd) {
    // Streams m.size bytes from m.offset in 64 KiB blocks, looping over partial writes; if a read
    // or write fails, the bytes already written stay in fd.
    if (!pkg.archive || m.directory) return false;
    std::unique_ptr<char[]> buf(new char[kReadBlock]);
    for (uint64_t done = 0; done < m.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadBlock, m.size - done));
        if (!pkg.archive->Read(m.offset + done, buf.get(), n)) return false;
        for (size_t w = 0; w < n;) {
            const ssize_t r = ::write(fd, buf.get() + w, n - w);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            w += static_cast<size_t>(r);
        }
        done += n;
    }
    return true;
}

namespace {

constexpr size_t kBlock = 512;

// An octal field (NUL or space ended); -1 when it is not one.
int64_t octal(const char* p, size_t n) {
    // Reads leading spaces, then octal digits, then only spaces or NULs. "0000644" followed by NUL
    // gives 420, and a field of NULs alone gives -1 because no digit was seen.
    int64_t v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Checked before the multiply by 8 so v cannot overflow; a number too long for that gives
        // -1.
        if (v > (INT64_MAX >> 3)) return -1;
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return -1;
    return any ? v : -1;
}

// Stops at the first NUL or after n bytes, because a name that fills all 100 bytes carries no NUL.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// A relative path of plain names: no "", ".", ".." parts, no leading '/'.
bool safe_path(std::string& path) {
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The path is first rewritten in place, so "./a/b/" becomes "a/b". After that, "a//b", "a/./b"
    // and "a/../b" each fail on an empty, "." or ".." part.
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

// ASCII letters in lower case: how a file system that ignores case compares names.
std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Names are compared after case folding. "MorvUpdate.tmp/x" folds to a top folder starting
// "morvupdate." and counts, as does any part ending in kNewSuffix or kOldSuffix. The loop runs up
// to p.size() so the last part is checked too.
bool IsWorkName(std::string_view path) {
    const std::string p = folded(path);
    const std::string pending = folded(kPendingFolder);
    const size_t first = p.find('/');
    const std::string_view top = std::string_view(p).substr(0, first);
    if (top == pending || top.starts_with(pending + ".")) return true;
    for (size_t start = 0; start <= p.size();) {
        const size_t slash = p.find('/', start);
        const std::string_view part =
            std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.ends_with(kNewSuffix) || part.ends_with(kOldSuffix)) return true;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return false;
}

// Walks 512-byte headers, each followed by its member's data padded to whole blocks. The list ends
// at the first all-zero block, and a read that fails before that block means the archive was cut.
bool ParseArchive(const archive_reader& tar, std::vector<package_member>* out) {
    out->clear();
    // Keyed by the folded name: two names one file where case is ignored count as one.
    std::set<std::string> files, folders;
    uint64_t pos = 0;
    char h[kBlock];
    for (;;) {
        if (!tar.Read(pos, h, kBlock)) return false;  // cut before the end blocks
        if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) break;
        unsigned sum = 0;
        // The checksum counts the eight checksum-field bytes as spaces and every other byte as
        // unsigned, which lets the sum be compared with the stored octal field.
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
        // Rounded up to whole blocks: size 5 takes 512 bytes, size 512 takes exactly 512, and size
        // 0 takes none.
        const uint64_t padded = (static_cast<uint64_t>(size) + kBlock - 1) / kBlock * kBlock;
        if (static_cast<uint64_t>(size) > tar.size() || pos + padded > tar.size()) return false;
        package_member m;
        if (type == '5') {
            m.directory = true;
        } else if (type == '0' || type == '\0') {
            m.offset = pos;
            m.size = static_cast<uint64_t>(size);
        } else {
            return false;  // links, devices, long-name extensions: not in our packages
        }
        if (!safe_path(name)) return false;
        // One member a name: a second would be installed over the first, and
        // undoing the install could not give back what was there before.
        const std::string key = folded(name);
        // A file may not repeat any earlier name, and no file may take an earlier folder's name. A
        // folder may repeat a folder, but not a file of the same name.
        if (files.count(key) || (!m.directory && folders.count(key))) return false;
        if (m.directory) {
            folders.insert(key);
        } else {
            files.insert(key);
        }
        m.path = std::move(name);
        // Only the 0755 bits are kept, so 0644 stays as it is and 04777 becomes 0755.
        m.mode = static_cast<mode_t>(mode & 0755);
        out->push_back(std::move(m));
        pos += padded;
    }
    // A file is no folder for another member.
    for (const auto& m : *out) {
        const std::string key = folded(m.path);
        for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            if (files.count(key.substr(0, slash))) return false;
    }
    return true;
}

bool ParseArchive(std::string_view tar, std::vector<package_member>* out) {
    return ParseArchive(memory_archive(tar), out);
}

package_status CheckPackage(const std::string& app_dir, std::unique_ptr<archive_reader> tar, std::string_view sig,
                            const std::wstring& installed, const std::wstring& want_version, package* out) {
    std::string key;
    // The key's name is joined to app_dir without a separator, so app_dir has to end with '/'.
    if (!kavo::platform::read_file(app_dir + std::string(kPublicKeyName), key)) return package_status::no_key;
    if (tar->size() > kMaxPackageBytes) return package_status::bad_archive;
    // The signature is checked before parsing, so the tar parser only ever reads bytes the key
    // signed.
    if (!VerifySignature(*tar, sig, key)) return package_status::bad_signature;
    std::vector<package_member> members;
    if (!ParseArchive(*tar, &members)) return package_status::bad_archive;
    // The version member must be a file and the archive's first member.
    if (members.empty() || members.front().path != kVersionMember || members.front().directory)
        return package_status::bad_version;
    // At most kMaxVersionChars + 8 bytes are read, and a longer member is refused; a 6-byte
    // "2.0.2" plus LF is read whole and then trimmed by CheckVersion.
    std::string text(static_cast<size_t>(std::min<uint64_t>(members.front().size, kMaxVersionChars + 8)), '\0');
    if (members.front().size > text.size() || !tar->Read(members.front().offset, text.data(), text.size()))
        return package_status::bad_version;
    const std::wstring version = CheckVersion(std::wstring(text.begin(), text.end()));
    if (version.empty()) return package_status::bad_version;
    if (!want_version.empty() && CompareVersions(version, want_version) != 0) return package_status::not_newer;
    if (!IsNewerVersion(version, installed)) return package_status::not_newer;
    // Once the version member is removed from the list, any other member with its name is refused.
    members.erase(members.begin());
    for (const auto& m : members) {
        if (m.path == kVersionMember) return package_status::bad_archive;
        // The updater's own names: a member "a.kavo-old" beside a member "a"
        // would be written over the old file the install set aside.
        if (IsWorkName(m.path)) return package_status::work_name;
    }
    out->version = version;
    out->members = std::move(members);
    out->archive = std::move(tar);
    return package_status::ok;
}

package_status CheckPackage(const std::string& app_dir, std::string_view tar, std::string_view sig,
                            const std::wstring& installed, const std::wstring& want_version, package* out) {
    return CheckPackage(app_dir, MemoryArchive(tar), sig, installed, want_version, out);
}

package_status CheckPackageFolder(const std::string& app_dir, const std::string& folder, const std::wstring& installed,
                                  const std::wstring& want_version, package* out) {
    auto tar = FileArchive(folder + "/" + std::string(kPackageFile));
    if (!tar) return package_status::missing;
    // The size cap is checked before the signature file is opened, so an oversized package reports
    // bad_archive even when it has no signature.
    if (tar->size() > kMaxPackageBytes) return package_status::bad_archive;
    const auto sig_file = FileArchive(folder + "/" + std::string(kSignatureFile));
    if (!sig_file) return package_status::unsigned_package;
    // At most 65 bytes are read. A longer file therefore leaves 65 bytes and fails
    // VerifySignature's 64-byte check, as an empty file does; with the key present, both are
    // reported as bad_signature.
    std::string sig(static_cast<size_t>(std::min<uint64_t>(sig_file->size(), 65)), '\0');
    if (!sig_file->Read(0, sig.data(), sig.size())) return package_status::unsigned_package;
    return CheckPackage(app_dir, std::move(tar), sig, installed, want_version, out);
}

}  // namespace kavo::update
