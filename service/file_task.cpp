/*
 * Plays a local file straight from the disk. Start accepts only a regular file and opens it for
 * binary reading. Read and ReadSpan consume the same stream position, and Seek moves it. opened_
 * is the flag that reading and seeking check, and Stop clears it before closing. The size comes
 * from mini_file's size field and is reported whether or not the file is open.
 */
#include "service/file_task.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/mini_log.h"
#include "platform/fs/fs.h"

namespace {

// Pipes and devices could block a read for ever while the task manager's
// lock is held; only plain files are played.
bool is_plain_file(const std::wstring& path) {
    struct stat st {};
    return ::stat(kavo::platform::fs_name(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

file_task::file_task(mini_log* log, task_manager* manager) : base_task(log, manager, kFileTask) {}

file_task::~file_task() {
    if (opened_) file_.Close();
}

int32_t file_task::Start(const std::wstring& address) {
    address_ = address;
    name_ = path_file_name(address);
    // A failed check or open returns -1 with opened_ still false, so every later read or seek also
    // fails.
    if (!is_plain_file(address) || file_.Open(address, L"rb") != 0) return -1;
    opened_ = true;
    return 0;
}

int32_t file_task::Stop() {
    opened_ = false;
    file_.Close();
    return 0;
}

int32_t file_task::Read(void* buffer, int32_t length) {
    if (!opened_ || file_.fp == nullptr || length < 0) return -1;
    // A zero length returns 0 without touching the stream. At the end of the file fread gives 0
    // without an error, which also returns 0.
    if (length == 0) return 0;
    size_t n = std::fread(buffer, 1, static_cast<size_t>(length), file_.fp);
    if (n == 0 && std::ferror(file_.fp)) {
        // Clearing the error flag lets a later read try again instead of failing from then on.
        std::clearerr(file_.fp);
        return -1;
    }
    return static_cast<int32_t>(n);
}

std::optional<file_span> file_task::ReadSpan(int32_t length) {
    if (!opened_ || file_.fp == nullptr || length < 0) return std::nullopt;
    const int64_t pos = ::ftello(file_.fp);
    if (pos < 0) return std::nullopt;
    // The count is clamped to what is left of the file. For example, size 1000, position 900 and
    // length 4096 give 100, and a position at or past the end gives 0.
    const int64_t n = std::clamp<int64_t>(file_.size - pos, 0, length);
    kavo::platform::unique_fd copy(::fcntl(::fileno(file_.fp), F_DUPFD_CLOEXEC, 0));
    // The span carries its own descriptor, offset and count. The stream is moved past those bytes
    // so the next Read or ReadSpan continues after them.
    if (!copy || ::fseeko(file_.fp, pos + n, SEEK_SET) != 0) return std::nullopt;
    return file_span{std::move(copy), pos, static_cast<int32_t>(n)};
}

int64_t file_task::Seek(int64_t position) {
    const int64_t size = file_.size;
    // For example, size 500 and position 800 move the position to 500 and return 500. A size of 0
    // skips this clamp.
    if (position > size && size != 0) {
        if (log_)
            log_->Write(L"nPos = %lld, m_file.size() = %lld", static_cast<long long>(position),
                        static_cast<long long>(size));
        // The reply says "at the end"; the file position has to agree.
        if (!opened_ || file_.Seek(size) < 0) return -1;
        return size;
    }
    if (!opened_) return -1;
    return file_.Seek(position);
}

int64_t file_task::GetSize() { return file_.size; }

bool file_task::IsInit() { return opened_; }

int64_t file_task::GetDownloadSize() { return file_.size; }

double file_task::GetDownloadRate() { return 0.0; }

bool file_task::GetBufferInfo(int32_t&, int32_t&) { return false; }

void file_task::CloseBufferInfo() {}
