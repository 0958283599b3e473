/*
 * Tests the INI-backed configuration against files written into a sandbox and a fake host
 * identity. It checks the default and read value of each key, the fallbacks for out-of-range
 * values, and the settings handed to the data layer through task_settings. It also checks the peer
 * id, which is built from the adapter address and clock, stored in the registry and reused by
 * later constructions within a test. The tracker and resource URL lists are checked at the end.
 */
#include "engine/peer/config_ini.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "foundation/mini_registry.h"
#include "platform/fs/fs.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// A machine whose adapter, clock and random bytes the test decides.
class fake_identity : public host_identity {
public:
    // Six bytes give an id of the form P2P plus twelve hex digits; empty and three-byte addresses
    // yield a random id instead.
    std::vector<uint8_t> address{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    // The clock is read into the id. With 12:34:56 the tests expect the digits 12345, and with the
    // seconds at 7 they expect 12340, so only the tens digit of the seconds counts.
    int h = 12, m = 34, s = 56;
    // Each NewGuid fills all sixteen bytes with this value and then increments it, so two
    // constructions in a row get different random ids.
    uint8_t next_guid = 1;

    std::vector<uint8_t> AdapterAddress() override { return address; }
    void LocalTime(int& hours, int& minutes, int& seconds) override {
        hours = h;
        minutes = m;
        seconds = s;
    }
    std::array<uint8_t, 16> NewGuid() override {
        std::array<uint8_t, 16> g{};
        g.fill(next_guid++);
        return g;
    }
};

class ConfigIniTest : public ::testing::Test {
protected:
    // Each call overwrites the same file. The temporary stream is flushed and closed at the end of
    // the statement, before the path is converted for the constructor.
    std::wstring WriteIni(const std::string& body) {
        fs::path p = dir_ / "Harnfold.ini";
        std::ofstream(p) << body;
        return kavo::platform::from_fs_name(p.native());
    }
    // A path in the sandbox that is never written, so the constructor finds no file.
    std::wstring MissingIni() { return kavo::platform::from_fs_name((dir_ / "absent.ini").native()); }

    // Returns a marker when the key cannot be opened, so a missing key is told apart from an empty
    // stored value.
    static std::wstring StoredId() {
        mini_registry key;
        if (!key.Open(CConfigIni::kRegistryKey, false)) return L"<no key>";
        return key.QueryString(CConfigIni::kPeerIdValue);
    }
    // ASSERT_TRUE in a void helper ends only this helper on failure; the calling test goes on.
    static void StoreId(const std::wstring& id) {
        mini_registry key;
        ASSERT_TRUE(key.Open(CConfigIni::kRegistryKey, true));
        ASSERT_TRUE(key.SetString(CConfigIni::kPeerIdValue, id));
    }
    // Copies every byte of m_PeerId into a string so ids compare as text.
    static std::string IdText(const CConfigIni& c) { return std::string(c.m_PeerId.begin(), c.m_PeerId.end()); }

