#include "foundation/mini_log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

const std::string kLineEnd("\n");

class MiniLog : public ::testing::Test {
protected:
    kavo_test::sandbox box{"mini_log"};
    const fs::path dir = box.path();

    void SetUp() override {
        unsetenv("KAVO_ACP");  // the default code page: UTF-8
    }

    std::wstring path(const std::string& name) const { return kavo::platform::from_fs_name((dir / name).native()); }

    static std::string read_all(const std::wstring& p) {
        std::ifstream in(fs::path(p), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // "YYYY-MM-DD hh:mm:ss" and a TAB.
    static bool is_stamp(const std::string& s) {
        const std::string shape = "dddd-dd-dd dd:dd:dd\t";
        if (s.size() != shape.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
        return true;
    }

    // Splits the file into lines and checks each one's time stamp; returns
    // the messages as stored (before the LF that ends each line).
    static std::vector<std::string> messages(const std::string& content) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < content.size()) {
            const size_t end = content.find(kLineEnd, pos);
            EXPECT_NE(end, std::string::npos) << "unterminated line at " << pos;
            if (end == std::string::npos) break;
            const std::string line = content.substr(pos, end - pos);
            EXPECT_TRUE(is_stamp(line.substr(0, 20))) << line.substr(0, 40);
            out.push_back(line.size() >= 20 ? line.substr(20) : std::string());
            pos = end + kLineEnd.size();
        }
        return out;
    }
};

TEST_F(MiniLog, StoresEachLineWholeWithAPlainLineFeed) {
    const std::wstring p = path("a.log");
    {
        mini_log log(p, true);
        ASSERT_TRUE(log.IsEnabled());
        log.Write(L"hello");
        log.Write(L"%d items in %ls, %ls", 3, L"cache", L"narrow");
        log.Write(L"two\nlines");
        log.Write(L"");
        log.Write(L"caf\u00e9 \u4e2d");
    }
    const std::string content = read_all(p);
    EXPECT_EQ(content.back(), '\n');
    EXPECT_EQ(content.find('\0'), std::string::npos);
    EXPECT_EQ(content.find('\r'), std::string::npos);
    EXPECT_EQ(messages(content), (std::vector<std::string>{"hello", "3 items in cache, narrow", "two\\nlines", "",
                                                           "caf\xc3\xa9 \xe4\xb8\xad"}));
}

// Text from outside (a client's id or address) cannot forge a line or hide
// one: control characters are written escaped, printable text as it is.
TEST_F(MiniLog, ControlCharactersInAMessageAreEscaped) {
    const std::wstring p = path("esc.log");
    const struct {
        const wchar_t* text;
        const char* stored;
    } cases[] = {
        {L"id\n2026-01-01 00:00:00\tend quorra...<<", "id\\n2026-01-01 00:00:00\tend quorra...<<"},
        {L"cr\rback", "cr\\rback"},
        {L"bell\x07 esc\x1b[31m del\x7f", "bell\\x07 esc\\x1b[31m del\\x7f"},
        {L"tab\tstays", "tab\tstays"},
    };
    {
        mini_log log(p, true);
        for (const auto& c : cases) log.Write(L"play hash: %ls", c.text);
    }
    const auto got = messages(read_all(p));
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], std::string("play hash: ") + cases[i].stored);
}

// A log that is written without end stays bounded: at its size it moves to
// "<path>.1" (replacing the older one) and starts afresh, losing no line of
// the newest two files.
TEST_F(MiniLog, AFullLogIsRotatedKeepingOneOldFile) {
    const std::wstring p = path("flood.log");
    constexpr int64_t kBound = 64 * 1024;
    const std::wstring body(200, L'z');
    constexpr int kLines = 2000;  // about 440 KB: several rotations
    {
        mini_log log(p, true, kBound);
        for (int i = 0; i < kLines; ++i) log.Write(L"%d %ls", i, body.c_str());
    }
    const std::string now = read_all(p), old = read_all(p + L".1");
    EXPECT_LE(static_cast<int64_t>(now.size()), kBound + 512);
    EXPECT_LE(static_cast<int64_t>(old.size()), kBound + 512);
    EXPECT_FALSE(fs::exists(fs::path(p + L".2")));
    // The old file ends where the current one begins.
    const auto older = messages(old), newer = messages(now);
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    EXPECT_EQ(std::atoi(older.back().c_str()) + 1, std::atoi(newer.front().c_str()));
    EXPECT_EQ(std::atoi(newer.back().c_str()), kLines - 1);
}

