#include "service/torrent_down.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "foundation/bencode.h"
#include "foundation/mini_log.h"
#include "foundation/mini_stream.h"
#include "foundation/text.h"
#include "support/stub_server.h"
#include "tests/support/wait.h"

namespace {

using stub::server;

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

class TorrentDown : public ::testing::Test {
protected:
    void SetUp() override {
        torrent_ = stub::make_torrent("movie");
        address_ = L"qvtp://ab|" + W(torrent_.hex_hash) + L"|movie";
        settings_.tries_per_gate = 3;
        settings_.gate_connect_timeout_ms = 2000;
        settings_.server_connect_timeout_ms = 2000;
        settings_.io_timeout_ms = 5000;
        settings_.gate_phase_timeout_ms = 60000;
        settings_.seed_dir = dir_.wide() + L"seeds/";
        settings_.program_dir = dir_.wide();
        std::filesystem::create_directories(dir_.dir() + "seeds");
        log_ = std::make_unique<mini_log>(dir_.wide() + L"log/quorra.log", true);
    }

    static void OnSeed(void* owner, const std::wstring& path, int state) {
        auto* self = static_cast<TorrentDown*>(owner);
        std::lock_guard lock(self->mutex_);
        self->states_.push_back(state);
        if (!path.empty()) self->path_ = path;
    }

    // Runs the whole exchange to its end.
    void Run(std::wstring_view address) {
        td_ = std::make_unique<torrent_down>(log_.get(), address, settings_);
        td_->SetCallback(&TorrentDown::OnSeed, this);
        ASSERT_TRUE(td_->Start());
        ASSERT_TRUE(kavo_test::wait_until("the torrent download to end", [&] { return !td_->IsRunning(); }));
        td_->Stop();
    }
    void Run() { Run(address_); }

