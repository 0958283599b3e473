/*
 * Runs the rendezvous server: three UDP sockets each get a receive thread that queues datagrams,
 * one work thread parses and answers them, and a time thread expires silent peers. peer_table
 * holds logged-in peers keyed by their observed endpoint, with indexes by id and by address, and
 * decides whether a login may take a place; records that have sent no test or keep stay on an
 * unconfirmed list and are the first evicted when the table is full. reply_budget keeps a sliding
 * window of bytes received from and sent to each source address, so replies to an address stay
 * within a ratio of what it sent. All three binds must succeed before any thread starts, and Stop
 * shuts the sockets down, joins the threads and only then closes the descriptors.
 */
#include "transport/nat_server.h"

#include "foundation/text.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// The id bytes of a request as text (stops at the first NUL, as a C text would).
std::string id_text(const uint8_t* id) {
    // One byte longer than the id and zeroed, so the text is terminated even when all id bytes are
    // nonzero; an id of "abc" followed by NULs gives "abc".
    char buf[rdv::kPeerIdLen + 1] = {};
    std::memcpy(buf, id, rdv::kPeerIdLen);
    return std::string(buf);
}

}  // namespace

// ---- peer_table ----------------------------------------------------------

peer_table::table::iterator peer_table::Remove(table::iterator it, bool report) {
    // Erases a record from peers_ and every index, first passing its id to the login callback when
    // report is set. The id index entry goes only if it still points at this endpoint, since a
    // newer login of the same id may own it. The per-address count drops and the entry, with its
    // list allowance, goes at zero. Returns the iterator after the erased record, for the sweep in
    // Expire.
    const record& r = it->second;
    if (report) owner_->ReportLogin(r.id.data());
    auto id = by_id_.find(r.id);
    if (id != by_id_.end() && id->second == it->first) by_id_.erase(id);
    auto addr = by_address_.find(it->first.addr);
    if (addr != by_address_.end() && --addr->second.records == 0) by_address_.erase(addr);
    // unconfirmed holds the record's serial, 0 meaning confirmed; the serial keys the eviction
    // order in unconfirmed_.
    if (r.unconfirmed) unconfirmed_.erase(r.unconfirmed);
    return peers_.erase(it);
}

// Decides under the lock whether a login may take a record; it evicts stale holders but inserts
// nothing, which OnLogin does. Checks run in order: the same endpoint with the same id is a
// refresh; a record at that endpoint or with that id that Live still counts refuses the login, a
// stale one is removed; then the per-address cap; then the total cap.
peer_table::admission peer_table::Admit(rdv::endpoint source, const std::array<uint8_t, rdv::kPeerIdLen>& id,
                                        int64_t now) {
    mini_lock lock(mutex_);
    auto at_source = peers_.find(source);
    if (at_source != peers_.end()) {
        if (at_source->second.id == id) return admission::admitted;  // a repeat: refreshes
        if (Live(at_source->second, now)) return admission::address_in_use;
        Remove(at_source, true);
    }
    if (auto same = by_id_.find(id); same != by_id_.end()) {
        auto holder = peers_.find(same->second);
        if (holder != peers_.end()) {
            if (Live(holder->second, now)) return admission::id_in_use;
            Remove(holder, true);
        } else {
            // An id index entry whose record is gone is dropped so it cannot block this id.
            by_id_.erase(same);
        }
    }
    if (auto addr = by_address_.find(source.addr);
        addr != by_address_.end() && addr->second.records >= limits_.per_address)
        return admission::address_full;
    // Example: total 100, 100 records, three of them unconfirmed: the one with the smallest serial
    // is removed; with none unconfirmed the login is refused.
    if (peers_.size() >= limits_.total) {
        if (unconfirmed_.empty()) return admission::table_full;
        Remove(peers_.find(unconfirmed_.begin()->second), true);
    }
    return admission::admitted;
}