    // Declared before dir_ so that the sandbox exists when dir_ takes its path, because member
    // order sets the order of initialization.
    kavo_test::sandbox box_;
    const fs::path dir_ = box_.path();
    fake_identity identity_;
};

// Every field as read; the table below compares it with the expectation.
struct field_case {
    const char* name;
    // Returns int64_t so that flags, unsigned ports and byte counts all compare against one
    // column.
    std::function<int64_t(CConfigIni&)> get;
    int64_t missing;  // value when the key is absent
    const char* ini;  // text written for the key
    int64_t read;     // value read from that text
};

const std::vector<field_case>& field_cases() {
    // Built once as a function-local static. Each read value differs from its missing value, so a
    // key that is ignored shows as a failure. CacheSize is written in MiB and read as bytes, so 50
    // gives 52428800.
    static const std::vector<field_case> cases = {
        {"UseHashName", [](CConfigIni& c) { return c.m_bUseHashName; }, 0, "1", 1},
        {"MaxConnTrackerCount", [](CConfigIni& c) { return c.m_nMaxConnTrackerCount; }, 60, "61", 61},
        {"MaxConnUserCount", [](CConfigIni& c) { return c.m_nMaxConnUserCount; }, 3, "4", 4},
        {"MaxOpenFile", [](CConfigIni& c) { return c.m_nMaxOpenFile; }, 0, "7", 7},
        {"IsFixPort", [](CConfigIni& c) { return c.m_bIsFixPort; }, 1, "0", 0},
        {"FixPort", [](CConfigIni& c) { return c.m_uFixPort; }, 8875, "65535", 65535},
        {"MinPort", [](CConfigIni& c) { return c.m_uMinPort; }, 9001, "0", 0},
        {"MaxPort", [](CConfigIni& c) { return c.m_uMaxPort; }, 9999, "12000", 12000},
        {"MaxPeerCount", [](CConfigIni& c) { return c.m_nMaxPeerCount; }, 100, "55", 55},
        {"MaxUploads", [](CConfigIni& c) { return c.m_nMaxUploads; }, 25, "0", 0},
        {"RequestBacklogCount", [](CConfigIni& c) { return c.m_nRequestBacklogCount; }, 5, "9", 9},
        {"MaxMsgLength", [](CConfigIni& c) { return c.m_nMaxMsgLength; }, 8388608, "131072", 131072},
        {"ListenPort", [](CConfigIni& c) { return c.m_bListenPort; }, 1, "0", 0},
        {"KeepaliveInterval", [](CConfigIni& c) { return c.m_nKeepaliveInterval; }, 120, "30", 30},
        {"RerequestTrackerInterval", [](CConfigIni& c) { return c.m_nRerequestTrackerInterval; }, 300, "60", 60},
        {"MaxUploadRate", [](CConfigIni& c) { return c.GetMaxUploadRate(); }, 0, "65536", 65536},
        {"MaxDownloadRate", [](CConfigIni& c) { return c.GetMaxDownloadRate(); }, 0, "1048576", 1048576},
        {"PeerMaxUploadRate", [](CConfigIni& c) { return c.m_nPeerMaxUploadRate; }, 0, "100", 100},
        {"CreateZeroFile", [](CConfigIni& c) { return c.m_bCreateZeroFile; }, 1, "0", 0},
        {"MaxRatePeriod", [](CConfigIni& c) { return c.m_nMaxRatePeriod; }, 3, "20", 20},
        {"SnubTime", [](CConfigIni& c) { return c.m_nSnubTime; }, 60, "90", 90},
        {"HttpMaxCount", [](CConfigIni& c) { return c.m_nHttpMaxCount; }, 5, "2", 2},
        {"HttpTimeOut", [](CConfigIni& c) { return c.m_nHttpTimeOut; }, 10, "15", 15},
        {"AddExt", [](CConfigIni& c) { return c.m_bAddExt; }, 0, "1", 1},
        {"CacheSize", [](CConfigIni& c) { return int64_t{c.m_nCacheSize}; }, 0, "50", 52428800},
        {"SeqPicker", [](CConfigIni& c) { return c.GetSeqPicker(); }, 0, "1", 1},
        {"tracker_compact", [](CConfigIni& c) { return c.m_bTrackerCompact; }, 0, "1", 1},
        {"create_sparse_file", [](CConfigIni& c) { return c.m_bCreateSparseFile; }, 1, "0", 0},
    };
    return cases;
}

TEST_F(ConfigIniTest, MissingFileGivesReadDefaultsNotBuiltInValues) {
    CConfigIni c(MissingIni(), identity_);
    for (const auto& f : field_cases()) EXPECT_EQ(f.get(c), f.missing) << f.name;
    // The built-in suffix and port give way to the read defaults.
    EXPECT_EQ(c.m_strExtName, L"");
    EXPECT_EQ(c.m_uFixPort, 8875);
    EXPECT_EQ(c.m_strScheme, L"HTTP");
    EXPECT_EQ(c.GetReportIP(), L"");
    EXPECT_EQ(c.m_strBindIP, L"");
    EXPECT_TRUE(c.GetResUrls().empty());
    EXPECT_TRUE(c.GetExtAnnounces().empty());
}

TEST_F(ConfigIniTest, ReadsEveryKeyOfTheSection) {
    // The same key under another section comes first and must not be taken. The section name is in
    // lower case here but capitalized in the other tests, so the match is expected to ignore case.
    std::string body = "[Other]\nMaxPeerCount=1\n[vossberg]\n";
    for (const auto& f : field_cases()) body += std::string(f.name) + "=" + f.ini + "\n";
    // The scheme is written in lower case and expected back upper-cased.
    body += "ReportIP=10.0.0.7\nBindIP=10.0.0.8\nExtName=.part\nScheme=https\n";
    CConfigIni c(WriteIni(body), identity_);
    for (const auto& f : field_cases()) EXPECT_EQ(f.get(c), f.read) << f.name;
    EXPECT_EQ(c.GetReportIP(), L"10.0.0.7");
    EXPECT_EQ(c.m_strBindIP, L"10.0.0.8");
    EXPECT_EQ(c.m_strExtName, L".part");
    EXPECT_EQ(c.m_strScheme, L"HTTPS");
}

// What the data layer sees of the file through task_settings: a suffix only
// when it is switched on, and the cache in bytes.
TEST_F(ConfigIniTest, HandsTheDataLayerItsSettings) {
    struct {
        const char* body;
        uint32_t cache;
        bool hash_name;
        std::wstring extension;
    } cases[] = {
        {"", 0, false, L""},
        {"CacheSize=2\nUseHashName=1\nAddExt=1\nExtName=.part\n", 2u << 20, true, L".part"},
        {"AddExt=0\nExtName=.part\n", 0, false, L""},
        {"AddExt=1\n", 0, false, L""},
    };
    // The suffix appears only when AddExt is 1 and ExtName is non-empty, so AddExt=1 alone yields
    // none. CacheSize=2 gives 2u << 20 = 2097152 bytes.
    for (const auto& k : cases) {
        CConfigIni c(WriteIni(std::string("[Vossberg]\n") + k.body), identity_);
        // Read through the task_settings base, as the data layer sees them.
        task_settings& s = c;
        EXPECT_EQ(s.CacheSize(), k.cache) << k.body;
        EXPECT_EQ(s.UseHashName(), k.hash_name) << k.body;
        EXPECT_EQ(s.TempExtension(), k.extension) << k.body;
    }
}

TEST_F(ConfigIniTest, OutOfRangeValuesFallBackOrClamp) {
    struct {
        const char* line;
        std::function<int64_t(CConfigIni&)> get;
        int64_t expected;
    } cases[] = {
        // A port past 16 bits must not wrap to some other port.
        {"FixPort=70000", [](CConfigIni& c) { return c.m_uFixPort; }, 8875},
        {"MinPort=-1", [](CConfigIni& c) { return c.m_uMinPort; }, 9001},
        {"MaxPeerCount=-5", [](CConfigIni& c) { return c.m_nMaxPeerCount; }, 100},
        {"MaxDownloadRate=-100", [](CConfigIni& c) { return c.GetMaxDownloadRate(); }, 0},
        {"KeepaliveInterval=-1", [](CConfigIni& c) { return c.m_nKeepaliveInterval; }, 120},
        // MiB to bytes must not overflow the 32-bit field.
        {"CacheSize=100000", [](CConfigIni& c) { return int64_t{c.m_nCacheSize}; }, int64_t{4095} << 20},
        {"CacheSize=-3", [](CConfigIni& c) { return int64_t{c.m_nCacheSize}; }, 0},
        {"CacheSize=abc", [](CConfigIni& c) { return int64_t{c.m_nCacheSize}; }, 0},
    };
    // Each value falls back to the missing value from field_cases. The exception is
    // CacheSize=100000, which is clamped to 4095 MiB, 4293918720 bytes: the largest whole MiB a
    // 32-bit field holds.
    for (const auto& k : cases) {
        CConfigIni c(WriteIni(std::string("[Vossberg]\n") + k.line + "\n"), identity_);
        EXPECT_EQ(k.get(c), k.expected) << k.line;
    }
}

TEST_F(ConfigIniTest, AdapterPeerIdIsBuiltStoredAndReused) {
    // The first construction finds no stored id, so it builds one from the fake adapter and clock
    // and stores it.
    CConfigIni first(MissingIni(), identity_);
    EXPECT_EQ(IdText(first), "P2P001122AABBCC12345");
    EXPECT_EQ(StoredId(), L"P2P001122AABBCC12345");

    // Later constructions take the stored value, whatever the clock says.
    identity_.h = 1;
    identity_.address = {9, 9, 9, 9, 9, 9};
    CConfigIni second(MissingIni(), identity_);
    EXPECT_EQ(IdText(second), "P2P001122AABBCC12345");

    std::array<uint8_t, 20> out{};
    // LoadPeerId copies the same 20 bytes into the caller's buffer.
    second.LoadPeerId(out.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), "P2P001122AABBCC12345");
}

