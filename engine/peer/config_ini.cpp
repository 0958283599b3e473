/*
 * Reads the engine and task settings from an INI section and settles the 20-byte peer id when a
 * CConfigIni is built. The peer id comes from the registry value, or from the first adapter
 * address and the time of day, or from random bytes. Those machine facts come through
 * host_identity, whose Linux form reads /sys/class/net, the local clock and std::random_device.
 * Values the host may change later are read and written only under m_lock, through the Locked and
 * Store helpers, and each getter returns a copy.
 */
#include "engine/peer/config_ini.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/mini_registry.h"
#include "foundation/mini_url.h"
#include "foundation/text.h"
#include "platform/time/clock.h"

namespace {

constexpr int kArphrdEther = 1;  // Linux reports wired and wireless adapters alike

// One candidate adapter: its interface index, used to pick the first adapter, and its parsed
// hardware address.
struct adapter {
    int index = 0;
    std::vector<uint8_t> address;
};

std::string read_first_line(const std::filesystem::path& p) {
    // A missing or unreadable file gives an empty line, which every caller treats as unusable.
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff" -> bytes; empty on any malformed part.
std::vector<uint8_t> parse_hw_address(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 3) {
        if (i + 1 >= text.size()) return {};
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        if (i + 2 < text.size() && text[i + 2] != ':') return {};
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

class linux_identity final : public host_identity {
public:
    std::vector<uint8_t> AdapterAddress() override {
        std::vector<adapter> found;
        std::error_code ec;
        // The error_code form turns a missing or unreadable directory into an empty loop, so the
        // method returns empty instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
            const auto& dir = entry.path();
            std::string type = read_first_line(dir / "type");
            if (type.empty() || std::atoi(type.c_str()) != kArphrdEther) continue;
            auto address = parse_hw_address(read_first_line(dir / "address"));
            // An all-zero or short address carries no identity and is skipped.
            if (address.size() < 6 || std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; }))
                continue;
            // A missing ifindex file reads as index 0.
            found.push_back({std::atoi(read_first_line(dir / "ifindex").c_str()), std::move(address)});
        }
        if (found.empty()) return {};
        // The system's own adapter order: interface index.
        auto first = std::min_element(found.begin(), found.end(),
                                      [](const adapter& a, const adapter& b) { return a.index < b.index; });
        return first->address;
    }

    void LocalTime(int& hours, int& minutes, int& seconds) override {
        // localtime_r fills the caller's tm, so no static buffer is shared with other threads.
        const std::time_t now = static_cast<std::time_t>(kavo::wall_clock().NowSec());
        std::tm tm{};
        localtime_r(&now, &tm);
        hours = tm.tm_hour;
        minutes = tm.tm_min;
        seconds = tm.tm_sec;
    }

    std::array<uint8_t, 16> NewGuid() override {
        std::random_device rd;
        std::array<uint8_t, 16> g{};
        // Each byte takes the low 8 bits of one random_device draw.
        for (auto& b : g) b = static_cast<uint8_t>(rd());
        g[7] = static_cast<uint8_t>((g[7] & 0x0f) | 0x40);  // version 4, as a fresh GUID has
        // The top two bits 10 mark the RFC 4122 variant.
        g[8] = static_cast<uint8_t>((g[8] & 0x3f) | 0x80);
        return g;
    }
};

}  // namespace

host_identity& system_identity() {
    // Never destroyed: an engine thread may still read it while the
    // process runs its exit handlers.
    static linux_identity* identity = new linux_identity;
    return *identity;
}

CConfigIni::CConfigIni(std::wstring ini_path, host_identity& identity)
    : mini_inifile(std::move(ini_path)), identity_(identity) {
    // The peer id is settled before the INI keys are read, so it never depends on them.
    LoadPeerId(m_PeerId.data());
    LoadIni();
}

// Counts, intervals and rates are never negative; a negative value in the
// file is a typing error, so the key's read default stands instead.
int CConfigIni::ReadCount(std::wstring_view key, int def) {
    int v = GetInt(kSection, key, def);
    return v < 0 ? def : v;
}