// Takes the lock again after Admit, so the table may have changed in between. A record already at
// the endpoint only has last_seen refreshed and keeps its other fields. A new record gets the next
// serial and joins the unconfirmed list; the first record of an address starts its list allowance
// full.
void peer_table::OnLogin(rdv::endpoint source, const rdv::head& h, int64_t now) {
    mini_lock lock(mutex_);
    auto it = peers_.find(source);
    if (it != peers_.end()) {
        it->second.last_seen = now;
        return;
    }
    // Admit made the room; a sweep meanwhile only makes more.
    if (peers_.size() >= limits_.total) return;
    record r;
    r.local = h.addr;
    r.observed = source;
    r.flag = h.flag;
    r.id = h.peer_id;
    r.last_seen = now;
    r.unconfirmed = ++serial_;
    peers_.emplace(source, r);
    by_id_[r.id] = source;
    unconfirmed_.emplace(r.unconfirmed, source);
    address_use& use = by_address_[source.addr];
    if (use.records++ == 0) use.lists = limits_.lists_burst;
}

// A keep counts only from the endpoint and id of an existing record; it refreshes the time and
// style and confirms the record, so it is no longer first in line for eviction. False tells the
// caller to send no reply.
bool peer_table::OnKeep(rdv::endpoint source, const std::array<uint8_t, rdv::kPeerIdLen>& id, uint8_t style,
                        int64_t now) {
    mini_lock lock(mutex_);
    auto it = peers_.find(source);
    if (it == peers_.end() || it->second.id != id) return false;
    it->second.last_seen = now;
    it->second.observed = source;
    it->second.style = style;
    if (it->second.unconfirmed) unconfirmed_.erase(std::exchange(it->second.unconfirmed, 0));
    return true;
}

// A test packet from the same endpoint and id takes the record off the unconfirmed list; any other
// sender, or an already confirmed record, changes nothing.
void peer_table::Confirm(rdv::endpoint source, const std::array<uint8_t, rdv::kPeerIdLen>& id) {
    mini_lock lock(mutex_);
    auto it = peers_.find(source);
    if (it == peers_.end() || it->second.id != id || !it->second.unconfirmed) return;
    unconfirmed_.erase(std::exchange(it->second.unconfirmed, 0));
}

// A token bucket per address: lists_burst tokens, one regained per whole second since
// lists_stamp_ms, one spent per list. Example with burst 3: at 3 tokens the stamp moves to now,
// and two quick lists leave 1; 2.5 s later gained is 2, tokens become 3 and the stamp moves on by
// 2000 ms, keeping the spare half second. Only a live record at that exact endpoint may ask.
bool peer_table::MayList(rdv::endpoint source, int64_t now_ms) {
    mini_lock lock(mutex_);
    auto it = peers_.find(source);
    if (it == peers_.end() || !Live(it->second, now_ms / 1000)) return false;
    // The address entry exists while the record does, since OnLogin counted the record there.
    address_use& use = by_address_[source.addr];
    if (use.lists >= limits_.lists_burst) {
        use.lists_stamp_ms = now_ms;
    } else if (const int64_t gained = (now_ms - use.lists_stamp_ms) / 1000; gained > 0) {
        use.lists = static_cast<int>(std::min<int64_t>(limits_.lists_burst, use.lists + gained));
        use.lists_stamp_ms += gained * 1000;
    }
    if (use.lists <= 0) return false;
    --use.lists;
    return true;
}

// Copies at most limit records in the map's key order; a limit of 0 or below gives an empty list.
std::vector<rdv::peer_record> peer_table::BuildList(int limit) {
    mini_lock lock(mutex_);
    std::vector<rdv::peer_record> out;
    for (const auto& [key, r] : peers_) {
        if (static_cast<int>(out.size()) >= limit) break;
        rdv::peer_record p;
        p.style = r.style;
        p.local = r.local;
        p.observed = r.observed;
        p.peer_id = r.id;
        p.flag = r.flag;
        out.push_back(p);
    }
    return out;
}

// Removes, reporting each, every record silent for max_silence seconds or more; now and last_seen
// are both seconds.
void peer_table::Expire(int64_t now, int64_t max_silence) {
    mini_lock lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (now - it->second.last_seen >= max_silence)
            it = Remove(it, true);
        else
            ++it;
    }
}

int peer_table::Count() {
    mini_lock lock(mutex_);
    return static_cast<int>(peers_.size());
}

// ---- reply_budget --------------------------------------------------------

