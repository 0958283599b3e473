/*
 * Runs a thread that reports to the first reachable statistics server: an install report when the
 * machine id was just made, then a start report, then a play report each time SetPending leaves a
 * 40-character hash. Each message is a 12-byte little-endian head (type, zero, length) and a
 * bencoded dictionary, and a reply has the same head. A non-empty reply payload to install or
 * start becomes the text GetAdInfo returns. mutex_ guards the pending hash, server id and that
 * text between callers and the thread, and Stop cancels the socket and wakes the wait so the
 * thread can end.
 */
#include "service/ad_thread.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "foundation/bencode.h"
#include "foundation/mini_httpreq.h"
#include "foundation/mini_log.h"
#include "foundation/mini_registry.h"
#include "foundation/mini_url.h"
#include "foundation/text.h"

namespace {

// How many times a host name is looked up before the next server is tried.
constexpr int kNameLookups = 6;

void put_u32(std::string& out, uint32_t v) {
    // Least significant byte first: 0x01020304 appends 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get_u32(std::string_view in, size_t at) {
    uint32_t v = 0;
    // The inverse of put_u32, reading from the highest byte down; the caller must have at least
    // four bytes from `at`.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
    return v;
}

std::string cpu_from_proc() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The first "model name" line wins; its value is the text after the first colon, trimmed.
        if (!line.starts_with("model name")) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        trim_ansi(value);
        return value;
    }
    return {};
}

}  // namespace

std::string build_report(report_type type, std::string_view payload) {
    std::string out;
    out.reserve(kReportHead + payload.size());
    put_u32(out, static_cast<uint32_t>(type));
    put_u32(out, 0);
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

bool parse_report_reply(std::string_view bytes, report_type type, std::string& payload) {
    if (bytes.size() < kReportHead || get_u32(bytes, 0) != static_cast<uint32_t>(type)) return false;
    // The length is widened to 64 bits so that adding the head cannot wrap; a 30-byte reply
    // declaring 20 fails, since 32 > 30.
    const uint64_t len = get_u32(bytes, 8);
    if (kReportHead + len > bytes.size()) return false;
    payload.assign(bytes.substr(kReportHead, static_cast<size_t>(len)));
    return true;
}

std::string new_machine_guid() {
    uint8_t b[16];
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        // An error or a zero return yields an empty id rather than a partly random one.
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // random GUID
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    // The first three groups are assembled most significant byte first from bytes 0 to 7; the last
    // two groups print byte by byte.
    const uint32_t d1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    const unsigned d2 = (unsigned{b[4]} << 8) | b[5];
    const unsigned d3 = (unsigned{b[6]} << 8) | b[7];
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, b[8], b[9], b[10],
                  b[11], b[12], b[13], b[14], b[15]);
    return text;
}

machine_facts machine_facts::read() {
    machine_facts f;
    if (const auto v = read_os_version()) {
        f.os_major = v->major;
        f.os_minor = v->minor;
    }
    mini_registry reg;
    // The CPU name comes from the registry first, then from /proc/cpuinfo, then from a fixed text.
    if (reg.Open(L"Hardware\\Description\\System\\CentralProcessor\\0", false))
        f.cpu = to_ansi(reg.QueryString(L"ProcessorNameString"));
    if (f.cpu.empty()) f.cpu = cpu_from_proc();
    if (f.cpu.empty()) f.cpu = wide_to_ansi(L"未知");
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Memory is page count times page size; it stays 0 when either value is unknown.
    if (pages > 0 && page > 0) f.mem_bytes = static_cast<int64_t>(pages) * page;
    utsname name{};
    if (::uname(&name) == 0) f.x64 = std::strcmp(name.machine, "x86_64") == 0 || std::strcmp(name.machine, "ia64") == 0;
    return f;
}

ad_thread_settings ad_thread_settings::from(const remote_config& cfg) {
    ad_thread_settings s;
    s.servers = stat_endpoints(cfg.stat_host);
    s.connect_timeout_ms = cfg.server_connect_timeout_ms;
    s.io_timeout_ms = cfg.io_timeout_ms;
    return s;
}

ad_thread::ad_thread(mini_log* log) : ad_thread(log, ad_thread_settings::from(remote_config::load_default())) {}

ad_thread::ad_thread(mini_log* log, ad_thread_settings settings) : log_(log), settings_(std::move(settings)) {
    // The id comes before Start because the thread reads new_machine_ and machine_id_ without the
    // mutex.
    LoadMachineId();
    if (!Start() && log_) log_->Write(L"start ad thread failed<<");
}

ad_thread::~ad_thread() { Stop(); }

void ad_thread::LoadMachineId() {
    mini_registry reg;
    // When the key can't be opened, each run makes a fresh id and counts as a new machine.
    if (!reg.Open(L"SOFTWARE\\kavo", true)) {
        if (log_) log_->Write(L"open reg error<<");
        machine_id_ = new_machine_guid();
        new_machine_ = true;
        return;
    }
    std::string stored = to_ansi(reg.QueryString(L"kavo_id"));
    if (stored.size() > 127) stored.resize(127);
    if (!stored.empty()) {
        machine_id_ = stored;
        return;
    }
    // An empty id from a failed random source is not stored, yet the run still reports as new.
    machine_id_ = new_machine_guid();
    // Not stored, the next start is a new machine again; this run goes on.
    if (!machine_id_.empty() && !reg.SetString(L"kavo_id", to_wide(machine_id_)) && log_)
        log_->Write(L"write reg error<<");
    new_machine_ = true;
}

