/*
 * Tests the statistics reporter: the frame that build_report writes and parse_report_reply reads,
 * the machine id maker, and ad_thread running against stat_stub. stat_stub is a local server that
 * records every report and answers with a reply the test set for that report type. Each fixture
 * has its own sandbox for the log and uses short timeouts. The tests see the reporter only from
 * outside: reports of types 0, 1 and 2 arriving as install, start and play, the id kept in the
 * registry, and the advertising text and pending hash that ad_thread exposes. Reports build up in
 * one stat_stub for the whole test, so later waits count from earlier totals.
 */
#include "service/ad_thread.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <thread>

#include "foundation/bencode.h"
#include "foundation/mini_log.h"
#include "foundation/mini_registry.h"
#include "foundation/text.h"
#include "support/stub_server.h"
#include "tests/support/wait.h"

namespace {

using stub::server;

// One received report: its type is the first head byte, and its payload is decoded into text
// values.
struct report {
    uint32_t type;
    std::map<std::string, std::string> payload;  // integers as "#<n>"
};

// A payload that is not a bencoded dictionary yields an empty map, so the exact-map checks fail on
// it. Integers get a leading '#', so an integer 1 reads "#1" and cannot be mistaken for the string
// "1".
std::map<std::string, std::string> decode_dict(std::string_view text) {
    std::map<std::string, std::string> out;
    const auto v = bencode_decode(text);
    if (!v || !v->IsDicti()) return out;
    for (const auto& [k, val] : static_cast<const CAtomDicti&>(*v).Items())
        out[k] = (val->IsLong() ? "#" : "") + val->ToText();
    return out;
}

// A statistics server: records each report and answers with what the test
// set for its type (nothing when unset).
class stat_stub {
public:
    stat_stub()
        : srv_([this](stub::conn& c, server&) {
              std::string head;
              if (!c.ReadExact(head, kReportHead)) return;
              const uint32_t type = static_cast<uint8_t>(head[0]);
              const uint32_t len = static_cast<uint8_t>(head[8]) | static_cast<uint8_t>(head[9]) << 8;
              std::string payload;
              if (!c.ReadExact(payload, len)) return;
              std::string reply;
              {
                  // The lock covers only the record and the reply lookup, so the test thread's
                  // reads are not held up while the reply is sent.
                  std::lock_guard lock(mutex_);
                  reports_.push_back({type, decode_dict(payload)});
                  if (auto it = replies_.find(type); it != replies_.end()) reply = it->second;
              }
              if (split_) {
                  c.SendInPieces(reply, 5);
              } else {
                  c.Send(reply);
              }
          }) {}

    void SetReply(report_type t, std::string bytes) {
        std::lock_guard lock(mutex_);
        // An empty string makes the stub answer nothing for that type; a later call replaces the
        // earlier reply.
        replies_[static_cast<uint32_t>(t)] = std::move(bytes);
    }
    void SetSplit(bool split) { split_ = split; }
    std::vector<report> reports() {
        std::lock_guard lock(mutex_);
        // A copy is taken under the lock, so callers can iterate over it while the handler
        // appends.
        return reports_;
    }
    // Waits until `n` reports arrived (failing the test past the deadline).
    std::vector<report> WaitFor(size_t n) {
        (void)kavo_test::wait_until(std::to_string(n) + " reports at the statistics stub",
                                    [&] { return reports().size() >= n; });
        // Returns whatever has arrived, even when the wait ran out; callers assert the size
        // themselves.
        return reports();
    }
    std::wstring url() const { return srv_.url(); }

private:
    std::mutex mutex_;
    std::vector<report> reports_;
    std::map<uint32_t, std::string> replies_;
    // Atomic because the test sets it while the handler reads it.
    std::atomic<bool> split_{false};
    // Declared last, so it is built after, and destroyed before, the mutex and maps its handler
    // reaches through this.
    server srv_;
};

// A reply payload that the tests expect back unchanged from GetAdInfo.
const std::string kAd = "d6:ad_bufd8:showtimei5e3:url14:http://ad.test/e8:ad_paused3:url7:http://ee";

class AdThread : public ::testing::Test {
protected:
    void SetUp() override {
        // The log lives in the sandbox, so log() can search what ad_thread wrote.
        log_ = std::make_unique<mini_log>(dir_.wide() + L"log/quorra.log", true);
        settings_.connect_timeout_ms = 2000;
        settings_.io_timeout_ms = 2000;
        settings_.poll_ms = 50;
        // Only the stub is listed, so every report the reporter sends lands in stat_.
        settings_.servers = {stat_.url()};
    }

    std::string log() { return stub::read_file(dir_.dir() + "log/quorra.log"); }
    std::string StoredId() {
        mini_registry reg;
        // Returns an empty string when the key cannot be opened, which fails the comparison with
        // the id.
        if (!reg.Open(L"SOFTWARE\\kavo", false)) return {};
        return to_ansi(reg.QueryString(L"kavo_id"));
    }