// A port outside 0..65535 would silently wrap to another port.
uint16_t CConfigIni::ReadPort(std::wstring_view key, uint16_t def) {
    int v = GetInt(kSection, key, def);
    return (v < 0 || v > 65535) ? def : static_cast<uint16_t>(v);
}

void CConfigIni::LoadIni() {
    // Largest cache (MiB) whose byte count still fits the 32-bit field.
    constexpr int kMaxCacheMiB = 4095;

    m_bUseHashName = GetBool(kSection, L"UseHashName", false);
    SetReportIP(GetString(kSection, L"ReportIP", L""));
    m_strBindIP = GetString(kSection, L"BindIP", L"");
    m_bAddExt = GetBool(kSection, L"AddExt", false);
    m_strExtName = GetString(kSection, L"ExtName", L"");
    m_nMaxConnTrackerCount = ReadCount(L"MaxConnTrackerCount", 60);
    m_nMaxConnUserCount = ReadCount(L"MaxConnUserCount", 3);
    m_nMaxOpenFile = ReadCount(L"MaxOpenFile", 0);
    m_bIsFixPort = GetBool(kSection, L"IsFixPort", true);
    // A port value outside 0..65535 in the file falls back to the default: MaxPort=70000 gives
    // 9999.
    m_uFixPort = ReadPort(L"FixPort", 8875);
    m_uMinPort = ReadPort(L"MinPort", 9001);
    m_uMaxPort = ReadPort(L"MaxPort", 9999);
    m_nMaxPeerCount = ReadCount(L"MaxPeerCount", 100);
    m_nMaxUploads = ReadCount(L"MaxUploads", 25);
    m_nRequestBacklogCount = ReadCount(L"RequestBacklogCount", 5);
    m_nMaxMsgLength = ReadCount(L"MaxMsgLength", 8388608);
    m_bListenPort = GetBool(kSection, L"ListenPort", true);
    m_nKeepaliveInterval = ReadCount(L"KeepaliveInterval", 120);
    m_nRerequestTrackerInterval = ReadCount(L"RerequestTrackerInterval", 300);
    // The rate setters take m_lock, because the host may change these values while the task runs.
    SetMaxUploadRate(ReadCount(L"MaxUploadRate", 0));
    SetMaxDownloadRate(ReadCount(L"MaxDownloadRate", 0));
    m_nPeerMaxUploadRate = ReadCount(L"PeerMaxUploadRate", 0);
    m_bCreateZeroFile = GetBool(kSection, L"CreateZeroFile", true);
    m_nMaxRatePeriod = ReadCount(L"MaxRatePeriod", 3);
    m_nSnubTime = ReadCount(L"SnubTime", 60);
    m_nHttpMaxCount = ReadCount(L"HttpMaxCount", 5);
    m_nHttpTimeOut = ReadCount(L"HttpTimeOut", 10);
    m_bAddExt = GetBool(kSection, L"AddExt", false);
    // CacheSize=5000 is clamped to 4095, which gives 4095 << 20 = 4,293,918,720 bytes; 4096 would
    // shift to 2^32 and wrap to 0.
    int cache_mib = std::min(ReadCount(L"CacheSize", 0), kMaxCacheMiB);
    m_nCacheSize = static_cast<uint32_t>(cache_mib) << 20;
    SetSeqPicker(GetBool(kSection, L"SeqPicker", false));
    m_strScheme = GetString(kSection, L"Scheme", L"HTTP");
    // Upper-casing makes "http" and "HTTP" the same scheme.
    upper_wide(m_strScheme);
    m_bTrackerCompact = GetBool(kSection, L"tracker_compact", false);
    m_bCreateSparseFile = GetBool(kSection, L"create_sparse_file", true);
}