reply_budget::account* reply_budget::Find(uint32_t addr, bool make) {
    // Accounts sit in a vector with an address index. Below counted_addresses a new account is
    // appended; once full, slots are reused round-robin through next_, so the slot created longest
    // ago is recycled whatever its use. With make false nothing is created, so Left and Spend give
    // an address that never sent no budget.
    if (auto it = index_.find(addr); it != index_.end()) return &accounts_[it->second];
    if (!make) return nullptr;
    // At least one slot, so a limit of 0 cannot make the modulo below divide by zero.
    const size_t limit = std::max<size_t>(1, limits_.counted_addresses);
    size_t slot;
    if (accounts_.size() < limit) {
        slot = accounts_.size();
        accounts_.emplace_back();
    } else {
        // Forgetting an address forgets what it received as well as what it
        // was sent, so being forgotten earns it nothing.
        slot = next_;
        next_ = (next_ + 1) % limit;
        index_.erase(accounts_[slot].addr);
        accounts_[slot] = account{};
    }
    accounts_[slot].addr = addr;
    index_[addr] = slot;
    return &accounts_[slot];
}

reply_budget::bucket& reply_budget::Current(account& a, uint32_t second) {
    // Buckets form a ring indexed by second modulo kWindowSeconds; a slot still holding an older
    // second is reset before use.
    bucket& b = a.buckets[second % kWindowSeconds];
    if (b.second != second) b = bucket{second, 0, 0};
    return b;
}

size_t reply_budget::LeftOf(const account& a, uint32_t second) const {
    // Sums what came in and went out within the window and allows reply_ratio times the input,
    // less the output. Example: ratio 24, 100 bytes in and 1000 out give 2400 - 1000 = 1400 left.
    // A negative ratio counts as 0. The unsigned difference also skips a bucket whose second lies
    // ahead of the given one.
    uint64_t in = 0, out = 0;
    for (const bucket& b : a.buckets) {
        if (second - b.second >= uint32_t(kWindowSeconds)) continue;  // older than the window
        in += b.in;
        out += b.out;
    }
    const uint64_t allowed = in * static_cast<uint64_t>(std::max(0, limits_.reply_ratio));
    return allowed > out ? static_cast<size_t>(allowed - out) : 0;
}

void reply_budget::Received(uint32_t addr, size_t bytes, int64_t now_ms) {
    std::lock_guard lock(mutex_);
    bucket& b = Current(*Find(addr, true), static_cast<uint32_t>(now_ms / 1000));
    // Saturates at UINT32_MAX instead of wrapping.
    b.in = static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, uint64_t(b.in) + bytes));
}

size_t reply_budget::Left(uint32_t addr, int64_t now_ms) {
    std::lock_guard lock(mutex_);
    const account* a = Find(addr, false);
    return a ? LeftOf(*a, static_cast<uint32_t>(now_ms / 1000)) : 0;
}

// All or nothing: a reply larger than what is left is neither sent nor charged.
bool reply_budget::Spend(uint32_t addr, size_t bytes, int64_t now_ms) {
    std::lock_guard lock(mutex_);
    account* a = Find(addr, false);
    const auto second = static_cast<uint32_t>(now_ms / 1000);
    if (!a || LeftOf(*a, second) < bytes) return false;
    Current(*a, second).out += static_cast<uint32_t>(bytes);
    return true;
}

// ---- nat_server ----------------------------------------------------------

nat_server::nat_server(const std::array<address, 3>& addresses, std::wstring log_path, kavo::clock* clock,
                       peer_table::limits limits)
    : config_(addresses),
      log_(std::move(log_path), true),
      clock_(clock != nullptr ? clock : &kavo::steady_clock()),
      peers_(this, limits),
      limits_(limits),
      budget_(limits) {
    // A null clock falls back to the steady clock; peers_ holds this server so its removals can
    // report through ReportLogin.
    log_.Write(L"start natserver...");
    log_.Write(L"%ls:%d, %ls:%d, %ls:%d<<", to_wide(config_[0].ip).c_str(), config_[0].port,
               to_wide(config_[1].ip).c_str(), config_[1].port, to_wide(config_[2].ip).c_str(), config_[2].port);
}

// Stop joins every thread before the members they use are destroyed.
nat_server::~nat_server() { Stop(); }

void nat_server::SetCallbacks(nat_ser_info_cb info, nat_ser_login_cb login, nat_ser_keep_cb keep) {
    std::lock_guard lock(cb_mutex_);
    info_cb_ = info;
    login_cb_ = login;
    keep_cb_ = keep;
}