TEST_F(ConfigIniTest, StoredIdOfWrongLengthIsReplaced) {
    // Stored ids of 19, 21 and 0 characters are each rebuilt and overwritten in the store; only a
    // value of exactly 20 characters is kept.
    for (std::wstring bad : {std::wstring(19, L'x'), std::wstring(21, L'y'), std::wstring()}) {
        StoreId(bad);
        // Seconds at 7 make the rebuilt id end in 0, so it differs from one built with the default
        // clock.
        identity_.s = 7;
        CConfigIni c(MissingIni(), identity_);
        EXPECT_EQ(IdText(c), "P2P001122AABBCC12340") << bad.size();
        EXPECT_EQ(StoredId(), L"P2P001122AABBCC12340");
    }
    StoreId(L"ABCDEFGHIJKLMNOPQRST");
    CConfigIni kept(MissingIni(), identity_);
    EXPECT_EQ(IdText(kept), "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(ConfigIniTest, WithoutAdapterTheIdIsRandomAndNotStored) {
    // Neither an empty nor a three-byte address gives an adapter id, so each construction takes a
    // fresh random id.
    for (auto address : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}}) {
        identity_.address = address;
        CConfigIni a(MissingIni(), identity_);
        CConfigIni b(MissingIni(), identity_);
        EXPECT_EQ(IdText(a).substr(0, 4), "P2P_");
        EXPECT_EQ(IdText(b).substr(0, 4), "P2P_");
        EXPECT_NE(IdText(a), IdText(b));
        EXPECT_EQ(StoredId(), L"");
    }
}

