#include "player/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/fs/fs.h"

namespace {

constexpr const char* kDirPattern = "kavo-tmp.XXXXXX";
constexpr const char* kFilePattern = "f.XXXXXX";

std::string temp_root() {
    const char* env = std::getenv("TMPDIR");
    struct stat st {};
    if (env && *env && ::stat(env, &st) == 0 && S_ISDIR(st.st_mode)) return env;
    return "/tmp";
}

// The private directory of a path made here: its parent must be named by
// the pattern and be ours with mode 0700.
bool is_private_temp_dir(const std::string& dir) {
    const size_t slash = dir.rfind('/');
    const std::string base = dir.substr(slash == std::string::npos ? 0 : slash + 1);
    if (base.size() != std::string(kDirPattern).size() || base.rfind("kavo-tmp.", 0) != 0) return false;
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0777) == 0700;
}

}  // namespace

std::wstring MakeTempFileName() {
    std::string dir = temp_root() + "/" + kDirPattern;
    if (!::mkdtemp(dir.data())) return {};  // mkdtemp makes it 0700
    std::string file = dir + "/" + kFilePattern;
    const int fd = ::mkostemp(file.data(), O_CLOEXEC);
    if (fd < 0) {
        ::rmdir(dir.c_str());
        return {};
    }
    ::close(fd);
    return kavo::platform::from_fs_name(file);
}

void RemoveTempFile(const std::wstring& path) {
    const std::string file = kavo::platform::fs_name(path);
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return;
    const std::string dir = file.substr(0, slash);
    if (!is_private_temp_dir(dir)) return;
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());  // fails, and so keeps it, when something else is inside
}