// Copies the callback under cb_mutex_ and calls it outside that lock. peer_table::Remove calls
// this while the table lock is held, so a login callback runs then with the table locked.
void nat_server::ReportLogin(const uint8_t* id) {
    nat_ser_login_cb cb;
    {
        std::lock_guard lock(cb_mutex_);
        cb = login_cb_;
    }
    if (cb != nullptr) cb(id_text(id).c_str());
}

// Binds sockets 0, 1 and 2 in order and returns -1 at the first failure; the descriptor is stored
// before bind so Stop closes it and the earlier ones. bound_ keeps the address each socket
// actually got, which the login reply passes on.
int nat_server::Bind() {
    for (int i = 0; i < 3; ++i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(config_[i].port);
        if (::inet_pton(AF_INET, config_[i].ip.c_str(), &sa.sin_addr) != 1) {
            log_.Write(L"m_hSocket%d bind error: %d", i + 1, EINVAL);
            return -1;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            log_.Write(L"m_hSocket%d bind error: %d", i + 1, errno);
            return -1;
        }
        sockets_[i] = fd;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            log_.Write(L"m_hSocket%d bind error: %d", i + 1, errno);
            return -1;
        }
        socklen_t sl = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
        bound_[i] = rdv::endpoint::from(sa);
    }
    return 0;
}

int nat_server::Run() {
    // Refused while threads exist, so a second Run cannot start a second set.
    if (!threads_.empty()) return -1;
    // A server missing one of its addresses would classify every client
    // wrongly, so a bind failure stops the start.
    if (Bind() != 0) {
        log_.Write(L"Bind error...");
        Stop();
        return -1;
    }
    running_ = true;
    // Sweeps count from the start, not from whenever the timer thread first runs.
    started_sec_ = clock_->NowSec();
    static const wchar_t* const errors[] = {L"Thread1 Crate Error", L"WorkThread Crate Error", L"Thread2 Crate Error",
                                            L"Thread3 Crate Error", L"TimeThread Crate Error"};
    // Negative entries select the work and time threads; errors[] follows the same order, so a
    // failure logs the thread that could not start and Stop joins those already running.
    const int order[] = {0, -1, 1, 2, -2};  // receive 1, work, receive 2, 3, time
    for (int k = 0; k < 5; ++k) {
        try {
            const int which = order[k];
            if (which >= 0)
                threads_.emplace_back([this, which] { ReceiveLoop(which); });
            else if (which == -1)
                threads_.emplace_back([this] { WorkLoop(); });
            else
                threads_.emplace_back([this] { TimeLoop(); });
        } catch (const std::exception&) {
            log_.Write(errors[k]);
            Stop();
            return -1;
        }
    }
    return 0;
}

void nat_server::Stop() {
    // Can run more than once: after the first call the descriptors are -1 and threads_ is empty.
    running_ = false;
    // shutdown wakes a receive blocked on the socket; the descriptors are
    // closed only after every thread is gone, so none can be reused under them.
    for (int fd : sockets_)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
        std::lock_guard lock(queue_mutex_);
        queue_cv_.notify_all();
        // The sleeper pointer is read under the same lock TimeLoop sets and clears it under, so it
        // is never interrupted after its sleeper is destroyed.
        if (time_sleeper_ != nullptr) time_sleeper_->Interrupt();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    for (int& fd : sockets_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::lock_guard lock(queue_mutex_);
    // Datagrams still waiting are dropped.
    queue_.clear();
}

void nat_server::ReceiveLoop(int index) {
    const int fd = sockets_[index];
    if (index == 0) log_.Write(L"start ThreadLoop1....<<");
    while (running_) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout lets the loop see running_ turn false within that time even with no
        // traffic.
        const int ready = ::poll(&p, 1, 200);
        if (!running_) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            log_.Write(L"ThreadLoop%d recvfrom error: len: %d, code: %d", index + 1, -1, errno);
            break;
        }
        if (ready == 0) continue;
        auto d = std::make_unique<datagram>();
        socklen_t sl = sizeof d->source;
        // MSG_TRUNC reports a datagram's real length, so one too long for the
        // buffer is seen as such and refused rather than parsed cut short.
        const ssize_t n = ::recvfrom(fd, d->data.data(), d->data.size(), MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&d->source), &sl);
        if (n < 0) {
            // ECONNREFUSED can be left over from an earlier send to a closed port and does not
            // stop the socket.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) continue;
            if (!running_) break;
            log_.Write(L"ThreadLoop%d recvfrom error: len: %d, code: %d", index + 1, -1, errno);
            break;
        }
        // An empty datagram is anybody's to send; it must not stop the socket.
        if (n == 0) continue;
        d->len = static_cast<size_t>(n);
        std::lock_guard lock(queue_mutex_);
        // With kMaxQueued datagrams waiting, new ones are dropped instead of growing memory; only
        // the work thread drains the queue.
        if (queue_.size() >= kMaxQueued) continue;
        queue_.push_back(std::move(d));
        queue_cv_.notify_one();
    }
    if (index == 0) log_.Write(L"end ThreadLoop1....<<");
}

