/*
 * Tests res_store, a SQLite table named res that holds one row per download, through Save, Exists,
 * SetDownSize, DeleteRes, GetResList, ParseAddress and the raw db() handle. Each test gets a fresh
 * sandbox and a database path inside it. The fixture's List decodes the bencoded listing into maps
 * of strings, and Columns reads the table's column names. The tests cover creating and widening
 * the schema, recovering after SIGKILL in forked children, normalising addresses, storing quoted
 * text verbatim, rejecting bad ids, saving from four threads at once and keeping the file intact
 * after a kill during writes.
 */
#include "service/res_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/bencode.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "support/stub_server.h"

namespace {

// Both ids are 40 hex digits, the only shape the store accepts; the bad-id test feeds it 39, 41
// and non-hex variants.
const std::wstring kId1 = L"0123456789abcdef0123456789abcdef01234567";
const std::wstring kId2 = L"fedcba9876543210fedcba9876543210fedcba98";
const std::wstring kHash = L"aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd";

std::wstring addr(std::wstring_view name) { return L"qvtp://ab|" + kHash + L"|" + std::wstring(name); }

class ResDb : public ::testing::Test {
protected:
    // The sandbox is per test, so no database file carries over between tests.
    void SetUp() override { path_ = dir_.wide() + L"morvid.dll"; }

    // The rows of the listing, each as its dictionary.
    std::vector<std::map<std::string, std::string>> List(res_store& store) {
        std::vector<std::map<std::string, std::string>> out;
        const std::string text = store.GetResList();
        // An empty listing means no rows; the unopenable-file test expects the same empty text on
        // failure.
        if (text.empty()) return out;
        const auto value = bencode_decode(text);
        EXPECT_TRUE(value && value->IsList());
        if (!value || !value->IsList()) return out;
        for (const auto& item : static_cast<const CAtomList&>(*value).Items()) {
            EXPECT_TRUE(item->IsDicti());
            std::map<std::string, std::string> row;
            for (const auto& [k, v] : static_cast<const CAtomDicti&>(*item).Items())
                row[k] = (v->IsLong() ? "#" : "") + v->ToText();
            out.push_back(row);
        }
        return out;
    }

    std::set<std::string> Columns(res_store& store) {
        query_rows rows;
        store.db().Query("PRAGMA table_info(res)", {}, rows);
        std::set<std::string> names;
        for (; !rows.AtEnd(); rows.Next()) names.insert(rows.GetValue("name"));
        return names;
    }

