/*
 * Tests torrent_down, which turns a qvtp address into a usable torrent file. It first asks the
 * gates for lists of resource servers, seed servers and trackers. It then tries the seed cache
 * file, the seed servers and the resource servers, in that order, and checks each body against the
 * address's info hash. A good body is saved, and callback states report each step. Each fixture
 * test starts stub servers on loopback, then runs a torrent_down through Start, waits until
 * IsRunning is false and calls Stop. It then compares the states, result() and the ordered
 * attempts() list. The last tests cover check_torrent on its own and how remote_config and its
 * derived settings are loaded.
 */
#include "service/torrent_down.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/bencode.h"
#include "foundation/mini_log.h"
#include "foundation/mini_stream.h"
#include "foundation/text.h"
#include "platform/time/clock.h"
#include "support/stub_server.h"
#include "tests/support/other_user.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"

namespace {

using stub::server;

// Decodes UTF-8 into a wide string, so any text the helpers produce converts whole rather than
// byte by byte.
std::wstring W(std::string_view s) { return utf8_to_wide(s); }

std::string gate_reply(const std::vector<std::string>& res_servers, const std::vector<std::string>& seeds,
                       const std::vector<std::string>& trackers = {}) {
    CAtomDicti d;
    auto reses = std::make_unique<CAtomList>();
    for (const auto& r : res_servers) {
        auto item = std::make_unique<CAtomDicti>();
        item->Put("resvr", std::make_unique<CAtomString>(r));
        reses->Append(std::move(item));
    }
    // Wraps each string in its own CAtomString, keeping the order of the input vector.
    auto list = [](const std::vector<std::string>& v) {
        auto l = std::make_unique<CAtomList>();
        for (const auto& s : v) l->Append(std::make_unique<CAtomString>(s));
        return l;
    };
    d.Put("reses", std::move(reses));
    d.Put("seedlist", list(seeds));
    d.Put("tracker_list", list(trackers));
    return bencode_encode(d);
}

std::string loop_host(const server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

using src = fetch_attempt::source;
using errc = torrent_down_errc;

// What one source did, as a test states it: where it was asked (for the
// cache the file path, else a prefix of the URL), its code (none for the
// source that supplied the torrent) and its HTTP status.
struct step {
    src from;
    kavo::error error;
    int status = 0;
    // Defaults to empty, and since expect_attempts compares by starts_with, an empty where matches
    // any location.
    std::wstring where = {};
};

// Prints every recorded attempt as one line (location, message, status) before comparing, so a
// count mismatch shows the whole sequence. Only error codes are compared, never messages, and
// locations match by prefix.
void expect_attempts(const std::vector<fetch_attempt>& got, const std::vector<step>& want) {
    std::string list;
    for (const auto& a : got)
        list += to_ansi(a.where) + " " + a.error.message() + " " + std::to_string(a.status) + "\n";
    // A fatal assertion in a helper returns from the helper only; the calling test goes on, with
    // this failure recorded.
    ASSERT_EQ(got.size(), want.size()) << list;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i) + " " + to_ansi(got[i].where));
        EXPECT_EQ(got[i].from, want[i].from);
        EXPECT_EQ(got[i].error.code, want[i].error.code) << got[i].error.message();
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_TRUE(got[i].where.starts_with(want[i].where)) << to_ansi(want[i].where);
    }
}

// The attempts of one kind of source.
std::vector<fetch_attempt> of(const std::vector<fetch_attempt>& all, src from) {
    // Keeps the input order, so back() is the last attempt of that kind.
    std::vector<fetch_attempt> out;
    for (const auto& a : all)
        if (a.from == from) out.push_back(a);
    return out;
}

class TorrentDown : public ::testing::Test {
protected:
    void SetUp() override {
        torrent_ = stub::make_torrent("movie");
        address_ = L"qvtp://ab|" + W(torrent_.hex_hash) + L"|movie";
        // Three tries per gate is why a gate that accepts and sends nothing ends up with three
        // connections in the gate-phase table.
        settings_.tries_per_gate = 3;
        settings_.gate_connect_timeout_ms = 2000;
        settings_.server_connect_timeout_ms = 2000;
        settings_.io_timeout_ms = 5000;
        settings_.gate_phase_timeout_ms = 60000;
        settings_.seed_dir = dir_.wide() + L"seeds/";
        settings_.program_dir = dir_.wide();
        // The seeds folder must exist before the cache file can be written or planted in it. The
        // fallback test points seed_dir elsewhere instead.
        std::filesystem::create_directories(dir_.dir() + "seeds");
        log_ = std::make_unique<mini_log>(dir_.wide() + L"log/quorra.log", true);
    }

    // The callback takes an untyped owner pointer, which is cast back to the fixture. states_ and
    // path_ are changed under mutex_, and states() takes the same lock to copy. An empty path
    // leaves path_ holding the last non-empty one, so failure states do not erase it.
    static void OnSeed(void* owner, const std::wstring& path, int state) {
        auto* self = static_cast<TorrentDown*>(owner);
        std::lock_guard lock(self->mutex_);
        self->states_.push_back(state);
        if (!path.empty()) self->path_ = path;
    }

    // Runs the whole exchange to its end.
    void Run(std::wstring_view address) {
        // Replacing td_ destroys the previous run's object first. SetCallback comes before Start
        // so no state reported by the run is missed.
        td_ = std::make_unique<torrent_down>(log_.get(), address, settings_);
        td_->SetCallback(&TorrentDown::OnSeed, this);
        ASSERT_TRUE(td_->Start());
        // Waits only for the run to finish; Stop afterwards ends the object's thread before the
        // test reads results.
        ASSERT_TRUE(kavo_test::wait_until("the torrent download to end", [&] { return !td_->IsRunning(); }));
        td_->Stop();
    }
    void Run() { Run(address_); }