bool ad_thread::Stop() {
    {
        // The flag is cleared under the mutex so the wait predicate sees it. Cancel then breaks
        // off a blocking socket call, and notify ends the wait before the base Stop runs.
        std::lock_guard lock(mutex_);
        m_running = false;
    }
    sock_.Cancel();
    wake_.notify_all();
    mini_thread::Stop();
    sock_.Close();
    return true;
}

void ad_thread::SetPending(std::string_view hash, std::string_view server_id) {
    std::lock_guard lock(mutex_);
    // A newer hash replaces one that has not been sent yet.
    pending_hash_ = hash;
    server_id_ = server_id;
}

void ad_thread::GetPending(std::string& hash, std::string& server_id) const {
    std::lock_guard lock(mutex_);
    hash = pending_hash_;
    server_id = server_id_;
}

std::string ad_thread::GetAdInfo() const {
    std::lock_guard lock(mutex_);
    return ad_text_;
}

std::string ad_thread::BuildPayload(report_type type, std::string_view hash, std::string_view server_id) const {
    CAtomDicti d;
    const auto text = [&](const char* key, std::string_view value) {
        d.Put(key, std::make_unique<CAtomString>(std::string(value)));
    };
    const auto number = [&](const char* key, int64_t value) { d.Put(key, std::make_unique<CAtomLong>(value)); };
    text("hwid", machine_id_);
    if (type == report_type::install) {
        const machine_facts f = machine_facts::read();
        number("maver", f.os_major);
        number("miver", f.os_minor);
        number("prostyle", f.product_type);
        text("softver", kSoftVersion);
        text("cpu", f.cpu);
        number("device", 1);
        number("memsize", f.mem_bytes);
        number("x64", f.x64 ? 1 : 0);
    } else if (type == report_type::play) {
        text("svrid", server_id);
        text("hash", hash);
    }
    return bencode_encode(d);
}

bool ad_thread::ConnectAny() {
    // Servers are tried in order and an unparsable URL is skipped; the stop flag is checked before
    // each server and each lookup.
    for (const auto& server : settings_.servers) {
        if (!IsRunning()) return false;
        mini_url url;
        if (!url.Parse(server)) continue;
        const std::string host = to_ansi(url.GetHost());
        uint32_t ip = 0;
        bool resolved = false;
        for (int i = 0; i < kNameLookups && IsRunning() && !resolved; ++i)
            resolved = resolve_ipv4(host, ip, settings_.connect_timeout_ms);
        if (resolved && sock_.Connect(ip, url.port, settings_.connect_timeout_ms) == tcp_client::result::ok)
            return true;
    }
    return false;
}

bool ad_thread::SendReport(report_type type) {
    sock_.Close();
    if (!ConnectAny()) return false;
    std::string hash;
    std::string server_id;
    if (type == report_type::play) {
        GetPending(hash, server_id);
        // A play report needs a 40-character hash; otherwise nothing is sent.
        if (hash.size() != 40) {
            sock_.Close();
            return false;
        }
    }
    const std::string message = build_report(type, BuildPayload(type, hash, server_id));
    bool counted = false;
    std::string reply;
    std::string payload;
    if (sock_.SendAll(message, settings_.io_timeout_ms) == tcp_client::result::ok) {
        // A reply fits the 1024-byte buffer, head included; it may come in
        // more than one segment.
        while (reply.size() < kReportReplyCap) {
            if (sock_.RecvSome(reply, kReportReplyCap - reply.size(), settings_.io_timeout_ms) !=
                tcp_client::result::ok)
                break;
            // Reading stops once the head and its declared payload are in: a head declaring 50
            // stops at 62 bytes.
            if (reply.size() >= kReportHead && kReportHead + get_u32(reply, 8) <= reply.size()) break;
        }
        // A reply cut short by a timeout or by the cap fails to parse, and the report is not
        // counted.
        counted = parse_report_reply(reply, type, payload);
    }
    sock_.Close();
    if (!counted) return false;
    std::lock_guard lock(mutex_);
    if (type == report_type::play) {
        // Only the hash that was sent is cleared; one set meanwhile stays pending.
        if (pending_hash_ == hash) {
            pending_hash_.clear();
            server_id_.clear();
        }
    } else if (!payload.empty()) {
        // An empty reply to install or start keeps the earlier text.
        ad_text_ = payload;
    }
    return true;
}

int ad_thread::OnThreadProc() {
    // Install is reported only for a new machine, and start follows unless Stop came in between.
    if (new_machine_) SendReport(report_type::install);
    if (IsRunning()) SendReport(report_type::start);
    std::unique_lock lock(mutex_);
    while (IsRunning()) {
        if (pending_hash_.size() == 40) {
            const std::string hash = pending_hash_;
            // The lock is released during the network exchange so that SetPending and GetAdInfo
            // don't wait on it.
            lock.unlock();
            SendReport(report_type::play);
            lock.lock();
            // Sent or dropped, this hash is done; a newer one waits its turn.
            if (pending_hash_ == hash) {
                pending_hash_.clear();
                server_id_.clear();
            }
            continue;
        }
        // SetPending does not notify, so a new hash is picked up at the next poll, up to poll_ms
        // later (500 by default).
        wake_.wait_for(lock, std::chrono::milliseconds(settings_.poll_ms), [&] { return !IsRunning(); });
    }
    return 0;
}