    kavo_test::sandbox dir_;
    std::wstring path_;
};

TEST_F(ResDb, NewFileGetsTheTableWithAllColumns) {
    res_store store(path_);
    const auto cols = Columns(store);
    // All twelve columns must exist on a file the store created itself.
    for (const char* c : {"id", "task_id", "res_addr", "file", "viewname", "refurl", "size", "down_size", "play_pos",
                          "res_style", "create_date", "filepath"})
        EXPECT_TRUE(cols.count(c)) << c;
    EXPECT_TRUE(List(store).empty());
}

TEST_F(ResDb, OlderFileGainsTheMissingColumnsAndKeepsItsRows) {
    {
        // This scope builds the older schema, without viewname, refurl or filepath, and closes it
        // before the store opens the file.
        sqlite_db db;
        ASSERT_TRUE(db.Open(path_, false));
        ASSERT_TRUE(db.ExecScript(
            "CREATE TABLE res([id] INTEGER PRIMARY KEY AUTOINCREMENT, task_id NVARCHAR(64) NOT NULL UNIQUE, "
            "res_addr NVARCHAR(256) NOT NULL UNIQUE, file NVARCHAR(128) NOT NULL, size NVARCHAR(64) NOT NULL, "
            "down_size NVARCHAR(64) NOT NULL, [play_pos] INTEGER, [res_style] INTEGER, create_date TIMESTAMP NOT "
            "NULL DEFAULT(datetime('now', 'localtime')));"
            "INSERT INTO res(task_id, res_addr, file, size, down_size, play_pos, res_style) VALUES("
            "'0123456789abcdef0123456789abcdef01234567', 'qvtp://old|x|y', '/f', '10', '4', 77, 1);"));
    }
    res_store store(path_);
    // Columns is queried afresh for each name; the three added columns must all appear.
    for (const char* c : {"viewname", "refurl", "filepath"}) EXPECT_TRUE(Columns(store).count(c)) << c;
    const auto rows = List(store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("res_addr"), "qvtp://old|x|y");
    EXPECT_EQ(rows[0].at("down_size"), "4");
    EXPECT_EQ(rows[0].at("play_pos"), "#77");
    // A column added by the upgrade lists as empty text on the old row.
    EXPECT_EQ(rows[0].at("viewname"), "");
}

// A service killed during its first start can leave the file without its
// table (made by the open, the table not yet committed): the next start
// makes the table, and a start with everything in place changes nothing.
TEST_F(ResDb, AFileLeftWithoutItsTableGetsItAtTheNextStart) {
    // Covers two starting states: a zero-byte file, and a valid database that holds only an
    // unrelated table.
    for (const bool zero_bytes : {true, false}) {
        SCOPED_TRACE(zero_bytes ? "empty file" : "database without the table");
        std::filesystem::remove(path_);
        if (zero_bytes) {
            // Constructing and at once destroying the ofstream leaves an empty file.
            std::ofstream(std::filesystem::path(path_));
        } else {
            sqlite_db db;
            ASSERT_TRUE(db.Open(path_, false));
            ASSERT_TRUE(db.ExecScript("CREATE TABLE other(x INTEGER)"));
        }
        // The first start must create the table and the second must find it in place; saving the
        // same id both times returns 0.
        for (int start = 0; start < 2; ++start) {
            res_store store(path_);
            const auto cols = Columns(store);
            for (const char* c : {"task_id", "res_addr", "viewname", "refurl", "filepath", "create_date"})
                EXPECT_TRUE(cols.count(c)) << c << " after start " << start;
            EXPECT_EQ(store.Save(kId1, addr(L"n"), L"/c/", 5, L"/f"), 0);
            EXPECT_TRUE(store.Exists(kId1));
        }
    }
}

// The attack as it was found: the first start killed at random moments.
// Whatever each kill left, a normal start afterwards has the table.
TEST_F(ResDb, KillsDuringTheFirstStartNeverLoseTheTable) {
    // A fixed seed makes the kill moments repeat from run to run.
    std::srand(1234);
    for (int round = 0; round < 30; ++round) {
        // Removing the database and its WAL, shared-memory and journal files makes each round a
        // true first start.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(std::filesystem::path(path_).string() + suffix);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child only opens the store; _exit skips destructors and atexit handlers inherited
        // from the test process.
        if (child == 0) {
            res_store store(path_);
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(std::rand() % 4000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // A normal start after the kill must end up with the full table and accept a save.
        res_store store(path_);
        ASSERT_TRUE(Columns(store).count("filepath")) << "round " << round;
        ASSERT_EQ(store.Save(kId1, addr(L"n"), L"/c/", 5, L"/f"), 0) << "round " << round;
        ASSERT_TRUE(store.Exists(kId1)) << "round " << round;
    }
}

TEST_F(ResDb, RowsAreSavedListedUpdatedAndDeleted) {
    res_store store(path_);
    EXPECT_FALSE(store.Exists(kId1));
    // The mixed-case scheme and part, the non-ASCII name and a size above 32 bits must all survive
    // the round trip.
    EXPECT_EQ(store.Save(kId1, L"QVTP://Ab|" + kHash + L"|Movie Ünïcode", L"/cache/", 1234567890123LL, L"/c/f1.mp4"),
              0);
    EXPECT_EQ(store.Save(kId2, addr(L"second"), L"/cache2/", 5, L"/c/f2.mp4"), 0);
    EXPECT_TRUE(store.Exists(kId1));

    auto rows = List(store);
    ASSERT_EQ(rows.size(), 2u);
    // id and create_date are absent from this map because the listing leaves them out. viewname is
    // the name lowercased, and res_style is 1 for a qvtp address.
    const std::map<std::string, std::string> first = {
        {"res_addr", "QVTP://Ab|" + to_ansi(kHash) + "|Movie Ünïcode"},
        {"file", "/c/f1.mp4"},
        {"size", "1234567890123"},
        {"down_size", "0"},
        {"play_pos", "#0"},
        {"res_style", "#1"},
        {"task_id", to_ansi(kId1)},
        {"viewname", wide_to_utf8(L"movie Ünïcode")},
        {"filepath", "/cache/"},
        {"refurl", ""},
    };
    // The expected order is the order of saving, kId1 then kId2.
    EXPECT_EQ(rows[0], first);
    EXPECT_EQ(rows[1].at("task_id"), to_ansi(kId2));

    // A second save of the same id updates the row in place.
    store.db().Exec("UPDATE res SET down_size='99', create_date='2000-01-01 00:00:00' WHERE task_id=?",
                    {to_ansi(kId1)});
    // Saving an existing id replaces viewname, filepath and size but leaves the row's other
    // figures alone.
    EXPECT_EQ(store.Save(kId1, addr(L"renamed"), L"/other/", 7, L"/c/g.mp4"), 0);
    rows = List(store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("task_id"), to_ansi(kId1));
    EXPECT_EQ(rows[0].at("viewname"), "renamed");
    EXPECT_EQ(rows[0].at("filepath"), "/other/");
    EXPECT_EQ(rows[0].at("size"), "7");
    EXPECT_EQ(rows[0].at("down_size"), "99");
    query_rows date;
    store.db().Query("select create_date from res where task_id=?", {to_ansi(kId1)}, date);
    EXPECT_EQ(date.GetValue("create_date"), "2000-01-01 00:00:00");

    EXPECT_EQ(store.DeleteRes(kId1), 0);
    EXPECT_FALSE(store.Exists(kId1));
    rows = List(store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("task_id"), to_ansi(kId2));
}

// What a running download has is written into its row; an unknown id or a
// bad figure changes nothing. Folder and file names keep bytes that are
// not UTF-8, so the row names the file on disk.
TEST_F(ResDb, DownloadedSizesAndNamesOfAnyBytesReachTheList) {
    res_store store(path_);
    const std::string folder_bytes = dir_.dir() + "cache/\xE5\xBD\xB1\xFF/";
    std::filesystem::create_directories(folder_bytes);
    stub::write_file(folder_bytes + "\xE6\x98\xA0\xE7\x94\xBB\xFE.mp4", "x");
    const std::wstring folder = kavo::platform::name_decode(folder_bytes);
    const std::wstring file = kavo::platform::name_decode("\xE6\x98\xA0\xE7\x94\xBB\xFE.mp4");
    // Saves the decoded wide names; the listing must give back the exact bytes on disk.
    ASSERT_EQ(store.Save(kId1, addr(L"films"), folder, 1000, file), 0);
    struct step {
        std::wstring id;
        int64_t bytes;
        const char* listed;
    } steps[] = {
        {kId1, 250, "250"}, {kId2, 999, "250"}, {kId1, -1, "250"}, {L"not-hex", 5, "250"}, {kId1, 1000, "1000"}};
    for (const auto& st : steps) {
        store.SetDownSize(st.id, st.bytes);
        const auto rows = List(store);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("down_size"), st.listed) << st.bytes;
        EXPECT_EQ(rows[0].at("filepath"), folder_bytes);
        EXPECT_EQ(rows[0].at("file"), "\xE6\x98\xA0\xE7\x94\xBB\xFE.mp4");
    }
}

// One film opened under two titles: two rows, one file. Once the file is
// gone (deleted through the other row, or by hand), a row no longer says it
// has the film; its figure is the file's, not what it once recorded.
TEST_F(ResDb, ARowWhoseFileIsGoneListsNothingDownloaded) {
    res_store store(path_);
    const std::string folder = dir_.dir() + "cache/";
    std::filesystem::create_directories(folder);
    stub::write_file(folder + "film.mp4", "x");
    ASSERT_EQ(store.Save(kId1, addr(L"first title"), kavo::platform::name_decode(folder), 1000, L"film.mp4"), 0);
    ASSERT_EQ(store.Save(kId2, addr(L"second title"), kavo::platform::name_decode(folder), 1000, L"film.mp4"), 0);
    // Both rows record 1000 while the shared file exists.
    store.SetDownSize(kId1, 1000);
    store.SetDownSize(kId2, 1000);
    auto down_sizes = [&] {
        std::vector<std::string> out;
        for (const auto& row : List(store)) out.push_back(row.at("down_size"));
        return out;
    };
    EXPECT_EQ(down_sizes(), (std::vector<std::string>{"1000", "1000"}));
    std::filesystem::remove(folder + "film.mp4");
    // With the file gone and kId1's row deleted, the remaining row lists 0 instead of its recorded
    // 1000.
    EXPECT_EQ(store.DeleteRes(kId1), 0);
    EXPECT_EQ(down_sizes(), std::vector<std::string>{"0"});
    // The film fetched again: the row's own figures count once more.
    stub::write_file(folder + "film.mp4", "x");
    // The listed figure is checked against the file at listing time, so recreating the file
    // restores 1000.
    EXPECT_EQ(down_sizes(), std::vector<std::string>{"1000"});
}

TEST_F(ResDb, AddressesAreNormalisedOrRefused) {
    const std::string local = dir_.dir() + "clip.mp4";
    stub::write_file(local, "x");
    struct row {
        std::wstring address;
        bool ok;
        int style;
        std::wstring view;
    };
    // The columns are the address, whether it parses, the expected style and the expected view
    // name. An uppercase scheme is accepted with the view lowercased; a missing bar, a short hash
    // and another scheme are refused; an existing local file gets style 0 and its file name.
    const row rows[] = {
        {L"QVTP://AB|" + kHash + L"|MoVie", true, 1, L"movie"},
        {L"qvtp://ab|" + kHash + L"movie-with-one-bar", false, 0, L""},
        {L"qvtp://ab|" + kHash.substr(0, 27) + L"|m", false, 0, L""},  // 39 characters
        {L"http://ab|" + kHash + L"|movie", false, 0, L""},
        {utf8_to_wide(local), true, 0, L"clip.mp4"},
    };
    res_store store(path_);
    for (const auto& r : rows) {
        SCOPED_TRACE(to_ansi(r.address));
        res_address out;
        EXPECT_EQ(res_store::ParseAddress(r.address, out), r.ok);
        if (!r.ok) {
            // A refused address makes Save return -1 and writes no row.
            EXPECT_EQ(store.Save(kId1, r.address, L"/c/", 1, L"/f"), -1);
            EXPECT_FALSE(store.Exists(kId1));
            continue;
        }
        EXPECT_EQ(out.res_style, r.style);
        EXPECT_EQ(out.view_name, r.view);
    }
    // A local file is stored but not listed.
    EXPECT_EQ(store.Save(kId1, utf8_to_wide(local), L"/c/", 1, L"/f"), 0);
    EXPECT_TRUE(store.Exists(kId1));
    // The local-file row is kept but left out of the listing.
    EXPECT_TRUE(List(store).empty());
}

TEST_F(ResDb, HostileValuesAreStoredVerbatimAndBadIdsChangeNothing) {
    res_store store(path_);
    // The values are quotes, SQL fragments and a 3000-character string, each stored in three
    // columns and read back byte for byte.
    const std::wstring hostile[] = {
        L"a\"b", L"it's", L"x'); DROP TABLE res; --", L"\" OR 1=1 --", std::wstring(3000, L'q'),
    };
    std::wstring id = kId1;
    for (const auto& h : hostile) {
        SCOPED_TRACE(to_ansi(h.substr(0, 30)));
        // Bumps the last digit for each value, with '7' wrapping to '0', so kId1 yields ids ending
        // 0, 1, 2, 3 and 4, all still valid hex.
        id.back() = id.back() == L'7' ? L'0' : static_cast<wchar_t>(id.back() + 1);
        const std::wstring address = addr(h);
        ASSERT_EQ(store.Save(id, address, h, 1, h), 0);
        query_rows rows;
        ASSERT_EQ(store.db().Query("select res_addr, file, filepath from res where task_id=?", {to_ansi(id)}, rows),
                  1u);
        EXPECT_EQ(rows.GetValue("res_addr"), wide_to_utf8(address));
        EXPECT_EQ(rows.GetValue("file"), wide_to_utf8(h));
        EXPECT_EQ(rows.GetValue("filepath"), wide_to_utf8(h));
    }
    const size_t stored = List(store).size();
    ASSERT_EQ(stored, std::size(hostile));

    // DeleteRes returns 0 for these ids but removes nothing, Exists is false, Save returns -1 and
    // the row count stays the same.
    const std::wstring bad_ids[] = {
        L"",
        L"' OR '1'='1",
        L"0123456789abcdef0123456789abcdef0123456",    // 39
        L"0123456789abcdef0123456789abcdef012345678",  // 41
        L"0123456789abcdef0123456789abcdef0123456g",
        L"%",
        L"*",
    };
    for (const auto& bad : bad_ids) {
        SCOPED_TRACE(to_ansi(bad));
        EXPECT_EQ(store.DeleteRes(bad), 0);
        EXPECT_FALSE(store.Exists(bad));
        EXPECT_EQ(store.Save(bad, addr(L"new"), L"/c/", 1, L"/f"), -1);
        EXPECT_EQ(List(store).size(), stored);
    }
}

TEST_F(ResDb, UnopenableFileFailsEveryStatement) {
    // A directory sits where the database file should be, so opening it fails.
    std::filesystem::create_directories(dir_.dir() + "blocker/morvid.dll");
    res_store store(dir_.wide() + L"blocker/morvid.dll");
    mini_log log(dir_.wide() + L"log.txt", true);
    store.SetLog(&log);
    // Save still returns 0 here, yet nothing is stored, the listing is empty and the error is
    // logged.
    EXPECT_EQ(store.Save(kId1, addr(L"m"), L"/c/", 1, L"/f"), 0);
    EXPECT_FALSE(store.Exists(kId1));
    EXPECT_EQ(store.GetResList(), "");
    EXPECT_NE(stub::read_file(dir_.dir() + "log.txt").find("get_res_list error, txt: "), std::string::npos);
}

TEST_F(ResDb, ConcurrentSavesListsAndDeletesKeepTheirOwnRows) {
    res_store store(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                wchar_t id[41];
                // The id is 8 hex digits of t, then 32 of i, 40 in all; t=2, i=5 gives "00000002"
                // followed by 31 zeros and "5".
                std::swprintf(id, 41, L"%08x%032x", t, i);
                store.Save(id, L"qvtp://ab|" + kHash + L"|t" + std::to_wstring(t) + L"-" + std::to_wstring(i), L"/c/",
                           i, L"/f");
                const auto text = store.GetResList();
                // A listing taken while other threads write must be empty or decode as valid
                // bencode.
                EXPECT_TRUE(text.empty() || bencode_decode(text) != nullptr);
                if (i % 2) store.DeleteRes(id);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto rows = List(store);
    // Each thread keeps the even i from 0 to 24, which is 13 rows, so 4 threads leave 52.
    EXPECT_EQ(rows.size(), 4u * 13u);
    // Parses the i part after the thread's 8 digits; it must be even, since odd rows were deleted.
    for (const auto& r : rows) EXPECT_EQ(std::stoi(r.at("task_id").substr(8), nullptr, 16) % 2, 0);
}

// A child saves rows and reports each one committed through a pipe; it is
// killed with SIGKILL part-way. Every row it reported is there afterwards
// and the file is intact.
TEST_F(ResDb, FileSurvivesAKillDuringWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        res_store store(path_);
        for (int i = 0;; ++i) {
            wchar_t id[41];
            // Row i gets i as a 40-digit zero-padded hex id.
            std::swprintf(id, 41, L"%040x", i);
            store.Save(id, L"qvtp://ab|" + kHash + L"|n" + std::to_wstring(i), L"/c/", i, L"/f");
            // The number is written only after Save returns, so every reported number stands for a
            // saved row.
            if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(1);
        }
    }
    ::close(fds[1]);
    int last = -1;
    int value = 0;
    while (last < 40 && ::read(fds[0], &value, sizeof value) == sizeof value) last = value;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    while (::read(fds[0], &value, sizeof value) == sizeof value) last = value;
    ::close(fds[0]);
    ASSERT_GE(last, 40);

    res_store store(path_);
    query_rows check;
    store.db().Query("PRAGMA integrity_check", {}, check);
    // integrity_check returns the single row "ok" for an undamaged file.
    EXPECT_EQ(check.GetValue("integrity_check"), "ok");
    // Every row the child reported must be present after the kill.
    for (int i = 0; i <= last; ++i) {
        wchar_t id[41];
        std::swprintf(id, 41, L"%040x", i);
        EXPECT_TRUE(store.Exists(id)) << i;
    }
}

}  // namespace
