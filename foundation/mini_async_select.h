#pragma once
// Outgoing TCP connections driven by a readiness loop. A subclass sets its
// loop, calls Create and Connect, and reacts to the events the loop's step
// raises on the thread that runs it: OnConnect (0 connected, -1 failed or
// timed out), OnReceive (readable) and OnClose (from Close of a connected
// socket).
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/mini_mutex.h"

class ipv4_lookup;

class mini_select_loop;

class mini_async_select {
public:
    mini_async_select() = default;
    // Closes and unregisters without raising OnClose.
    virtual ~mini_async_select();
    mini_async_select(const mini_async_select&) = delete;
    mini_async_select& operator=(const mini_async_select&) = delete;

    // A fresh IPv4 TCP socket (an open one is closed first).
    [[nodiscard]] bool Create();
    // Unregisters; closes the socket, raising OnClose(0) when it was
    // connected.
    virtual void Close();
    // Starts a connect to a dotted IPv4 address or a host name. A name is
    // looked up on a thread of its own while the loop runs on; the look-up
    // and the connect together have the loop's connect time-out. False
    // without a socket, a loop, or with a host or port that cannot be;
    // otherwise true and the outcome comes as OnConnect.
    [[nodiscard]] virtual bool Connect(std::string_view host, int port);
    // The platform calls on the socket, results unchanged (-1 without one
    // or for a negative length).
    // Sending never raises SIGPIPE.
    virtual int Recv(void* buffer, int length, int flags);
    virtual int Send(const void* data, int length, int flags);

    virtual void OnClose(int /*code*/) {}
    virtual void OnConnect(int /*code*/) {}
    virtual void OnReceive(int /*code*/) {}
    // Never raised: the loop watches writability only while connecting.
    virtual void OnSend(int /*code*/) {}

    void SetLoop(mini_select_loop* loop) { m_loop = loop; }
    mini_select_loop* Loop() const { return m_loop; }
    int Socket() const { return m_socket; }
    bool IsConnected() const { return m_connected; }
    // A connect was started and its outcome not reported yet.
    bool IsConnecting() const { return m_connecting; }
    // Its host name is still being looked up.
    bool IsResolving() const { return m_resolve != nullptr; }
    const sockaddr_in& RemoteAddress() const { return m_addr; }

protected:
    mini_select_loop* m_loop = nullptr;
    int m_socket = -1;
    sockaddr_in m_addr{};
    bool m_connected = false;
    int64_t m_connect_start = 0;  // loop clock seconds when the connect began

private:
    friend class mini_select_loop;
    void CloseSocket(bool raise_event);
    // Reports a failed connect once; the socket is not watched afterwards.
    void FailConnect();
    void MarkConnected();
    // Connects to m_addr; false when the platform refused at once.
    bool StartConnect();
    // A finished look-up goes on to the connect (or fails it); true when
    // it was finished.
    bool ResolveStep();

    std::shared_ptr<ipv4_lookup> m_resolve;  // shared with the look-up's thread
    bool m_connecting = false;
    bool m_connect_refused_at_once = false;  // reported by the next step
};

class mini_select_loop {
public:
    // Seconds on the calendar clock; tests inject their own.
    using clock_fn = std::function<int64_t()>;
    static constexpr size_t kMaxWatched = 64;  // per direction, per step
    static constexpr int64_t kConnectTimeoutSeconds = 15;
    static constexpr int kDefaultWaitMs = 3000;
    static constexpr int kIdleSleepMs = 10;
    // The longest a step waits while a name is being looked up.
    static constexpr int kResolvePollMs = 20;

    explicit mini_select_loop(clock_fn clock = {});
    // Sockets still registered lose their pointer to this loop.
    ~mini_select_loop();
    mini_select_loop(const mini_select_loop&) = delete;
    mini_select_loop& operator=(const mini_select_loop&) = delete;

    void Add(mini_async_select* socket);
    void Remove(mini_async_select* socket);
    size_t Count();
    // One wait (at most the wait time-out) and the events it yields, then
    // at most one connect time-out. Returns the number of ready sockets, 0
    // when none was or the loop is empty, negative on a platform error.
    int SelectStep();

    int64_t Now() const { return m_clock(); }
    void SetWaitTimeout(int milliseconds) { m_wait_ms = milliseconds; }

private:
    bool IsLive(mini_async_select* socket, int fd);

    std::vector<mini_async_select*> m_sockets;
    std::vector<mini_async_select*> m_snapshot;
    mini_mutex m_mutex;
    clock_fn m_clock;
    int m_wait_ms = kDefaultWaitMs;
};
