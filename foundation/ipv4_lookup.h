#pragma once
// The IPv4 address of a host name, looked up by getaddrinfo on a thread of
// its own: name servers that never answer hold that thread only, and whoever
// asked waits as long as it chooses, or not at all, and may walk away.
#include <netinet/in.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class ipv4_lookup {
public:
    // Starts the look-up of `host`; null when no thread could be started.
    // The thread keeps the object alive until it ends, so the caller may
    // drop its pointer at any time.
    static std::shared_ptr<ipv4_lookup> Start(std::string host);

    // True once the look-up has ended; `*found` then says whether it gave
    // an address, written to `*addr` (network order).
    bool Done(bool* found, in_addr* addr);
    // Waits at most `ms` milliseconds for the end; then as Done.
    bool Wait(int ms, bool* found, in_addr* addr);

private:
    ipv4_lookup() = default;
    void Run(const std::string& host);

    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    bool found_ = false;
    in_addr addr_{};
};