    // Returns a copy under the lock rather than a reference, so callers compare a stable snapshot.
    std::vector<int> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::string log() { return stub::read_file(dir_.dir() + "log/quorra.log"); }
    // The cache name is the hex info hash plus ".dat" inside the seeds folder, which the
    // cache-related tests plant or inspect.
    std::string cache_file() const { return dir_.dir() + "seeds/" + torrent_.hex_hash + ".dat"; }

    kavo_test::sandbox dir_;
    stub::torrent_fixture torrent_;
    std::wstring address_;
    torrent_down_settings settings_;
    std::unique_ptr<mini_log> log_;
    std::unique_ptr<torrent_down> td_;
    std::mutex mutex_;
    std::vector<int> states_;
    std::wstring path_;
};

// A trailing "/" is dropped, as address() shows. A host before the first "/" makes direct_server()
// the whole address. A hash part of 39 characters, one made of non-hex characters, or a missing
// third part gives an empty info_hash. Uppercase hex is kept as written.
TEST_F(TorrentDown, AddressesAreSplitIntoDirectServerAndInfoHash) {
    const std::wstring h = W(torrent_.hex_hash);
    std::wstring upper = h;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    struct row {
        std::wstring address;
        bool direct;
        std::wstring hash;
    };
    const row rows[] = {
        {L"qvtp://ab|" + h + L"|movie", false, h},
        {L"qvtp://ab|" + h + L"|movie/", false, h},
        {L"qvtp://127.0.0.1:9/ab|" + h + L"|movie", true, h},
        {L"qvtp://ab|" + h.substr(1) + L"|movie", false, L""},
        {L"qvtp://ab|" + upper + L"|movie", false, upper},
        // Forty characters that are not all hex digits name no cache file.
        {L"qvtp://ab|" + std::wstring(38, L'.') + L"zz|movie", false, L""},
        {L"qvtp://ab|" + h, false, L""},
    };
    // Only the constructor runs here; no Start, so no network or thread is involved.
    for (const auto& r : rows) {
        SCOPED_TRACE(to_ansi(r.address));
        torrent_down td(log_.get(), r.address, settings_);
        EXPECT_EQ(td.info_hash(), r.hash);
        EXPECT_EQ(td.direct_server(), r.direct ? r.address : L"");
        EXPECT_FALSE(td.address().ends_with(L"/"));
    }
}