    std::vector<int> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::string log() { return stub::read_file(dir_.dir() + "log/quorra.log"); }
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
    for (const auto& r : rows) {
        SCOPED_TRACE(to_ansi(r.address));
        torrent_down td(log_.get(), r.address, settings_);
        EXPECT_EQ(td.info_hash(), r.hash);
        EXPECT_EQ(td.direct_server(), r.direct ? r.address : L"");
        EXPECT_FALSE(td.address().ends_with(L"/"));
    }
    EXPECT_NE(log().find("no gate server.<<"), std::string::npos);
}

TEST_F(TorrentDown, UrlsJoinTheAddressWithTheServersHostAndPort) {
    struct row {
        std::wstring address, server, url;
    };
    const row rows[] = {
        {L"qvtp://ab|h|m", L"http://gate.kavo.invalid:8095/", L"qvtp://gate.kavo.invalid:8095/ab|h|m"},
        {L"qvtp://ab|h|m", L"http://gate.kavo.invalid/", L"qvtp://gate.kavo.invalid:80/ab|h|m"},
        {L"qvtp://127.0.0.1:9/ab|h|m", L"qvtp://127.0.0.1:9/ab|h|m", L"qvtp://127.0.0.1:9/127.0.0.1:9/ab|h|m"},
    };
    for (const auto& r : rows) EXPECT_EQ(torrent_down::BuildUrl(r.address, r.server), r.url) << to_ansi(r.server);
}

TEST_F(TorrentDown, GateReplyListsOnlyWellTypedElements) {
    const std::string reply =
        "d5:hasadi1e5:resesl" "d5:resvr3:a:1e" "4:junk" "d5:otheri1ee" "d5:resvr3:b:2e" "e"
        "8:seedlistl10:http://s:1i7ee" "12:tracker_listl2:t1i3e2:t2ee";
    torrent_down td(log_.get(), address_, settings_);
    bool is_dict = false;
    ASSERT_TRUE(td.ParseGateReply(reply, &is_dict));
    EXPECT_TRUE(is_dict);
    EXPECT_EQ(td.res_servers(), (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(td.trackers(), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(td.seed_servers(), (std::vector<std::string>{"http://s:1"}));
    EXPECT_NE(log().find("have ad"), std::string::npos);
    EXPECT_NE(log().find("res server:2, tracker:2<<"), std::string::npos);
}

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
    EXPECT_NE(log().find("http code:404"), std::string::npos);
    EXPECT_NE(log().find("res not exists<<"), std::string::npos);
}

enum class gate_does { close, refuse, status500, not_bencode, not_dict, empty_dict, split_dict };

TEST_F(TorrentDown, GatePhaseTriesEachGateAndEndsInItsState) {
    struct row {
        const char* name;
        gate_does first, second;
        std::vector<int> states;
        const char* line;
        int first_conns, second_conns;
    };
    const row rows[] = {
        {"no gate answers", gate_does::close, gate_does::close, {kSeedGateLoginFailed}, "login gate server false<<", 3, 3},
        {"no gate listens", gate_does::refuse, gate_does::refuse, {kSeedGateLoginFailed}, "login gate server false<<", 0, 0},
        {"second gate errs", gate_does::close, gate_does::status500, {kSeedResNotOnGate}, "http code:500", 3, 1},
        {"body is no bencode", gate_does::not_bencode, gate_does::close, {kSeedGateReplyBad},
         "parse data error from gate server<<", 1, 0},
        {"body is no dictionary", gate_does::not_dict, gate_does::close, {kSeedGateReplyBad},
         "res server:0, tracker:0<<", 1, 0},
        {"empty dictionary", gate_does::refuse, gate_does::empty_dict, {kSeedGateOk, kSeedNotFound},
         "get info false<<", 0, 1},
        {"reply in small segments", gate_does::split_dict, gate_does::close, {kSeedGateOk, kSeedNotFound},
         "login gate server ok<<", 1, 0},
    };
    const auto make = [](gate_does d) -> std::unique_ptr<server> {
        switch (d) {
            case gate_does::close: return std::make_unique<server>([](stub::conn&, server&) {});
            case gate_does::refuse: return nullptr;
            case gate_does::status500: return std::make_unique<server>(stub::reply_with(stub::http_reply(500, "")));
            case gate_does::not_bencode:
                return std::make_unique<server>(stub::reply_with(stub::http_reply(200, "<html>")));
            case gate_does::not_dict: return std::make_unique<server>(stub::reply_with(stub::http_reply(200, "i5e")));
            case gate_does::empty_dict:
                return std::make_unique<server>(stub::reply_with(stub::http_reply(200, "de")));
            case gate_does::split_dict:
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
            return s ? s->url() : L"http://127.0.0.1:" + std::to_wstring(stub::refused_port()) + L"/";
        };
        settings_.gates = {url(first), url(second)};
        Run();
        EXPECT_EQ(states(), r.states);
        EXPECT_NE(log().find(r.line), std::string::npos);
        EXPECT_EQ(first ? first->connections() : 0, r.first_conns);
        EXPECT_EQ(second ? second->connections() : 0, r.second_conns);
    }
    EXPECT_EQ(log().find("res server:", log().find("parse data error")), log().find("res server:0, tracker:0<<"))
        << "a body that is no bencode writes no count line";
}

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
    EXPECT_NE(log().find("get from chace<<"), std::string::npos);
}

TEST_F(TorrentDown, BadCacheFileIsDiscardedAndFetchedAgain) {
    const std::string other = stub::make_torrent("other").bytes;
    const std::string cached[] = {"garbage", other, torrent_.bytes.substr(0, torrent_.bytes.size() - 3)};
    for (const auto& bytes : cached) {
        states_.clear();
        server seed(stub::reply_with(stub::http_reply(200, torrent_.bytes)));
        server gate(stub::reply_with(stub::http_reply(200, gate_reply({}, {to_ansi(seed.url())}))));
        settings_.gates = {gate.url()};
        stub::write_file(cache_file(), bytes);
        Run();
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
        EXPECT_EQ(path_, W(cache_file()));
        EXPECT_EQ(stub::read_file(cache_file()), torrent_.bytes);
        ASSERT_EQ(seed.requests().size(), 1u);
        EXPECT_TRUE(seed.requests()[0].starts_with("GET /seeds/" + torrent_.hex_hash + ".torrent HTTP/1.1\r\n"));
    }
    EXPECT_NE(log().find("get from chace server<<"), std::string::npos);
    // Only the cache file is left: the temporary files were renamed.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.dir() + "seeds")) {
        EXPECT_EQ(e.path().filename().string(), torrent_.hex_hash + ".dat");
        ++files;
    }
    EXPECT_EQ(files, 1);
}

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
    EXPECT_TRUE(req.starts_with("[video]GET /ab%7c" + torrent_.hex_hash + "%7cmovie?seed=1 HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("Accept-Language"), std::string::npos);
    EXPECT_EQ(req.find("Accept-Encoding"), std::string::npos);
    EXPECT_NE(log().find("torrent does not match"), std::string::npos);
    EXPECT_NE(log().find("get from res server<<"), std::string::npos);
}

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
                                              torrent_.hex_hash +
                                              "%7cmovie?seed=1 HTTP/1.1\r\n"))
        << res.requests()[0];
    EXPECT_EQ(td_->res_servers(), std::vector<std::string>{to_ansi(address)});
    EXPECT_NE(log().find("no gate server.<<"), std::string::npos);
}

