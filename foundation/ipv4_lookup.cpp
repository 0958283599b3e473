/*
 * Runs one getaddrinfo call on a detached thread and publishes its outcome under a mutex; Run
 * writes done_, found_ and addr_, and Done and Wait read them. The lambda's copy of the shared
 * pointer keeps the object alive until Run returns, whatever the caller does.
 */
#include "foundation/ipv4_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <system_error>
#include <thread>

std::shared_ptr<ipv4_lookup> ipv4_lookup::Start(std::string host) {
    std::shared_ptr<ipv4_lookup> lookup(new ipv4_lookup);
    try {
        // A thread that cannot be started throws std::system_error, which is turned into a null
        // result.
        std::thread([lookup, host = std::move(host)] { lookup->Run(host); }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return lookup;
}

void ipv4_lookup::Run(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only the first entry of the answer is used.
        if (r == 0 && list && list->ai_addr && list->ai_family == AF_INET) {
            addr_ = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
            found_ = true;
        }
        done_ = true;
    }
    if (list) ::freeaddrinfo(list);
    ended_.notify_all();
}

bool ipv4_lookup::Done(bool* found, in_addr* addr) { return Wait(0, found, addr); }

bool ipv4_lookup::Wait(int ms, bool* found, in_addr* addr) {
    std::unique_lock<std::mutex> hold(lock_);
    // With ms of zero or less there is no wait; the state is read as it stands.
    if (ms > 0) ended_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return done_; });
    if (!done_) return false;
    if (found) *found = found_;
    if (addr) *addr = addr_;
    return true;
}
