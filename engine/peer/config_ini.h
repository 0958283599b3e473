#pragma once
// Engine and task settings read from section "Vossberg" of an INI file,
// the engine's peer id, the web-seed byte count and the URL lists the host
// adds to a task. The run-time counters of the data layer live with the
// components that count them.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/task_settings.h"
#include "foundation/mini_inifile.h"
#include "foundation/mini_mutex.h"

// Where the peer id comes from: the machine's first wired or wireless
// adapter, the local time of day and fresh random bytes. Tests substitute it.
class host_identity {
public:
    virtual ~host_identity() = default;
    // Hardware address of the first Ethernet or wireless adapter; empty when
    // there is none.
    virtual std::vector<uint8_t> AdapterAddress() = 0;
    // Local time of day.
    virtual void LocalTime(int& hours, int& minutes, int& seconds) = 0;
    // 16 fresh random bytes (a new GUID's worth).
    virtual std::array<uint8_t, 16> NewGuid() = 0;
};

// The real machine: adapters from /sys/class/net, the local clock, the
// kernel's random source.
host_identity& system_identity();

class CConfigIni : public mini_inifile, public task_settings {
public:
    static constexpr std::wstring_view kSection = L"Vossberg";
    static constexpr std::wstring_view kRegistryKey = L"SOFTWARE\\Harnfold";
    static constexpr std::wstring_view kPeerIdValue = L"WEXID";

    explicit CConfigIni(std::wstring ini_path, host_identity& identity = system_identity());
    ~CConfigIni() override = default;
    CConfigIni(const CConfigIni&) = delete;
    CConfigIni& operator=(const CConfigIni&) = delete;

    // Reads every key of the section; a missing key gives its read default.
    void LoadIni();
    // Settles the 20-byte peer id: the stored registry value, else a new
    // adapter-based id (stored), else a random one (not stored).
    void LoadPeerId(uint8_t out[20]);
    // "P2P", twelve hex digits of the adapter address, five digits of the
    // time of day; false when the machine has no suitable adapter.
    bool MakePeerIdFromMac(std::string& id20);

    std::wstring GetReportIP();
    void SetReportIP(std::wstring_view ip);
    void AddResUrl(std::wstring_view url);
    // Adds "http://host:port/announce" made from the URL unless it is too
    // short or already listed (letter case ignored). Returns whether added.
    bool AddExtAnnounce(std::wstring_view url);
    std::vector<std::wstring> GetResUrls();
    std::vector<std::wstring> GetExtAnnounces();

    // task_settings
    uint32_t CacheSize() override { return m_nCacheSize.load(); }
    bool GetSeqPicker() override;
    bool UseHashName() override;
    std::wstring TempExtension() override;

    // Fields the host may change while the task runs.
    void SetSeqPicker(bool on);
    int32_t GetMaxUploadRate();
    void SetMaxUploadRate(int32_t rate);
    int32_t GetMaxDownloadRate();
    void SetMaxDownloadRate(int32_t rate);

    mini_mutex& Lock() { return m_lock; }

    // Settings; fixed after construction unless a setter above covers them.
    std::wstring m_strReportIP;  // guarded by m_lock
    std::wstring m_strBindIP;
    int32_t m_nMaxConnTrackerCount = 60;
    int32_t m_nMaxConnUserCount = 3;
    int32_t m_nMaxOpenFile = 0;
    bool m_bIsFixPort = true;
    uint16_t m_uFixPort = 8578;
    uint16_t m_uMinPort = 9001;
    uint16_t m_uMaxPort = 9999;
    int32_t m_nMaxPeerCount = 100;
    int32_t m_nMaxUploads = 25;
    int32_t m_nRequestBacklogCount = 5;
    int32_t m_nMaxMsgLength = 8388608;
    bool m_bListenPort = true;
    int32_t m_nKeepaliveInterval = 120;
    int32_t m_nRerequestTrackerInterval = 300;
    int32_t m_nMaxUploadRate = 0;    // guarded by m_lock
    int32_t m_nMaxDownloadRate = 0;  // guarded by m_lock
    int32_t m_nPeerMaxUploadRate = 0;
    bool m_bCreateZeroFile = true;
    std::array<uint8_t, 20> m_PeerId{};
    int32_t m_nMaxRatePeriod = 3;
    int32_t m_nSnubTime = 60;
    int32_t m_nHttpMaxCount = 5;
    int32_t m_nHttpTimeOut = 10;
    bool m_bAddExt = false;
    std::wstring m_strExtName = L".bt!";

    std::atomic<uint32_t> m_nCacheSize{0};  // bytes; the host may change it
    // Bytes the web seeds delivered, written on the task thread and read by
    // the task getter.
    std::atomic<int64_t> m_lHttpDownSize{0};

    bool m_bSeqPicker = false;  // guarded by m_lock
    std::wstring m_strScheme = L"HTTP";
    bool m_bTrackerCompact = false;
    bool m_bCreateSparseFile = true;
    bool m_bUseHashName = false;
    std::atomic<bool> m_bUpnpOn{false};
    std::atomic<uint16_t> m_uUpnpPort{0};

private:
    int ReadCount(std::wstring_view key, int def);
    uint16_t ReadPort(std::wstring_view key, uint16_t def);
    template <class T>
    T Locked(const T& field) {
        mini_lock lock(m_lock);
        return field;
    }
    template <class T>
    void Store(T& field, T value) {
        mini_lock lock(m_lock);
        field = std::move(value);
    }

    host_identity& identity_;
    mini_mutex m_lock;
    std::vector<std::wstring> m_vResUrls;       // guarded by m_lock
    std::vector<std::wstring> m_vExtAnnounces;  // guarded by m_lock
};