TEST_F(TorrentDown, EachFailingSourceIsLoggedAndNoTorrentEndsInState7) {
    struct row {
        const char* name;
        std::string seed_reply;  // what the seed server sends
        std::string line;
    };
    const row rows[] = {
        {"not found", stub::http_reply(404, ""), "ret=-4, http_code=404"},
        {"closed at once", "", "ret=-4, http_code=0"},
        {"body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "ret=-5, http_code=200"},
        {"body breaks off", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort", "ret=-5, http_code=200"},
        {"garbage head", "hello there, this is no reply\r\n\r\n", "ret=-4, http_code=0"},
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
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedNotFound}));
        EXPECT_NE(log().find(r.line), std::string::npos);
        EXPECT_NE(log().find("-4:403,get from res server, error, qvtp://" + loop_host(res) + "/ab|"),
                  std::string::npos);
        EXPECT_NE(log().find("-2:0,get from res server, error, qvtp://" + refused + "/ab|"), std::string::npos);
        EXPECT_EQ(seed.connections(), 1);
        EXPECT_FALSE(std::filesystem::exists(cache_file()));
    }
    EXPECT_NE(log().find("get info false<<"), std::string::npos);
}

TEST_F(TorrentDown, TorrentsTheEngineWouldRefuseAreNeitherUsedNorCached) {
    struct row {
        const char* name;
        stub::torrent_fixture torrent;
        std::string reason;
    };
    const row rows[] = {
        {"unsafe name", stub::make_torrent(".."), "unsafe path"},
        {"too few piece hashes", stub::make_torrent("movie", 100000), "piece hashes"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        states_.clear();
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
        EXPECT_NE(log().find("open torrent error<<"), std::string::npos);
        EXPECT_TRUE(path_.empty());
        EXPECT_EQ(seed.connections(), 1);
        EXPECT_EQ(res.connections(), 1);
        EXPECT_FALSE(std::filesystem::exists(cache_file()));
        EXPECT_TRUE(std::filesystem::is_empty(dir_.dir() + "seeds"));
        EXPECT_NE(log().find("drop bad cache file"), std::string::npos);
        EXPECT_NE(log().find("torrent does not match " + r.torrent.hex_hash + ": bad metainfo"), std::string::npos);
        EXPECT_NE(log().find(r.reason), std::string::npos);
    }
    // Nothing fell back to the program folder either.
    for (const auto& e : std::filesystem::directory_iterator(dir_.dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("p2p")) << e.path();

    // A refused torrent does not stop a later source's good one.
    states_.clear();
    torrent_ = stub::make_torrent("movie");
    server seed(stub::reply_with(stub::http_reply(200, "this is no torrent")));
    server res(stub::reply_with(stub::framed_reply(200, torrent_.bytes)));
    server gate(stub::reply_with(stub::http_reply(200, gate_reply({loop_host(res)}, {to_ansi(seed.url())}))));
    settings_.gates = {gate.url()};
    Run(L"qvtp://ab|" + W(torrent_.hex_hash) + L"|movie");
    EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedReady}));
    EXPECT_EQ(stub::read_file(cache_file()), torrent_.bytes);
}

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
    settings_.gate_connect_timeout_ms = 600000;
    settings_.io_timeout_ms = 600000;
    // One gate accepts and stays silent; the other never accepts, so a
    // connect to it waits for an answer that never comes.
    server silent([](stub::conn& c, server& s) { c.Hang(s.stopping()); });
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
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(td.Stop());
        EXPECT_FALSE(td.HasThread());
        EXPECT_TRUE(states().empty()) << (gate == &silent ? "silent " : "full ") << states()[0] << "\n" << log();
    }
    ::close(queued);
}

TEST_F(TorrentDown, ConnectsThatGetNoAnswerTimeOut) {
    server full(nullptr, true);
    const int queued = stub::fill_backlog(full);
    settings_.gates = {full.url()};
    settings_.tries_per_gate = 2;
    settings_.gate_connect_timeout_ms = 100;
    Run();
    EXPECT_EQ(states(), std::vector<int>{kSeedGateLoginFailed});
    EXPECT_NE(log().find("connect gate timeout<<"), std::string::npos);
    ::close(queued);
}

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