void nat_server::WorkLoop() {
    while (running_) {
        std::unique_ptr<datagram> d;
        {
            std::unique_lock lock(queue_mutex_);
            // The timed wait rechecks running_ every 200 ms even if a notification is missed.
            queue_cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !queue_.empty() || !running_; });
            if (!running_) break;
            if (queue_.empty()) continue;
            d = std::move(queue_.front());
            queue_.pop_front();
        }
        // Parsed outside the queue lock, so the receive threads keep queuing meanwhile.
        OnPacket(d->data.data(), d->len, d->source);
    }
}

void nat_server::TimeLoop() {
    // Sleeps on the server's clock, so a hand-moved one drives the sweeps
    // and a test can wait until a sweep the clock made due is done.
    kavo::clock_sleeper sleeper(*clock_);
    {
        std::lock_guard lock(queue_mutex_);
        time_sleeper_ = &sleeper;
    }
    int64_t last_sweep = started_sec_;
    // SleepFor returns false when Stop interrupts it, ending the loop. A sweep runs once more than
    // kSweepSeconds have passed since the last one, the first counted from Run's start.
    while (running_ && sleeper.SleepFor(std::chrono::milliseconds(200))) {
        const int64_t now = clock_->NowSec();
        if (now - last_sweep > kSweepSeconds) {
            peers_.Expire(now, kExpirySeconds);
            last_sweep = now;
        }
    }
    std::lock_guard lock(queue_mutex_);
    time_sleeper_ = nullptr;
}