// The top level holds hasad=1 and a reses list. That list mixes two dictionaries with resvr
// strings, the string "junk" and a dictionary without resvr. The seed list mixes a string with the
// integer 7, and the tracker list has integer 3 between "t1" and "t2". Only the entries of the
// expected type are kept, in order.
TEST_F(TorrentDown, GateReplyListsOnlyWellTypedElements) {
    const std::string reply =
        "d5:hasadi1e5:resesl"
        "d5:resvr3:a:1e"
        "4:junk"
        "d5:otheri1ee"
        "d5:resvr3:b:2e"
        "e"
        "8:seedlistl10:http://s:1i7ee"
        "12:tracker_listl2:t1i3e2:t2ee";
    torrent_down td(log_.get(), address_, settings_);
    // ParseGateReply returns a kavo::error that tests false on success, so EXPECT_FALSE means it
    // parsed.
    EXPECT_FALSE(td.ParseGateReply(reply));
    EXPECT_EQ(td.res_servers(), (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(td.trackers(), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(td.seed_servers(), (std::vector<std::string>{"http://s:1"}));
    EXPECT_TRUE(td.gate_has_ad());

    struct row {
        std::string reply;
        kavo::error error;
    };
    // "de" is an empty dictionary and parses without error but lists nothing. "<html>" and the
    // cut-off "d5:reses" are not bencode at all. An integer or a list at the top level is bencode
    // but not a dictionary.
    const row rows[] = {
        {"de", {}},
        {"<html>", errc::gate_reply_not_bencode},
        {"d5:reses", errc::gate_reply_not_bencode},
        {"i5e", errc::gate_reply_not_dict},
        {"l5:resese", errc::gate_reply_not_dict},
    };
    for (const auto& r : rows) {
        // A new object per row, so the lists and the ad flag start empty and prove a failed or
        // empty parse sets nothing.
        torrent_down other(log_.get(), address_, settings_);
        EXPECT_EQ(other.ParseGateReply(r.reply).code, r.error.code) << r.reply;
        EXPECT_TRUE(other.res_servers().empty());
        EXPECT_FALSE(other.gate_has_ad());
    }
}

// A 404 from the first gate ends the gate phase outright rather than moving to the next gate. The
// second gate gets no connection, and the state is kSeedResNotOnGate. The request path is the
// address's resource part with each "|" sent as "%7c".
TEST_F(TorrentDown, GateRequestCarriesTheFieldsEncodedAndAnErrorStatusEndsTheGatePhase) {
    server gate(stub::reply_with(stub::http_reply(404, "")));
    server second(stub::reply_with(stub::http_reply(200, "de")));
    settings_.gates = {gate.url(), second.url()};
    Run();
    EXPECT_EQ(states(), std::vector<int>{kSeedResNotOnGate});
    ASSERT_EQ(gate.requests().size(), 1u);
    const std::string req = gate.requests()[0];
    EXPECT_TRUE(req.starts_with("GET /ab%7c" + torrent_.hex_hash + "%7cmovie HTTP/1.1\r\n")) << req;
    for (const char* header : {"Host: 127.0.0.1\r\n", "User-Agent: Plenwick/1.0\r\n", "Accept-Language: zh-CN\r\n",
                               "Accept-Encoding: gzip, deflate\r\n", "Accept: */*\r\n"})
        EXPECT_NE(req.find(header), std::string::npos) << header;
    EXPECT_EQ(second.connections(), 0);
    EXPECT_EQ(td_->result(), errc::not_on_gate);
    expect_attempts(td_->attempts(), {{src::gate, errc::bad_reply, 404, W("qvtp://" + loop_host(gate) + "/ab|")}});
}

// refuse means no server at all: the URL then names a port nothing listens on. close means a
// server that accepts and does nothing with the connection.
enum class gate_does { close, refuse, status500, not_bencode, not_dict, empty_dict, split_dict };

TEST_F(TorrentDown, GatePhaseTriesEachGateAndEndsInItsState) {
    struct row {
        const char* name;
        gate_does first, second;
        std::vector<int> states;
        torrent_down_errc result;
        int first_conns, second_conns;
        // The last gate exchange: its code (none when it succeeded) and status.
        kavo::error last_gate;
        int last_status;
    };
    // Worked cases, with three tries per gate. Two silent gates give 3+3 connections and end in
    // kSeedGateLoginFailed with status 0. A 500 after three silent tries ends at once with
    // not_on_gate. A 200 body that is not a dictionary ends the phase at the first gate with
    // kSeedGateReplyBad, and the second gate is never asked. An empty dictionary passes the gate
    // phase but finds nothing.
    const row rows[] = {
        {"no gate answers",
         gate_does::close,
         gate_does::close,
         {kSeedGateLoginFailed},
         errc::gate_unreachable,
         3,
         3,
         errc::bad_reply,
         0},
        {"no gate listens",
         gate_does::refuse,
         gate_does::refuse,
         {kSeedGateLoginFailed},
         errc::gate_unreachable,
         0,
         0,
         errc::connect_failed,
         0},
        {"second gate errs",
         gate_does::close,
         gate_does::status500,
         {kSeedResNotOnGate},
         errc::not_on_gate,
         3,
         1,
         errc::bad_reply,
         500},
        {"body is no bencode",
         gate_does::not_bencode,
         gate_does::close,
         {kSeedGateReplyBad},
         errc::gate_reply_not_bencode,
         1,
         0,
         {},
         200},
        {"body is no dictionary",
         gate_does::not_dict,
         gate_does::close,
         {kSeedGateReplyBad},
         errc::gate_reply_not_dict,
         1,
         0,
         {},
         200},
        {"empty dictionary",
         gate_does::refuse,
         gate_does::empty_dict,
         {kSeedGateOk, kSeedNotFound},
         errc::no_torrent,
         0,
         1,
         {},
         200},
        {"reply in small segments",
         gate_does::split_dict,
         gate_does::close,
         {kSeedGateOk, kSeedNotFound},
         errc::no_torrent,
         1,
         0,
         {},
         200},
    };
    // nullptr stands for a refused gate; url() below then points at refused_port.
    const auto make = [](gate_does d) -> std::unique_ptr<server> {
        switch (d) {
            case gate_does::close:
                return std::make_unique<server>([](stub::conn&, server&) {});
            case gate_does::refuse:
                return nullptr;
            case gate_does::status500:
                return std::make_unique<server>(stub::reply_with(stub::http_reply(500, "")));
            case gate_does::not_bencode:
                return std::make_unique<server>(stub::reply_with(stub::http_reply(200, "<html>")));
            case gate_does::not_dict:
                return std::make_unique<server>(stub::reply_with(stub::http_reply(200, "i5e")));
            case gate_does::empty_dict:
                return std::make_unique<server>(stub::reply_with(stub::http_reply(200, "de")));
            case gate_does::split_dict:
                // Records the request, then sends an empty gate reply in pieces of 7 bytes, so the
                // reply must be assembled across many reads.
                return std::make_unique<server>([](stub::conn& c, server& s) {
                    s.Record(c.ReadRequest());
                    c.SendInPieces(stub::http_reply(200, gate_reply({}, {})), 7);
                });
        }
        return nullptr;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        states_.clear();
        auto first = make(r.first);
        auto second = make(r.second);
        const auto url = [](const std::unique_ptr<server>& s) {
            // A missing server maps to the port stub::refused_port reports, so the connect fails
            // instead of waiting.
            return s ? s->url() : L"http://127.0.0.1:" + std::to_wstring(stub::refused_port()) + L"/";
        };
        settings_.gates = {url(first), url(second)};
        Run();
        EXPECT_EQ(states(), r.states);
        EXPECT_EQ(td_->result(), r.result) << td_->result().message();
        EXPECT_EQ(first ? first->connections() : 0, r.first_conns);
        EXPECT_EQ(second ? second->connections() : 0, r.second_conns);
        // Only gate attempts are examined, and the last one must carry the table's code and
        // status.
        const auto gates = of(td_->attempts(), src::gate);
        ASSERT_FALSE(gates.empty());
        EXPECT_EQ(gates.back().error.code, r.last_gate.code) << gates.back().error.message();
        EXPECT_EQ(gates.back().status, r.last_status);
    }
}

// The gate is still asked, which yields kSeedGateOk. The valid cache file then satisfies the
// request, so neither listed server gets a connection, and kSeedReady hands over the cache path
// itself.
TEST_F(TorrentDown, TorrentInTheSeedCacheNeedsNoServer) {
    server seed(stub::reply_with(stub::http_reply(200, torrent_.bytes)));
    server res(stub::reply_with(stub::framed_reply(200, torrent_.bytes)));
    server gate(stub::reply_with(stub::http_reply(200, gate_reply({loop_host(res)}, {to_ansi(seed.url())}))));
    settings_.gates = {gate.url()};
    stub::write_file(cache_file(), torrent_.bytes);
    Run();
    EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
    EXPECT_EQ(path_, W(cache_file()));
    EXPECT_EQ(seed.connections(), 0);
    EXPECT_EQ(res.connections(), 0);
    EXPECT_FALSE(td_->result());
    // The cache attempt has no code and status 0, and its location is the cache file's full path.
    expect_attempts(td_->attempts(), {{src::gate, {}, 200}, {src::cache, {}, 0, W(cache_file())}});
}

TEST_F(TorrentDown, BadCacheFileIsDiscardedAndFetchedAgain) {
    struct row {
        std::string cached;
        torrent_down_errc why;
    };
    // Each row plants one bad cache file. Garbage and a torrent cut by 3 bytes fail as metainfo.
    // Another torrent fails on its hash. With max_seed_body at the real size plus 32, a file of
    // the real size plus 64 bytes is over the cap and refused without parsing.
    const row rows[] = {
        {"garbage", errc::bad_metainfo},
        {stub::make_torrent("other").bytes, errc::wrong_info_hash},
        {torrent_.bytes.substr(0, torrent_.bytes.size() - 3), errc::bad_metainfo},
        // Past the cap on a torrent's size: not even read.
        {std::string(torrent_.bytes.size() + 64, 'd'), errc::cache_unreadable},
    };
    settings_.max_seed_body = torrent_.bytes.size() + 32;
    for (const auto& [bytes, why] : rows) {
        states_.clear();
        server seed(stub::reply_with(stub::http_reply(200, torrent_.bytes)));
        server gate(stub::reply_with(stub::http_reply(200, gate_reply({}, {to_ansi(seed.url())}))));
        settings_.gates = {gate.url()};
        stub::write_file(cache_file(), bytes);
        Run();
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
        EXPECT_EQ(path_, W(cache_file()));
        // The fetched body replaces the bad file under the same cache name.
        EXPECT_EQ(stub::read_file(cache_file()), torrent_.bytes);
        ASSERT_EQ(seed.requests().size(), 1u);
        // Seed servers are asked for "seeds/<hex hash>.torrent" under their URL.
        EXPECT_TRUE(seed.requests()[0].starts_with("GET /seeds/" + torrent_.hex_hash + ".torrent HTTP/1.1\r\n"));
        expect_attempts(td_->attempts(), {{src::gate, {}, 200},
                                          {src::cache, why, 0, W(cache_file())},
                                          {src::seed_server, {}, 200, seed.url() + L"seeds/"}});
    }
    // Only the cache file is left: the temporary files were renamed.
    int files = 0;
    // After four rows, the seeds folder holds exactly one entry: the cache file.
    for (const auto& e : std::filesystem::directory_iterator(dir_.dir() + "seeds")) {
        EXPECT_EQ(e.path().filename().string(), torrent_.hex_hash + ".dat");
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// The seed cache usually lies in the system's shared temporary folder,
// where another user may put a file or a link under our cache name first:
// one naming other trackers and web seeds, or swapped for another torrent
// between our check and the engine's own read of it. Only a plain file of
// ours that nobody else may change, in a folder where nobody else may move
// it, is taken; anything else is fetched again.
TEST_F(TorrentDown, SeedCacheTakesOnlyAFileNobodyElseCanChange) {
    // Planting another user's files needs chown, which only root may do here; KAVO_SKIP_OR_FAIL
    // decides whether that is a skip or a failure.
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root to plant another user's files");
    // A uid of 0 would mean no free uid was found; it cannot stand in for a stranger, since 0 is
    // root, the owner of "ours".
    const uid_t kStranger = kavo_test::unused_uid();
    ASSERT_NE(kStranger, 0u) << "no uid is free for another user";
    const std::string seeds = dir_.dir() + "seeds";
    const std::string elsewhere = dir_.dir() + "elsewhere.torrent";
    stub::write_file(elsewhere, torrent_.bytes);
    struct row {
        const char* name;
        mode_t folder_mode;
        std::function<void(const std::string&)> plant;
        torrent_down_errc why;  // {} when the cached file is used
    };
    // Returns a planter that writes the correct torrent bytes and then sets the owner and mode.
    // Every refused row therefore holds a torrent that would pass the hash check, so only
    // ownership and permissions decide.
    const auto file = [&](uid_t owner, mode_t mode) {
        return [&, owner, mode](const std::string& path) {
            stub::write_file(path, torrent_.bytes);
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        };
    };
    // 01777 is a folder anyone may write, where the sticky bit keeps others from renaming or
    // removing our entries. 0777 lacks that bit. 0644 lets only the owner write the file, while
    // 0666 lets anyone write it.
    const row rows[] = {
        {"ours in a shared folder with the sticky bit", 01777, file(0, 0644), {}},
        {"another user's, holding the right torrent", 01777, file(kStranger, 0644), errc::cache_not_ours},
        {"ours, but others may write it", 01777, file(0, 0666), errc::cache_not_ours},
        {"ours, in a shared folder where others may move it", 0777, file(0, 0644), errc::cache_not_ours},
        {"another user's link to a good torrent", 01777,
         [&](const std::string& path) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
             ASSERT_EQ(::lchown(path.c_str(), kStranger, kStranger), 0);
         },
         errc::cache_not_ours},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        states_.clear();
        path_.clear();
        // Each row starts without a cache file and with its own folder mode, since the previous
        // row may have left a fetched file behind.
        std::filesystem::remove(cache_file());
        ASSERT_EQ(::chmod(seeds.c_str(), r.folder_mode), 0);
        r.plant(cache_file());
        server seed(stub::reply_with(stub::http_reply(200, torrent_.bytes)));
        server gate(stub::reply_with(stub::http_reply(200, gate_reply({}, {to_ansi(seed.url())}))));
        settings_.gates = {gate.url()};
        Run();
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
        EXPECT_EQ(path_, W(cache_file()));
        // A value-initialised torrent_down_errc marks the row whose planted file must be accepted.
        if (r.why == torrent_down_errc{}) {
            expect_attempts(td_->attempts(), {{src::gate, {}, 200}, {src::cache, {}, 0, W(cache_file())}});
            EXPECT_EQ(seed.connections(), 0);
            continue;
        }
        expect_attempts(td_->attempts(), {{src::gate, {}, 200},
                                          {src::cache, r.why, 0, W(cache_file())},
                                          {src::seed_server, {}, 200, seed.url() + L"seeds/"}});
        // What was fetched is a file of ours now, and a link's target was
        // never written.
        struct stat st {};
        // lstat does not follow links, so S_ISREG proves a planted link was replaced by a regular
        // file rather than written through.
        ASSERT_EQ(::lstat(cache_file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(stub::read_file(cache_file()), torrent_.bytes);
        // The link's target still holds exactly what it held, so nothing was written through the
        // link.
        EXPECT_EQ(stub::read_file(elsewhere), torrent_.bytes);
    }
}

// The seed server answers 200 with a different torrent, which is refused as wrong_info_hash. The
// resource server's framed reply is then taken and cached. The tracker list from the gate is kept
// as sent.
TEST_F(TorrentDown, SourcesServingAnotherTorrentAreSkipped) {
    server seed(stub::reply_with(stub::http_reply(200, stub::make_torrent("other").bytes)));
    server res(stub::reply_with(stub::framed_reply(200, torrent_.bytes)));
    server gate(stub::reply_with(
        stub::http_reply(200, gate_reply({loop_host(res)}, {to_ansi(seed.url())}, {"http://127.0.0.1:1/a"}))));
    settings_.gates = {gate.url()};
    Run();
    EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
    EXPECT_EQ(stub::read_file(cache_file()), torrent_.bytes);
    EXPECT_EQ(td_->trackers(), std::vector<std::string>{"http://127.0.0.1:1/a"});
    ASSERT_EQ(res.requests().size(), 1u);
    const std::string req = res.requests()[0];
    // Resource-server requests carry a "[video]" prefix before the request line and the query
    // "?seed=1". Unlike gate requests, they send no Accept-Language or Accept-Encoding header.
    EXPECT_TRUE(req.starts_with("[video]GET /ab%7c" + torrent_.hex_hash + "%7cmovie?seed=1 HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("Accept-Language"), std::string::npos);
    EXPECT_EQ(req.find("Accept-Encoding"), std::string::npos);
    expect_attempts(td_->attempts(), {{src::gate, {}, 200},
                                      {src::seed_server, errc::wrong_info_hash, 200, seed.url()},
                                      {src::res_server, {}, 200, L"qvtp://" + W(loop_host(res)) + L"/ab|"}});
}

// An address naming its own server skips the gates entirely: the gate gets no connection, and that
// server becomes the only entry in res_servers().
TEST_F(TorrentDown, DirectAddressAsksTheResourceServerItself) {
    server gate(stub::reply_with(stub::http_reply(200, "de")));
    server res(stub::reply_with(stub::framed_reply(200, torrent_.bytes)));
    settings_.gates = {gate.url()};
    const std::wstring address = L"qvtp://" + W(loop_host(res)) + L"/ab|" + W(torrent_.hex_hash) + L"|movie";
    Run(address);
    EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
    EXPECT_EQ(gate.connections(), 0);
    ASSERT_EQ(res.requests().size(), 1u);
    // The path starts with the server again, its ":" percent-encoded.
    EXPECT_TRUE(res.requests()[0].starts_with("[video]GET /127.0.0.1%3a" + std::to_string(res.port()) + "/ab%7c" +
                                              torrent_.hex_hash + "%7cmovie?seed=1 HTTP/1.1\r\n"))
        << res.requests()[0];
    EXPECT_EQ(td_->res_servers(), std::vector<std::string>{to_ansi(address)});
    EXPECT_EQ(td_->direct_server(), address);
    // The attempt location puts the server before the address, which itself starts with the same
    // server, so the host appears twice.
    expect_attempts(td_->attempts(),
                    {{src::res_server, {}, 200, W("qvtp://" + loop_host(res) + "/" + loop_host(res) + "/ab|")}});
}

TEST_F(TorrentDown, EachFailingSourceIsLoggedAndNoTorrentEndsInState7) {
    struct row {
        const char* name;
        std::string seed_reply;  // what the seed server sends
        torrent_down_errc error;
        int status;
    };
    // With max_seed_body at 1 MiB (1048576 bytes), a declared Content-Length of 99999999999 is
    // over the cap and fails as body_broken. So does a body of 5 bytes where 1000 were announced.
    // Replies with no usable status line record status 0.
    const row rows[] = {
        {"not found", stub::http_reply(404, ""), errc::bad_reply, 404},
        {"closed at once", "", errc::bad_reply, 0},
        {"body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", errc::body_broken, 200},
        {"body breaks off", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort", errc::body_broken, 200},
        {"garbage head", "hello there, this is no reply\r\n\r\n", errc::bad_reply, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        states_.clear();
        server seed(stub::reply_with(r.seed_reply));
        server res(stub::reply_with(stub::http_reply(403, "")));
        // An unusable seed server text is passed over; a resource server
        // that refuses is logged like any other failure.
        const std::string refused = "127.0.0.1:" + std::to_string(stub::refused_port());
        server gate(stub::reply_with(
            stub::http_reply(200, gate_reply({refused, loop_host(res)}, {"::not a url", to_ansi(seed.url())}))));
        settings_.gates = {gate.url()};
        settings_.max_seed_body = 1u << 20;
        Run();
        // Every source failed and none returned a torrent, so the run ends in kSeedNotFound, not
        // kSeedUnusable.
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedNotFound}));
        EXPECT_EQ(td_->result(), errc::no_torrent);
        // Sources are tried in list order: both seed entries, then both resource entries. A
        // resource server's 403 counts as bad_reply with status 403.
        expect_attempts(td_->attempts(),
                        {{src::gate, {}, 200},
                         // "::not a url" names no host: no connect can begin.
                         {src::seed_server, errc::connect_failed, 0, L"http://:0/"},
                         {src::seed_server, r.error, r.status, seed.url()},
                         {src::res_server, errc::connect_failed, 0, W("qvtp://" + refused + "/ab|")},
                         {src::res_server, errc::bad_reply, 403, W("qvtp://" + loop_host(res) + "/ab|")}});
        // One connection shows each failing seed server gets a single try, unlike gates.
        EXPECT_EQ(seed.connections(), 1);
        // A run that finds nothing leaves no cache file behind.
        EXPECT_FALSE(std::filesystem::exists(cache_file()));
    }
}

TEST_F(TorrentDown, TorrentsTheEngineWouldRefuseAreNeitherUsedNorCached) {
    struct row {
        const char* name;
        stub::torrent_fixture torrent;
    };
    // Both torrents are well-formed bencode with the right info hash. One is named "..", and the
    // other is built with too few piece hashes.
    const row rows[] = {
        {"unsafe name", stub::make_torrent("..")},
        {"too few piece hashes", stub::make_torrent("movie", 100000)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        states_.clear();
        // torrent_ is replaced so cache_file() names this row's hash.
        torrent_ = r.torrent;
        server seed(stub::reply_with(stub::http_reply(200, r.torrent.bytes)));
        server res(stub::reply_with(stub::framed_reply(200, r.torrent.bytes)));
        server gate(stub::reply_with(stub::http_reply(200, gate_reply({loop_host(res)}, {to_ansi(seed.url())}))));
        settings_.gates = {gate.url()};
        // A copy left in the cache by an older program is not trusted either.
        stub::write_file(cache_file(), r.torrent.bytes);
        Run(L"qvtp://ab|" + W(r.torrent.hex_hash) + L"|movie");
        // A torrent came, so the player hears that the task could not be
        // built, not that nothing was found.
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedUnusable}));
        EXPECT_EQ(td_->result(), errc::torrent_unusable);
        // Well-formed bencode of the asked hash: only the engine's reader
        // refuses these, each time they come.
        expect_attempts(td_->attempts(), {{src::gate, {}, 200},
                                          {src::cache, errc::bad_metainfo, 0},
                                          {src::seed_server, errc::bad_metainfo, 200},
                                          {src::res_server, errc::bad_metainfo, 200}});
        // No kSeedReady was sent, so the callback never carried a path.
        EXPECT_TRUE(path_.empty());
        EXPECT_EQ(seed.connections(), 1);
        EXPECT_EQ(res.connections(), 1);
        // The planted cache copy is removed once it fails, and nothing fetched replaces it.
        EXPECT_FALSE(std::filesystem::exists(cache_file()));
        EXPECT_TRUE(std::filesystem::is_empty(dir_.dir() + "seeds"));
    }
    // Nothing fell back to the program folder either.
    for (const auto& e : std::filesystem::directory_iterator(dir_.dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("p2p")) << e.path();

    // A refused torrent does not stop a later source's good one.
    states_.clear();
    torrent_ = stub::make_torrent("movie");
    // The seed server sends text that is no torrent, which is refused. The resource server's good
    // torrent is still taken and cached.
    server seed(stub::reply_with(stub::http_reply(200, "this is no torrent")));
    server res(stub::reply_with(stub::framed_reply(200, torrent_.bytes)));
    server gate(stub::reply_with(stub::http_reply(200, gate_reply({loop_host(res)}, {to_ansi(seed.url())}))));
    settings_.gates = {gate.url()};
    Run(L"qvtp://ab|" + W(torrent_.hex_hash) + L"|movie");
    EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
    EXPECT_EQ(stub::read_file(cache_file()), torrent_.bytes);
}

// With a 39-character hash, the gate is still asked, but no seed or resource server is contacted.
// The run ends in kSeedNotFound.
TEST_F(TorrentDown, AddressWithoutAValidHashFetchesNothing) {
    server seed(stub::reply_with(stub::http_reply(200, torrent_.bytes)));
    server res(stub::reply_with(stub::framed_reply(200, torrent_.bytes)));
    server gate(stub::reply_with(stub::http_reply(200, gate_reply({loop_host(res)}, {to_ansi(seed.url())}))));
    settings_.gates = {gate.url()};
    // The shared ".dat" that a short hash would name is neither used nor
    // touched.
    const std::string shared = dir_.dir() + "seeds/.dat";
    stub::write_file(shared, torrent_.bytes);
    Run(L"qvtp://ab|" + W(torrent_.hex_hash.substr(1)) + L"|movie");
    EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedNotFound}));
    EXPECT_EQ(seed.connections(), 0);
    EXPECT_EQ(res.connections(), 0);
    EXPECT_EQ(stub::read_file(shared), torrent_.bytes);
}

// seed_dir names a folder that does not exist. The fetched torrent is then saved in the program
// folder under a name starting "p2p" and ending ".tmp", and that path is what the callback
// reports.
TEST_F(TorrentDown, SaveFallsBackToTheProgramFolder) {
    server seed(stub::reply_with(stub::http_reply(200, torrent_.bytes)));
    server gate(stub::reply_with(stub::http_reply(200, gate_reply({}, {to_ansi(seed.url())}))));
    settings_.gates = {gate.url()};
    settings_.seed_dir = dir_.wide() + L"missing/";
    Run();
    EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
    EXPECT_TRUE(path_.starts_with(dir_.wide() + L"p2p")) << to_ansi(path_);
    EXPECT_TRUE(path_.ends_with(L".tmp"));
    EXPECT_EQ(stub::read_file(to_ansi(path_)), torrent_.bytes);
}

TEST_F(TorrentDown, StopCutsShortAServerThatNeverAnswers) {
    // Ten-minute time-outs make sure only Stop, not a deadline, can end the waits below.
    settings_.gate_connect_timeout_ms = 600000;
    settings_.io_timeout_ms = 600000;
    // One gate accepts and stays silent; the other never accepts, so a
    // connect to it waits for an answer that never comes.
    server silent([](stub::conn& c, server& s) { c.Hang(s.stopping()); });
    // A server that never accepts. fill_backlog fills its queue and returns a descriptor that is
    // held open until the end, so a further connect waits unanswered.
    server full(nullptr, true);
    const int queued = stub::fill_backlog(full);
    for (const server* gate : {&silent, &full}) {
        states_.clear();
        settings_.gates = {gate->url()};
        torrent_down td(log_.get(), address_, settings_);
        td.SetCallback(&TorrentDown::OnSeed, this);
        ASSERT_TRUE(td.Start());
        if (gate == &silent) {
            ASSERT_TRUE(
                kavo_test::wait_until("the connection to the silent gate", [&] { return silent.connections() > 0; }));
        } else {
            ASSERT_TRUE(kavo_test::wait_until("the connect to the full gate",
                                              [&] { return stub::connects_waiting(full) > 0; }));
        }
        // Stop must return true and leave no thread, and the callback must have reported no state
        // at all.
        EXPECT_TRUE(td.Stop());
        EXPECT_FALSE(td.HasThread());
        EXPECT_TRUE(states().empty()) << (gate == &silent ? "silent " : "full ") << states()[0] << "\n" << log();
    }
    ::close(queued);
}

// With a 100 ms connect time-out and two tries on a gate whose queue is full, the run records two
// connect_failed attempts and then kSeedGateLoginFailed.
TEST_F(TorrentDown, ConnectsThatGetNoAnswerTimeOut) {
    server full(nullptr, true);
    const int queued = stub::fill_backlog(full);
    settings_.gates = {full.url()};
    settings_.tries_per_gate = 2;
    settings_.gate_connect_timeout_ms = 100;
    Run();
    EXPECT_EQ(states(), std::vector<int>{kSeedGateLoginFailed});
    expect_attempts(td_->attempts(), {{src::gate, errc::connect_failed}, {src::gate, errc::connect_failed}});
    ::close(queued);
}

// The 200 ms gate-phase deadline falls before the 300 ms I/O time-out of the first try. That first
// try is cut, and no further try starts, despite ten tries per gate and a second gate entry.
TEST_F(TorrentDown, GatePhaseEndsAtItsDeadline) {
    server silent([](stub::conn& c, server& s) { c.Hang(s.stopping()); });
    settings_.gates = {silent.url(), silent.url()};
    settings_.tries_per_gate = 10;
    settings_.io_timeout_ms = 300;
    settings_.gate_phase_timeout_ms = 200;
    Run();
    EXPECT_EQ(states(), std::vector<int>{kSeedGateLoginFailed});
    EXPECT_EQ(silent.connections(), 1);
}

// The phase deadlines are kept on the clock the settings name: moved past
// the gate phase's while the first try waits for a silent gate, no try
// follows, whatever time passed in the real world.
TEST_F(TorrentDown, GatePhaseDeadlineIsKeptOnItsClock) {
    server silent([](stub::conn& c, server& s) { c.Hang(s.stopping()); });
    // A clock that moves only when Advance is called; the settings point the download at it.
    kavo::manual_clock clock;
    settings_.clock = &clock;
    settings_.gates = {silent.url()};
    settings_.tries_per_gate = 10;
    settings_.io_timeout_ms = 100;
    settings_.gate_phase_timeout_ms = 60000;
    td_ = std::make_unique<torrent_down>(log_.get(), address_, settings_);
    td_->SetCallback(&TorrentDown::OnSeed, this);
    ASSERT_TRUE(td_->Start());
    ASSERT_TRUE(kavo_test::wait_until("the first try", [&] { return silent.connections() > 0; }));
    // Advancing by exactly gate_phase_timeout_ms reaches the phase deadline, so the pending try is
    // the last.
    clock.Advance(std::chrono::milliseconds(settings_.gate_phase_timeout_ms));
    ASSERT_TRUE(kavo_test::wait_until("the torrent download to end", [&] { return !td_->IsRunning(); }));
    td_->Stop();
    EXPECT_EQ(states(), std::vector<int>{kSeedGateLoginFailed});
    EXPECT_EQ(silent.connections(), 1);
}

// A gate that trickles its reply is cut at the exchange deadline, and the
// gate phase goes on as for a gate that never answered.
TEST_F(TorrentDown, ATricklingGateIsCutAtTheExchangeDeadline) {
    // Announces 100000 bytes, then sends one byte every 20 ms, for up to 2000 bytes over about 40
    // s. It stops early once the server stops.
    server trickle([](stub::conn& c, server& s) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        for (int i = 0; i < 2000 && !s.stopping(); ++i) {
            c.Send("d");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    settings_.gates = {trickle.url()};
    settings_.tries_per_gate = 2;
    // A 300 ms limit on the whole exchange cuts each trickling try, even though bytes keep
    // arriving. Both tries end as timed_out.
    settings_.exchange_timeout_ms = 300;
    Run();
    EXPECT_EQ(states(), std::vector<int>{kSeedGateLoginFailed});
    expect_attempts(td_->attempts(), {{src::gate, errc::timed_out}, {src::gate, errc::timed_out}});
    EXPECT_EQ(trickle.connections(), 2);
}

// A gate naming hundreds of servers that never answer: a bounded number
// of names is kept, the first few of each list are tried, each within the
// exchange deadline and all within the seed phase's.
TEST_F(TorrentDown, LongListsOfSilentServersAreTriedOnlySoFar) {
    struct row {
        int phase_ms;
        bool phase_ends;  // the phase's deadline, not the lists, ends it
    };
    // With 100 ms per exchange, 16 silent seed servers plus 16 silent resource servers take about
    // 3.2 s, well within 60000 ms. A 250 ms phase instead ends during the seed list, before any
    // resource server is tried.
    for (const row& r : {row{60000, false}, row{250, true}}) {
        SCOPED_TRACE(r.phase_ms);
        server silent([](stub::conn& c, server& s) { c.Hang(s.stopping()); });
        const std::vector<std::string> many(300, to_ansi(silent.url()));
        const std::vector<std::string> many_res(300, loop_host(silent));
        states_.clear();
        server gate(stub::reply_with(stub::http_reply(200, gate_reply(many_res, many))));
        settings_.gates = {gate.url()};
        settings_.exchange_timeout_ms = 100;
        settings_.seed_phase_timeout_ms = r.phase_ms;
        Run();
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedNotFound}));
        // Of the 300 names in each list, 64 are kept.
        EXPECT_EQ(td_->seed_servers().size(), 64u);
        EXPECT_EQ(td_->res_servers().size(), 64u);
        const auto attempts = td_->attempts();
        const auto seeds = of(attempts, src::seed_server);
        const auto reses = of(attempts, src::res_server);
        for (const auto& a : seeds) EXPECT_EQ(a.error, errc::timed_out);
        for (const auto& a : reses) EXPECT_EQ(a.error, errc::timed_out);
        if (r.phase_ends) {
            EXPECT_EQ(td_->result(), errc::seed_phase_expired);
            EXPECT_TRUE(reses.empty());
            EXPECT_LT(seeds.size(), 16u);
        } else {
            // 16 of each list, each cut at its exchange deadline.
            EXPECT_EQ(td_->result(), errc::no_torrent);
            EXPECT_EQ(seeds.size(), 16u);
            EXPECT_EQ(reses.size(), 16u);
        }
    }
}

// Hash comparison ignores case. An empty hash, or one of 39 hex digits and a "g", gives
// no_info_hash before the body matters. A dictionary with only a name, an empty body and a cut-off
// body all fail as bad_metainfo.
TEST(TorrentCheck, AcceptsOnlyAWellFormedTorrentOfTheAskedHash) {
    const auto t = stub::make_torrent("movie");
    const auto unsafe = stub::make_torrent("..");
    const auto short_pieces = stub::make_torrent("movie", 100000);
    std::wstring upper = utf8_to_wide(t.hex_hash);
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    struct row {
        std::string body;
        std::wstring hash;
        kavo::error error;
    };
    const row rows[] = {
        {t.bytes, utf8_to_wide(t.hex_hash), {}},
        {t.bytes, upper, {}},
        {t.bytes, utf8_to_wide(stub::make_torrent("x").hex_hash), errc::wrong_info_hash},
        {t.bytes, L"", errc::no_info_hash},
        {t.bytes, utf8_to_wide(t.hex_hash).substr(1) + L"g", errc::no_info_hash},
        {"d4:infod4:name1:xee", utf8_to_wide(t.hex_hash), errc::bad_metainfo},
        {"", utf8_to_wide(t.hex_hash), errc::bad_metainfo},
        {t.bytes.substr(0, 30), utf8_to_wide(t.hex_hash), errc::bad_metainfo},
        // Well-formed bencode with the right hash, refused by the engine's
        // reader: a download could never open them.
        {unsafe.bytes, utf8_to_wide(unsafe.hex_hash), errc::bad_metainfo},
        {short_pieces.bytes, utf8_to_wide(short_pieces.hex_hash), errc::bad_metainfo},
    };
    for (const auto& r : rows) {
        std::string why;
        const kavo::error e = check_torrent(r.body, r.hash, &why);
        EXPECT_EQ(e.code, r.error.code) << r.body.substr(0, 40) << ": " << e.message();
        // why is filled exactly when check_torrent refuses, and left empty on success.
        EXPECT_EQ(why.empty(), !r.error) << "a refusal says why for the log";
    }
}

}  // namespace

namespace {

TEST(RemoteConfig, HostsAndTimeoutsComeFromTheConfigFileAndDefaultsNeverResolve) {
    kavo_test::sandbox dir;
    // A config file that does not exist yields the defaults.
    const remote_config defaults = remote_config::load(dir.wide() + L"missing.ini");
    for (const auto& host : {defaults.gate_host, defaults.stat_host}) {
        // Names under the reserved ".invalid" domain cannot resolve, so unconfigured defaults
        // never reach any real host.
        EXPECT_TRUE(host.ends_with(L".invalid")) << to_ansi(host);
        uint32_t ip = 0;
        EXPECT_FALSE(resolve_ipv4(to_ansi(host), ip, 1000));
    }
    stub::write_file(dir.dir() + "q.ini",
                     "[remote]\ngate_host=127.0.0.1\nstat_host=127.0.0.2\nio_timeout_ms=1234\n"
                     "gate_connect_timeout_ms=0\n");
    const remote_config cfg = remote_config::load(dir.wide() + L"q.ini");
    EXPECT_EQ(cfg.io_timeout_ms, 1234);
    // io_timeout_ms is taken from the file as 1234. A gate_connect_timeout_ms of 0 is ignored, and
    // the default remains.
    EXPECT_EQ(cfg.gate_connect_timeout_ms, defaults.gate_connect_timeout_ms);  // 0 is no time-out: ignored
    // The settings built from the config carry the I/O time-out through unchanged. They also give
    // five gate URLs on the configured gate host.
    const auto s = torrent_down_settings::from(cfg);
    EXPECT_EQ(s.gates, (std::vector<std::wstring>{L"http://127.0.0.1:8095/", L"http://127.0.0.1:6096/",
                                                  L"http://127.0.0.1:6097/", L"http://127.0.0.1:6098/",
                                                  L"http://127.0.0.1:6099/"}));
    EXPECT_EQ(s.io_timeout_ms, 1234);
    // stat_endpoints turns the stat host into two HTTP URLs on fixed ports.
    EXPECT_EQ(stat_endpoints(cfg.stat_host),
              (std::vector<std::wstring>{L"http://127.0.0.2:12344/", L"http://127.0.0.2:12345/"}));
}

}  // namespace