// A gate that trickles its reply is cut at the exchange deadline, and the
// gate phase goes on as for a gate that never answered.
TEST_F(TorrentDown, ATricklingGateIsCutAtTheExchangeDeadline) {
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
    settings_.exchange_timeout_ms = 300;
    Run();
    EXPECT_EQ(states(), std::vector<int>{kSeedGateLoginFailed});
    EXPECT_NE(log().find("exchange deadline passed"), std::string::npos) << log();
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
        log_->Write(L"---- row");  // the row's lines follow
        Run();
        EXPECT_EQ(states(), (std::vector<int>{kSeedGateOk, kSeedNotFound}));
        EXPECT_EQ(td_->seed_servers().size(), 64u);
        EXPECT_EQ(td_->res_servers().size(), 64u);
        const std::string text = log().substr(log().rfind("---- row"));
        const auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        if (r.phase_ends) {
            EXPECT_NE(text.find("seed phase deadline passed"), std::string::npos);
            EXPECT_EQ(count("get from res server, error"), 0u);
            EXPECT_LT(count("ret="), 16u);
        } else {
            // 16 of each list, each cut at its exchange deadline.
            EXPECT_EQ(count("ret=-7"), 16u);
            EXPECT_EQ(count("-7:0,get from res server, error"), 16u);
        }
    }
}

TEST(TorrentCheck, AcceptsOnlyAWellFormedTorrentOfTheAskedHash) {
    const auto t = stub::make_torrent("movie");
    const auto unsafe = stub::make_torrent("..");
    const auto short_pieces = stub::make_torrent("movie", 100000);
    std::wstring upper = utf8_to_wide(t.hex_hash);
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    struct row {
        std::string body;
        std::wstring hash;
        bool ok;
    };
    const row rows[] = {
        {t.bytes, utf8_to_wide(t.hex_hash), true},
        {t.bytes, upper, true},
        {t.bytes, utf8_to_wide(stub::make_torrent("x").hex_hash), false},
        {t.bytes, L"", false},
        {"d4:infod4:name1:xee", utf8_to_wide(t.hex_hash), false},
        {"", utf8_to_wide(t.hex_hash), false},
        {t.bytes.substr(0, 30), utf8_to_wide(t.hex_hash), false},
        // Well-formed bencode with the right hash, refused by the engine's
        // reader: a download could never open them.
        {unsafe.bytes, utf8_to_wide(unsafe.hex_hash), false},
        {short_pieces.bytes, utf8_to_wide(short_pieces.hex_hash), false},
    };
    for (const auto& r : rows) EXPECT_EQ(torrent_matches_hash(r.body, r.hash), r.ok) << r.body.substr(0, 40);
}

}  // namespace

namespace {

TEST(RemoteConfig, HostsAndTimeoutsComeFromTheConfigFileAndDefaultsNeverResolve) {
    kavo_test::sandbox dir;
    const remote_config defaults = remote_config::load(dir.wide() + L"missing.ini");
    for (const auto& host : {defaults.gate_host, defaults.stat_host}) {
        EXPECT_TRUE(host.ends_with(L".invalid")) << to_ansi(host);
        uint32_t ip = 0;
        EXPECT_FALSE(resolve_ipv4(to_ansi(host), ip, 1000));
    }
    stub::write_file(dir.dir() + "q.ini",
                     "[remote]\ngate_host=127.0.0.1\nstat_host=127.0.0.2\nio_timeout_ms=1234\n"
                     "gate_connect_timeout_ms=0\n");
    const remote_config cfg = remote_config::load(dir.wide() + L"q.ini");
    EXPECT_EQ(cfg.io_timeout_ms, 1234);
    EXPECT_EQ(cfg.gate_connect_timeout_ms, defaults.gate_connect_timeout_ms);  // 0 is no time-out: ignored
    const auto s = torrent_down_settings::from(cfg);
    EXPECT_EQ(s.gates, (std::vector<std::wstring>{L"http://127.0.0.1:8095/", L"http://127.0.0.1:6096/",
                                                  L"http://127.0.0.1:6097/", L"http://127.0.0.1:6098/",
                                                  L"http://127.0.0.1:6099/"}));
    EXPECT_EQ(s.io_timeout_ms, 1234);
    EXPECT_EQ(stat_endpoints(cfg.stat_host),
              (std::vector<std::wstring>{L"http://127.0.0.2:12344/", L"http://127.0.0.2:12345/"}));
}

}  // namespace