    kavo_test::sandbox dir_;
    std::unique_ptr<mini_log> log_;
    stat_stub stat_;
    ad_thread_settings settings_;
};

TEST(ReportFrame, HeadAndPayloadRoundTrip) {
    const std::string m = build_report(report_type::play, "d4:hash2:xxe");
    // The head is compared with a fixed 12-byte string; the rows below check what
    // parse_report_reply accepts.
    EXPECT_EQ(m.substr(0, 12), std::string("\x02\0\0\0\0\0\0\0\x0c\0\0\0", 12));
    struct row {
        std::string bytes;
        report_type type;
        bool ok;
        std::string payload;
    };
    // Trailing bytes after the payload are ignored and an empty payload is accepted. A frame of
    // another type is refused, as are 14 bytes that cut the frame before its payload ends, 11 zero
    // bytes, and a bare 12-byte head with nothing after it.
    const row rows[] = {
        {build_report(report_type::start, "abc"), report_type::start, true, "abc"},
        {build_report(report_type::start, "abc") + "extra", report_type::start, true, "abc"},
        {build_report(report_type::start, ""), report_type::start, true, ""},
        {build_report(report_type::install, "abc"), report_type::start, false, ""},
        {build_report(report_type::start, "abc").substr(0, 14), report_type::start, false, ""},
        {std::string(11, '\0'), report_type::install, false, ""},
        {std::string("\x01\0\0\0\0\0\0\0\xff\xff\xff\xff", 12), report_type::start, false, ""},
    };
    for (const auto& r : rows) {
        std::string payload;
        // The byte count is printed on failure to tell the rows apart.
        EXPECT_EQ(parse_report_reply(r.bytes, r.type, payload), r.ok) << r.bytes.size();
        if (r.ok) {
            EXPECT_EQ(payload, r.payload);
        }
    }
}

TEST(MachineGuid, HasTheGuidShapeAndDiffers) {
    // Upper-case hex digits but for the third group, which is lower case.
    const auto shaped = [](const std::string& g) {
        if (g.size() != 36) return false;
        for (size_t i = 0; i < g.size(); ++i) {
            const char c = g[i];
            // Dashes sit at 8, 13, 18 and 23, so the third group is characters 14 to 17.
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (c != '-') return false;
            } else if (i >= 14 && i < 18) {
                if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
            } else if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) {
                return false;
            }
        }
        return true;
    };
    const std::string a = new_machine_guid();
    const std::string b = new_machine_guid();
    EXPECT_TRUE(shaped(a)) << a;
    EXPECT_TRUE(shaped(b)) << b;
    // Two calls must give different ids.
    EXPECT_NE(a, b);
}

TEST_F(AdThread, FirstRunReportsInstallThenStartAndLaterRunsOnlyStart) {
    std::string id;
    {
        ad_thread ad(log_.get(), settings_);
        // A fresh sandbox registry has no id, so the first ad_thread counts as new and reports
        // install before start.
        EXPECT_TRUE(ad.is_new_machine());
        const auto reports = stat_.WaitFor(2);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].type, 0u);
        EXPECT_EQ(reports[1].type, 1u);
        id = ad.machine_id();
        // The id must reach the registry, so the second run can find it.
        EXPECT_EQ(StoredId(), id);
        const auto& install = reports[0].payload;
        EXPECT_EQ(install.at("hwid"), id);
        EXPECT_EQ(install.at("softver"), "2.0.1");
        EXPECT_EQ(install.at("device"), "#1");
        EXPECT_EQ(install.at("prostyle"), "#1");
        EXPECT_FALSE(install.at("cpu").empty());
        EXPECT_NE(install.at("memsize"), "#0");
        // These only need to be integers; their values depend on the machine.
        for (const char* key : {"maver", "miver", "x64"}) EXPECT_EQ(install.at(key)[0], '#') << key;
        // The start report carries nothing but the id.
        EXPECT_EQ(reports[1].payload, (std::map<std::string, std::string>{{"hwid", id}}));
    }
    {
        // Same registry, so the stored id is reused and no install report is sent; the stub's
        // third report is the new start.
        ad_thread ad(log_.get(), settings_);
        EXPECT_FALSE(ad.is_new_machine());
        EXPECT_EQ(ad.machine_id(), id);
        const auto reports = stat_.WaitFor(3);
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(reports[2].type, 1u);
        EXPECT_EQ(reports[2].payload.at("hwid"), id);
    }
}