TEST_F(MiniLog, MessagesAreCutAt2047Characters) {
    const std::wstring p = path("cut.log");
    const size_t lengths[] = {2046, 2047, 2048, 5000};
    {
        mini_log log(p, true);
        for (size_t n : lengths) log.Write(L"%ls", std::wstring(n, L'x').c_str());
        // A cut through formatted output, not only through one argument.
        log.Write(L"%ls-%d", std::wstring(2045, L'y').c_str(), 12345);
    }
    const auto got = messages(read_all(p));
    ASSERT_EQ(got.size(), std::size(lengths) + 1);
    for (size_t i = 0; i < std::size(lengths); ++i)
        EXPECT_EQ(got[i], std::string(std::min<size_t>(lengths[i], 2047), 'x')) << lengths[i];
    EXPECT_EQ(got.back(), std::string(2045, 'y') + "-1");
}

TEST_F(MiniLog, TruncateFlagChoosesFreshOrAppend) {
    const std::wstring p = path("deep/er/folders/run.log");  // folders are created
    struct step {
        bool truncate;
        const wchar_t* text;
        std::vector<std::string> after;
    };
    const step steps[] = {
        {true, L"one", {"one"}},
        {false, L"two", {"one", "two"}},
        {false, L"three", {"one", "two", "three"}},
        {true, L"fresh", {"fresh"}},
    };
    for (const step& s : steps) {
        {
            mini_log log(p, s.truncate);
            ASSERT_TRUE(log.IsEnabled());
            log.Write(L"%ls", s.text);
            // Flushed at once: the line is on disk while the log is open.
            EXPECT_EQ(messages(read_all(p)), s.after);
        }
        EXPECT_EQ(messages(read_all(p)), s.after);
    }
}

TEST_F(MiniLog, UnopenableFileTurnsTheLogOff) {
    fs::create_directories(dir / "taken");
    mini_log log(kavo::platform::from_fs_name((dir / "taken").native()), true);  // a directory, not a file
    EXPECT_FALSE(log.IsEnabled());
    log.Write(L"nowhere %d", 1);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

// Writers on several threads, through one log and through two logs that
// append to the same file: every line arrives whole.
TEST_F(MiniLog, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8, kLines = 150;
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one log" : "two appending logs");
        const std::wstring p = path(shared ? "shared.log" : "two.log");
        {
            // The second log shares the file only when both append.
            mini_log first(p, shared);
            mini_log second(p, false);
            std::vector<std::thread> writers;
            for (int t = 0; t < kThreads; ++t)
                writers.emplace_back([&, t] {
                    mini_log& log = (shared || t % 2 == 0) ? first : second;
                    for (int i = 0; i < kLines; ++i) {
                        // Long enough lines that a torn write would show.
                        const std::wstring body(static_cast<size_t>(100 + (i * 37 + t * 11) % 1900),
                                                static_cast<wchar_t>(L'a' + t));
                        log.Write(L"%d:%d:%ls", t, i, body.c_str());
                    }
                });
            for (auto& w : writers) w.join();
        }
        std::vector<int> next(kThreads, 0);
        for (const std::string& m : messages(read_all(p))) {
            int t = -1, i = -1, used = 0;
            ASSERT_EQ(std::sscanf(m.c_str(), "%d:%d:%n", &t, &i, &used), 2) << m.substr(0, 40);
            ASSERT_GE(t, 0);
            ASSERT_LT(t, kThreads);
            EXPECT_EQ(i, next[t]++);
            const size_t len = static_cast<size_t>(100 + (i * 37 + t * 11) % 1900);
            EXPECT_EQ(m.substr(static_cast<size_t>(used)), std::string(len, static_cast<char>('a' + t)));
        }
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
    }
}

}  // namespace