bool CConfigIni::MakePeerIdFromMac(std::string& id20) {
    std::vector<uint8_t> address = identity_.AdapterAddress();
    // Wired and wireless adapters have 6-byte addresses; anything shorter
    // would leave a hole before the time digits.
    if (address.size() < 6) return false;
    // "P2P", 12 hex digits and 6 time digits make 21 characters, so the cut to 20 drops the last
    // seconds digit: adapter 00:1A:2B:3C:4D:5E at 14:07:09 gives "P2P001A2B3C4D5E14070".
    std::string text = "P2P";
    char hex[3];
    for (size_t i = 0; i < 6; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", address[i]);
        text += hex;
    }
    int h = 0, m = 0, s = 0;
    identity_.LocalTime(h, m, s);
    char hms[16];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d", h, m, s);
    text += hms;
    id20 = text.substr(0, 20);
    return id20.size() == 20;
}

void CConfigIni::LoadPeerId(uint8_t out[20]) {
    mini_registry key;
    if (key.Open(kRegistryKey, true)) {
        std::string stored = to_ansi(key.QueryString(kPeerIdValue));
        // A stored value of exactly 20 characters is used as it is; any other length counts as
        // absent, and a new id replaces it.
        if (stored.size() == 20) {
            std::copy(stored.begin(), stored.end(), out);
            return;
        }
        std::string made;
        if (MakePeerIdFromMac(made)) {
            // Kept for this run even when it cannot be stored: the next
            // start then makes another, as on a machine without a registry.
            (void)key.SetString(kPeerIdValue, to_wide(made));
            std::copy(made.begin(), made.end(), out);
            return;
        }
    }
    // Not stored, so it changes with every construction.
    static constexpr char kPrefix[] = "P2P_";
    // Only the four letters are copied, not the terminator, so the 16 GUID bytes fill positions
    // 4..19.
    std::copy(kPrefix, kPrefix + 4, out);
    auto guid = identity_.NewGuid();
    std::copy(guid.begin(), guid.end(), out + 4);
}

std::wstring CConfigIni::GetReportIP() { return Locked(m_strReportIP); }
void CConfigIni::SetReportIP(std::wstring_view ip) { Store(m_strReportIP, std::wstring(ip)); }

void CConfigIni::AddResUrl(std::wstring_view url) {
    mini_lock lock(m_lock);
    m_vResUrls.emplace_back(url);
}

bool CConfigIni::AddExtAnnounce(std::wstring_view url) {
    mini_url parsed;
    if (!parsed.Parse(url)) return false;
    std::wstring rebuilt = L"http://" + parsed.GetHost() + L":" + std::to_wstring(parsed.port) + L"/announce";
    if (rebuilt.size() < 20) return false;
    std::wstring upper = rebuilt;
    upper_wide(upper);
    // The duplicate check and the append happen under one lock, so two threads cannot both add the
    // same URL.
    mini_lock lock(m_lock);
    for (const auto& known : m_vExtAnnounces) {
        std::wstring k = known;
        upper_wide(k);
        if (k == upper) return false;
    }
    m_vExtAnnounces.push_back(std::move(rebuilt));
    return true;
}

std::vector<std::wstring> CConfigIni::GetResUrls() { return Locked(m_vResUrls); }
std::vector<std::wstring> CConfigIni::GetExtAnnounces() { return Locked(m_vExtAnnounces); }

bool CConfigIni::GetSeqPicker() { return Locked(m_bSeqPicker); }
void CConfigIni::SetSeqPicker(bool on) { Store(m_bSeqPicker, on); }
int32_t CConfigIni::GetMaxUploadRate() { return Locked(m_nMaxUploadRate); }
void CConfigIni::SetMaxUploadRate(int32_t rate) { Store(m_nMaxUploadRate, rate); }
int32_t CConfigIni::GetMaxDownloadRate() { return Locked(m_nMaxDownloadRate); }
void CConfigIni::SetMaxDownloadRate(int32_t rate) { Store(m_nMaxDownloadRate, rate); }
bool CConfigIni::UseHashName() { return Locked(m_bUseHashName); }
std::wstring CConfigIni::TempExtension() {
    mini_lock lock(m_lock);
    // The extension counts only while AddExt is on; otherwise an empty string means no temporary
    // extension.
    return m_bAddExt ? m_strExtName : std::wstring();
}