TEST_F(AdThread, WithoutARegistryEveryRunIsANewMachine) {
    // A regular file named blocker makes the registry root beneath it impossible to create, so
    // every open fails and each run makes a new id.
    stub::write_file(dir_.dir() + "blocker", "x");
    ::setenv("KAVO_REGISTRY_ROOT", (dir_.dir() + "blocker/reg").c_str(), 1);
    std::string first;
    {
        ad_thread ad(log_.get(), settings_);
        EXPECT_TRUE(ad.is_new_machine());
        first = ad.machine_id();
    }
    ad_thread ad(log_.get(), settings_);
    EXPECT_TRUE(ad.is_new_machine());
    EXPECT_NE(ad.machine_id(), first);
    EXPECT_NE(log().find("open reg error<<"), std::string::npos);
}

TEST_F(AdThread, AdvertisingTextIsTheLastNonEmptyCountedReply) {
    struct row {
        const char* name;
        std::string install_reply, start_reply;
        bool split;
        std::string kept;
    };
    const row rows[] = {
        {"start carries the text", "", build_report(report_type::start, kAd), false, kAd},
        {"text in small segments", "", build_report(report_type::start, kAd), true, kAd},
        {"empty start keeps the install text", build_report(report_type::install, kAd),
         build_report(report_type::start, ""), false, kAd},
        {"later text replaces", build_report(report_type::install, "d1:xi1ee"), build_report(report_type::start, kAd),
         false, kAd},
        {"reply of another type", "", build_report(report_type::play, kAd), false, ""},
        {"payload cut short", "", build_report(report_type::start, kAd).substr(0, 40), false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh machine each time, so the install report is made.
        ::setenv("KAVO_REGISTRY_ROOT", (dir_.dir() + "reg-" + r.name).c_str(), 1);
        stat_.SetReply(report_type::install, r.install_reply);
        stat_.SetReply(report_type::start, r.start_reply);
        stat_.SetSplit(r.split);
        // Counts from earlier rows, since stat_ outlives each ad_thread.
        const size_t before = stat_.reports().size();
        ad_thread ad(log_.get(), settings_);
        // Install and start of this row.
        stat_.WaitFor(before + 2);
        // The reporter works in order: once a play report arrives, the start
        // reply has been dealt with.
        ad.SetPending(std::string(40, 'e'), "");
        ASSERT_EQ(stat_.WaitFor(before + 3).size(), before + 3);
        // A reply of another type or a cut payload leaves the text empty; an empty start reply
        // keeps the install text.
        EXPECT_EQ(ad.GetAdInfo(), r.kept);
    }
}

TEST_F(AdThread, PlayReportCarriesTheLatestFortyCharacterHash) {
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    stat_.SetReply(report_type::play, build_report(report_type::play, ""));
    ad_thread ad(log_.get(), settings_);
    // Install and start come first, so the play report is the third.
    stat_.WaitFor(2);
    // The pending hash holds one value: a short one is replaced unreported.
    ad.SetPending(std::string(39, 'c'), "");
    ad.SetPending(b, "");
    auto reports = stat_.WaitFor(3);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].type, 2u);
    EXPECT_EQ(reports[2].payload,
              (std::map<std::string, std::string>{{"hwid", ad.machine_id()}, {"hash", b}, {"svrid", ""}}));
    std::string hash, svrid;
    // Once the reporter has taken the hash, GetPending reads it back empty; waiting here keeps the
    // next values from being set while b is still pending.
    EXPECT_TRUE(kavo_test::wait_until("the pending hash taken", [&] {
        ad.GetPending(hash, svrid);
        return hash.empty();
    }));
    // A hash of another length is never reported.
    ad.SetPending(std::string(41, 'd'), "");
    ad.SetPending(a, "");
    // The fourth report is a's; the 41-character value produced no report.
    reports = stat_.WaitFor(4);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].payload.at("hash"), a);
}

TEST_F(AdThread, UnreachableEndpointIsPassedOver) {
    settings_.servers = {L"http://127.0.0.1:" + std::to_wstring(stub::refused_port()) + L"/", L"not a url",
                         stat_.url()};
    // The list is reordered to the unparsable entry, then the refused port, then the stub; both
    // reports still arrive, so each bad endpoint is skipped.
    settings_.servers = {settings_.servers[1], settings_.servers[0], settings_.servers[2]};
    ad_thread ad(log_.get(), settings_);
    EXPECT_EQ(stat_.WaitFor(2).size(), 2u);
}

TEST_F(AdThread, StopCutsShortAServerThatNeverAnswers) {
    // The silent server holds each connection until it is stopping, so no reply ever comes.
    server silent([](stub::conn& c, server& s) { c.Hang(s.stopping()); });
    settings_.servers = {silent.url()};
    // 600000 ms is ten minutes, so only destroying ad_thread can end the wait within the test.
    settings_.io_timeout_ms = 600000;
    auto ad = std::make_unique<ad_thread>(log_.get(), settings_);
    ASSERT_TRUE(kavo_test::wait_until("the reporter's connection to the silent server",
                                      [&] { return silent.connections() > 0; }));
    ad.reset();
    // Still one connection: the reporter did not try again after being stopped.
    EXPECT_EQ(silent.connections(), 1);
}

}  // namespace
