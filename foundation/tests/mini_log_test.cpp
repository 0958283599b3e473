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

namespace {

namespace fs = std::filesystem;

const std::string kLineEnd("\0\r\r\n", 4);

class MiniLog : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        unsetenv("KAVO_ACP");  // the default code page: UTF-8
        std::string tmpl = (fs::temp_directory_path() / "mini_log_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::wstring path(const std::string& name) const { return (dir / name).wstring(); }

    static std::string read_all(const std::wstring& p)
    {
        std::ifstream in(fs::path(p), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // "YYYY-MM-DD hh:mm:ss" and a TAB.
    static bool is_stamp(const std::string& s)
    {
        const std::string shape = "dddd-dd-dd dd:dd:dd\t";
        if (s.size() != shape.size())
            return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
                return false;
        return true;
    }

    // Splits the file into lines and checks each one's time stamp; returns
    // the messages as stored (before the NUL CR CR LF ending).
    static std::vector<std::string> messages(const std::string& content)
    {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < content.size()) {
            const size_t end = content.find(kLineEnd, pos);
            EXPECT_NE(end, std::string::npos) << "unterminated line at " << pos;
            if (end == std::string::npos)
                break;
            const std::string line = content.substr(pos, end - pos);
            EXPECT_TRUE(is_stamp(line.substr(0, 20))) << line.substr(0, 40);
            out.push_back(line.size() >= 20 ? line.substr(20) : std::string());
            pos = end + kLineEnd.size();
        }
        return out;
    }
};

TEST_F(MiniLog, StoresEachLineWithItsTerminatorAndTextModeEnding)
{
    const std::wstring p = path("a.log");
    {
        mini_log log(p, true);
        ASSERT_TRUE(log.IsEnabled());
        log.Write(L"hello");
        log.Write(L"%d items in %ls, %s", 3, L"cache", "narrow");
        log.Write(L"two\nlines");
        log.Write(L"");
        log.Write(L"caf\u00e9 \u4e2d");
    }
    const std::string content = read_all(p);
    EXPECT_EQ(content.substr(content.size() - 4), kLineEnd);
    EXPECT_EQ(messages(content),
              (std::vector<std::string>{"hello", "3 items in cache, narrow", "two\r\nlines", "",
                                        "caf\xc3\xa9 \xe4\xb8\xad"}));
}

TEST_F(MiniLog, MessagesAreCutAt2047Characters)
{
    const std::wstring p = path("cut.log");
    const size_t lengths[] = {2046, 2047, 2048, 5000};
    {
        mini_log log(p, true);
        for (size_t n : lengths)
            log.Write(L"%ls", std::wstring(n, L'x').c_str());
        // A cut through formatted output, not only through one argument.
        log.Write(L"%ls-%d", std::wstring(2045, L'y').c_str(), 12345);
    }
    const auto got = messages(read_all(p));
    ASSERT_EQ(got.size(), std::size(lengths) + 1);
    for (size_t i = 0; i < std::size(lengths); ++i)
        EXPECT_EQ(got[i], std::string(std::min<size_t>(lengths[i], 2047), 'x')) << lengths[i];
    EXPECT_EQ(got.back(), std::string(2045, 'y') + "-1");
}

TEST_F(MiniLog, TruncateFlagChoosesFreshOrAppend)
{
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

TEST_F(MiniLog, UnopenableFileTurnsTheLogOff)
{
    fs::create_directories(dir / "taken");
    mini_log log((dir / "taken").wstring(), true);  // a directory, not a file
    EXPECT_FALSE(log.IsEnabled());
    log.Write(L"nowhere %d", 1);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

// Writers on several threads, through one log and through two logs that
// append to the same file: every line arrives whole.
TEST_F(MiniLog, ConcurrentWritersNeverInterleave)
{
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
            for (auto& w : writers)
                w.join();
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
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(next[t], kLines) << t;
    }
}

}  // namespace
