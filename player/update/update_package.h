#pragma once
// Update packages: a ustar archive of the files to install, relative to the
// application directory, plus a detached Ed25519 signature (64 raw bytes)
// of the whole archive, made with the update key's private half. The
// archive's first member, "PACKAGE_VERSION", holds the package's version
// text; it is not installed. Members are regular files and directories
// only, with relative paths without "..".
//
// A downloaded update waits in "<app_dir>morvupdate/" as "package.tar" and
// "package.tar.sig". It is installed only when the signature verifies
// against "<app_dir>update_key.pub" (a PEM public key) and its version is
// newer than the installed one ([system] ver).
//
// A package can be larger than memory should hold: it is checked and
// installed from its file, a block at a time (archive_reader).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::update {

inline constexpr std::string_view kPackageFile = "package.tar";
inline constexpr std::string_view kSignatureFile = "package.tar.sig";
inline constexpr std::string_view kVersionMember = "PACKAGE_VERSION";
// The names the updater gives its own work in the install: each new file is
// written beside its target as NAME.kavo-new, each old one set aside as
// NAME.kavo-old, and a pending update lives in "morvupdate" and the
// "morvupdate.*" files and folders beside it (update_config.h). A package
// member never takes such a name, in any case: on a file system that
// ignores case, "a.KAVO-OLD" is the old file of "a".
inline constexpr char kNewSuffix[] = ".kavo-new";
inline constexpr char kOldSuffix[] = ".kavo-old";
// True when the relative path `path` (as package_member::path) names one
// of the updater's work names or lies below one.
[[nodiscard]] bool IsWorkName(std::string_view path);
// Largest archive accepted.
inline constexpr size_t kMaxPackageBytes = 512u << 20;

struct package_member {
    std::string path;  // relative, '/'-separated, no trailing '/'
    bool directory = false;
    mode_t mode = 0644;
    uint64_t offset = 0;  // where its bytes start in the archive
    uint64_t size = 0;
};

// The bytes of an archive, in memory or in an open file.
class archive_reader {
public:
    virtual ~archive_reader() = default;
    virtual uint64_t size() const = 0;
    // Exactly `n` bytes at `pos`; false when they are not all there.
    [[nodiscard]] virtual bool Read(uint64_t pos, char* buf, size_t n) const = 0;
};

// Reads an archive from memory (the reader keeps a copy).
std::unique_ptr<archive_reader> MemoryArchive(std::string_view bytes);
// Reads the regular file `path` (opened without following a link); null
// when it is none or cannot be opened.
std::unique_ptr<archive_reader> FileArchive(const std::string& path);

struct package {
    std::wstring version;
    std::vector<package_member> members;      // without PACKAGE_VERSION
    std::unique_ptr<archive_reader> archive;  // what was checked, for CopyMember
};

// Writes a file member's bytes to `fd`, a block at a time.
[[nodiscard]] bool CopyMember(const package& pkg, const package_member& m, int fd);

enum class package_status {
    ok,
    missing,           // no archive
    unsigned_package,  // no signature file
    no_key,            // no readable Ed25519 public key
    bad_signature,     // the signature does not verify (tampered, truncated, other key)
    bad_archive,       // unreadable archive, a member of another kind, or an unsafe path
    work_name,         // a member takes a name of the updater's own work (IsWorkName)
    bad_version,       // no version member, or it is no version
    not_newer,         // not newer than the installed version (or not the one asked for)
};
const char* PackageStatusText(package_status s);

// True when `sig` is a valid Ed25519 signature of `data` under the PEM
// public key in `key_pem`. The archive's form reads it a block at a time.
[[nodiscard]] bool VerifySignature(std::string_view data, std::string_view sig, std::string_view key_pem);
[[nodiscard]] bool VerifySignature(const archive_reader& data, std::string_view sig, std::string_view key_pem);

// Reads a ustar archive; false on anything but regular files and folders
// with safe relative paths, on a name given twice (also when the two differ
// only in the case of ASCII letters, which one file on a file system that
// ignores case), on a file that another member's path takes as a folder, on
// a bad header checksum, or on a cut archive.
[[nodiscard]] bool ParseArchive(std::string_view tar, std::vector<package_member>* out);
[[nodiscard]] bool ParseArchive(const archive_reader& tar, std::vector<package_member>* out);

// Checks a package's archive and signature with the key of `app_dir` and
// reads it. With `want_version` not empty the package must be that version;
// `installed` is the installed version (empty: none).
[[nodiscard]] package_status CheckPackage(const std::string& app_dir, std::string_view tar, std::string_view sig,
                                          const std::wstring& installed, const std::wstring& want_version,
                                          package* out);
// The same for an archive of any size; `out` takes the reader.
[[nodiscard]] package_status CheckPackage(const std::string& app_dir, std::unique_ptr<archive_reader> tar,
                                          std::string_view sig, const std::wstring& installed,
                                          const std::wstring& want_version, package* out);

// The same for the files in `folder` (package.tar and package.tar.sig).
[[nodiscard]] package_status CheckPackageFolder(const std::string& app_dir, const std::string& folder,
                                                const std::wstring& installed, const std::wstring& want_version,
                                                package* out);

}  // namespace kavo::update