void nat_server::SendFrom(int index, const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
    if (sockets_[index] < 0) return;
    // Over budget, the reply is not sent: a real client's retries come with
    // bytes of their own, which earn it the next answer.
    if (!budget_.Spend(to.sin_addr.s_addr, bytes.size(), clock_->NowMs())) return;
    // A lost reply is covered by the client's retries.
    ::sendto(sockets_[index], bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

// A cap shared by all addresses: the count resets when the second changes, so at most
// list_replies_per_second lists go out within one second.
bool nat_server::TakeListReply(int64_t now_ms) {
    std::lock_guard lock(list_rate_mutex_);
    if (now_ms / 1000 != list_second_) {
        list_second_ = now_ms / 1000;
        list_replies_ = 0;
    }
    if (list_replies_ >= limits_.list_replies_per_second) return false;
    ++list_replies_;
    return true;
}

void nat_server::OnPacket(const uint8_t* data, size_t len, const sockaddr_in& source) {
    // Every datagram counts, well-formed or not: it is what its source spent.
    budget_.Received(source.sin_addr.s_addr, len, clock_->NowMs());
    // A malformed request is only logged and gets no reply.
    switch (rdv::check_request(data, len)) {
        case rdv::request_error::none:
            break;
        case rdv::request_error::short_head:
            log_.Write(L"len:%d< STUN_TITLE_LEN: %d", static_cast<int>(len), static_cast<int>(rdv::STUN_TITLE_LEN));
            return;
        case rdv::request_error::short_payload: {
            const rdv::head h = rdv::head::read(data);
            // data_len is the sender's; widen before adding so a huge value cannot overflow.
            log_.Write(L"len:%d< nDataLen: %lld", static_cast<int>(len),
                       static_cast<long long>(rdv::STUN_TITLE_LEN) + h.data_len);
            return;
        }
        case rdv::request_error::oversized:
            log_.Write(L"len:%d> max: %d", static_cast<int>(len), static_cast<int>(rdv::kMaxPacket));
            return;
        case rdv::request_error::bad_length:
            log_.Write(L"len:%d, bad nDataLen: %d", static_cast<int>(len), rdv::head::read(data).data_len);
            return;
    }
    const rdv::head h = rdv::head::read(data);
    const rdv::endpoint from = rdv::endpoint::from(source);
    const std::string id = id_text(h.peer_id.data());
    switch (h.cmd) {
        case rdv::CMD_LOGIN: {
            const int64_t now = clock_->NowSec();
            if (const auto a = peers_.Admit(from, h.peer_id, now); a != peer_table::admission::admitted) {
                // No reply: the client asks again every second and gets in once
                // the record in its way has expired.
                static const wchar_t* const why[] = {L"", L"id in use", L"address in use", L"address full",
                                                     L"table full"};
                log_.Write(L"login refused, id: %ls, %ls<<", to_wide(id).c_str(), why[static_cast<int>(a)]);
                break;
            }
            // The login is reported before the record is inserted; records Admit evicted have
            // already reported theirs.
            ReportLogin(h.peer_id.data());
            peers_.OnLogin(from, h, now);
            nat_ser_info_cb info;
            {
                std::lock_guard lock(cb_mutex_);
                info = info_cb_;
            }
            if (info != nullptr) info(id.c_str(), h.addr.addr, h.addr.port, from.addr, from.port, h.flag);
            // Sent from socket 0, carrying the source as seen and the bound addresses of sockets 1
            // and 2.
            SendFrom(0, rdv::build_login_reply(from, bound_[1], bound_[2]), source);
            break;
        }
        // Each test confirms the sender's record and is answered from a socket other than the
        // login's: TEST2 and TEST3 from socket 1, TEST4 from socket 2.
        case rdv::CMD_TEST2:
            peers_.Confirm(from, h.peer_id);
            SendFrom(1, rdv::build_short_reply(rdv::CMD_TEST2, from), source);
            break;
        case rdv::CMD_TEST3:
            peers_.Confirm(from, h.peer_id);
            SendFrom(1, rdv::build_short_reply(rdv::CMD_TEST3, from), source);
            break;
        case rdv::CMD_TEST4:
            peers_.Confirm(from, h.peer_id);
            SendFrom(2, rdv::build_short_reply(rdv::CMD_TEST4, from), source);
            break;
        case rdv::CMD_KEEP: {
            nat_ser_keep_cb keep;
            {
                std::lock_guard lock(cb_mutex_);
                keep = keep_cb_;
            }
            // The keep callback runs for every keep, before the table checks it belongs to a
            // record; only a matching one earns a reply.
            if (keep != nullptr) keep(id.c_str(), h.upnp, h.style);
            if (peers_.OnKeep(from, h.peer_id, h.style, clock_->NowSec()))
                SendFrom(0, rdv::build_short_reply(rdv::CMD_KEEP, from), source);
            break;
        }
        case rdv::CMD_GET_PEER_LIST: {
            log_.Write(L"CMD_GET_PEER_LIST");
            // Only to a peer logged in from that address, and a few a second:
            // the reply is 24 times the request, so anyone else asking would
            // turn the server on an address that never asked.
            const int64_t now_ms = clock_->NowMs();
            if (!peers_.MayList(from, now_ms)) break;
            // A table larger than one reply can carry, or than the address's
            // byte budget allows, is cut to what fits; the list carries its count.
            const size_t left = budget_.Left(from.addr, now_ms);
            if (left < rdv::kPeerListHead) break;
            // fit is how many whole records the remaining budget pays for after the head; were the
            // head 4 bytes and a record 43, 1000 bytes left would give 996 / 43 = 23.
            const size_t fit = (left - rdv::kPeerListHead) / rdv::kNatInfoLen;
            // Checked after the budget, so a request refused for budget takes no reply from the
            // server-wide count; the address's list token is already spent by then.
            if (!TakeListReply(now_ms)) break;
            // A fit of 0 asks BuildList for no records.
            const int limit = static_cast<int>(std::min<size_t>(fit, rdv::kMaxListedPeers));
            SendFrom(0, rdv::build_peer_list_reply(peers_.BuildList(limit)), source);
            break;
        }
        default:
            log_.Write(L"Parse: unkonw");
            break;
    }
}
