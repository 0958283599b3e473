#pragma once
// What a connection needs of the task thread that runs it: the task
// manager implements it, so a connection never includes the manager that
// owns it.
#include <netinet/in.h>

#include <cstdint>

class conn_task {
public:
    // Wakes the task thread for a pass. Any thread.
    virtual void Wake() = 0;
    // True on the thread that is running the task's pass: what is sent then
    // goes through QueueDatagram.
    virtual bool InPass() const = 0;
    // Queues one datagram of the running pass.
    virtual void QueueDatagram(const void* data, int len, const sockaddr_in& to) = 0;
    // The same without a copy: the bytes stay put until the pass ends.
    virtual void QueueHeldDatagram(const void* data, int len, const sockaddr_in& to) = 0;
    // One resend to an unconfirmed source address, when its budget allows.
    // Task thread.
    virtual bool TakeResendBudget(uint32_t ip, int64_t now_ms) = 0;

protected:
    ~conn_task() = default;
};
