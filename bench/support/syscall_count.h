#pragma once
// Counts the system calls of this process (every thread started after the
// counter) through the kernel's raw_syscalls:sys_enter tracepoint. Where
// the tracepoint cannot be read (no tracefs, not permitted) Valid() is false
// and benchmarks print no figure rather than a wrong one.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace kavo::bench {

class syscall_counter {
public:
    syscall_counter() {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream in(path);
            long long id = -1;
            if (!(in >> id) || id < 0) continue;
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = uint64_t(id);
            attr.disabled = 1;
            attr.inherit = 1;  // threads made after this count too
            fd_ = int(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
            if (fd_ >= 0) break;
        }
        if (fd_ >= 0) {
            ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
            ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
        }
    }
    ~syscall_counter() {
        if (fd_ >= 0) ::close(fd_);
    }
    syscall_counter(const syscall_counter&) = delete;
    syscall_counter& operator=(const syscall_counter&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // Calls since construction (threads that already ended included).
    uint64_t Count() const {
        uint64_t n = 0;
        if (fd_ < 0 || ::read(fd_, &n, sizeof n) != ssize_t(sizeof n)) return 0;
        return n;
    }

private:
    int fd_ = -1;
};

}  // namespace kavo::bench