TEST_F(ConfigIniTest, UnusableRegistryFallsBackToRandomId) {
    // The store root is a plain file, so the key can be neither read nor made.
    fs::path blocked = dir_ / "blocked";
    std::ofstream(blocked) << "x";
    ::setenv("KAVO_REGISTRY_ROOT", (blocked / "sub").c_str(), 1);
    CConfigIni c(MissingIni(), identity_);
    EXPECT_EQ(IdText(c).substr(0, 4), "P2P_");
}

TEST_F(ConfigIniTest, RealMachineIdHasOneOfTheTwoForms) {
    // Uses the real host identity, so the test accepts either form the machine produces.
    CConfigIni c(MissingIni());
    std::string id = IdText(c);
    if (id.rfind("P2P_", 0) == 0) {
        SUCCEED() << "machine without a wired or wireless adapter";
    } else {
        ASSERT_EQ(id.substr(0, 3), "P2P") << id;
        // Twelve hex digits for the six adapter bytes, then five decimal digits from the clock.
        for (size_t i = 3; i < 15; ++i) EXPECT_TRUE(std::isdigit(id[i]) || (id[i] >= 'A' && id[i] <= 'F')) << id;
        for (size_t i = 15; i < 20; ++i) EXPECT_TRUE(std::isdigit(id[i])) << id;
        EXPECT_EQ(StoredId(), std::wstring(id.begin(), id.end()));
    }
}

TEST_F(ConfigIniTest, ExtraAnnounceIsRebuiltAndDeduplicated) {
    CConfigIni c(MissingIni(), identity_);
    struct {
        const wchar_t* url;
        bool added;
    } cases[] = {
        {L"http://tracker.example.invalid:6969/scrape?x=1", true},
        {L"HTTP://TRACKER.EXAMPLE.INVALID:6969/other", false},  // same host and port
        {L"udp://tracker.example.invalid:6970", true},
        {L"https://secure.example.invalid/x", true},  // the scheme's own port
        {L"http:///announce", false},                 // no host: too short once rebuilt
        {L"http://a:1/", false},                      // "http://a:1/announce" is 19 characters
        {L"http://ab:1/", true},
    };
    // Every URL is rebuilt as http, host, port and /announce, whatever its scheme and path. It is
    // refused when its host and port match one already added, ignoring case, or when the rebuilt
    // URL is under 20 characters, as the one- and two-character hosts show.
    for (const auto& k : cases) EXPECT_EQ(c.AddExtAnnounce(k.url), k.added) << k.url;
    std::vector<std::wstring> expected = {
        L"http://tracker.example.invalid:6969/announce",
        L"http://tracker.example.invalid:6970/announce",
        L"http://secure.example.invalid:443/announce",
        L"http://ab:1/announce",
    };
    // Only the accepted URLs are listed, in the order they were added.
    EXPECT_EQ(c.GetExtAnnounces(), expected);
}

TEST_F(ConfigIniTest, ResourceUrlsAndReportIpAreKeptAsGiven) {
    CConfigIni c(MissingIni(), identity_);
    c.AddResUrl(L"http://seed.example.invalid/a");
    c.AddResUrl(L"http://seed.example.invalid/a");
    // Resource URLs are not deduplicated, so the same URL added twice gives two entries.
    EXPECT_EQ(c.GetResUrls().size(), 2u);
    c.SetReportIP(L"192.0.2.1");
    EXPECT_EQ(c.GetReportIP(), L"192.0.2.1");
    c.SetSeqPicker(true);
    EXPECT_TRUE(c.GetSeqPicker());
}

}  // namespace
