// The task manager's one-resource rule and the local-file task.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "foundation/mini_log.h"
#include "service/file_task.h"
#include "service/task_manager.h"
#include "support/play_client.h"

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// What every probe task says it has downloaded.
int64_t g_probe_down = 0;

// A task that records what the manager did to it.
class probe_task : public base_task {
public:
    probe_task(mini_log* log, task_manager* m, std::vector<std::string>* events)
        : base_task(log, m, kTorrentTask), events_(events) {}
    ~probe_task() override { events_->push_back("delete " + Short()); }
    int32_t Start(const std::wstring& a) override {
        address_ = a;
        events_->push_back("start " + Short());
        return 0;
    }
    int32_t Stop() override {
        events_->push_back("stop " + Short());
        return 0;
    }
    int32_t Read(void*, int32_t) override { return -1; }
    int64_t Seek(int64_t) override { return -1; }
    int64_t GetSize() override { return -1; }
    bool IsInit() override { return false; }
    int64_t GetDownloadSize() override { return g_probe_down; }
    double GetDownloadRate() override { return 0; }
    bool GetBufferInfo(int32_t& s, int32_t& b) override {
        s = 100;
        b = 40;
        return true;
    }
    void CloseBufferInfo() override {}

private:
    std::string Short() const { return std::string(id_.begin(), id_.end()); }
    std::vector<std::string>* events_;
};

class TaskManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        box_ = std::make_unique<kavo_test::sandbox>("tm");
        dir_ = box_->dir();
        log_ = std::make_unique<mini_log>(W(dir_ + "log/quorra.log"), true);
        task_manager::options opts;
        opts.program_dir = W(dir_);
        opts.remote_tasks = [this](mini_log* log, task_manager* m) {
            return std::make_unique<probe_task>(log, m, &events_);
        };
        manager_ = std::make_unique<task_manager>(log_.get(), std::move(opts));
    }
    void TearDown() override {
        manager_.reset();
        log_.reset();
        box_.reset();
    }
    std::string MakeFile(const std::string& name, size_t size) {
        std::string path = dir_ + name;
        play_test::write_file(path, play_test::random_bytes(size, static_cast<uint32_t>(size)));
        return path;
    }
    std::vector<std::string> Log() const { return play_test::log_messages(dir_ + "log/quorra.log"); }

    std::unique_ptr<kavo_test::sandbox> box_;
    std::string dir_;
    std::vector<std::string> events_;
    std::unique_ptr<mini_log> log_;
    std::unique_ptr<task_manager> manager_;
};

TEST_F(TaskManagerTest, OneResourceAtATime) {
    EXPECT_EQ(manager_->Play(L"qvtp://a", L"A"), 0);
    EXPECT_EQ(manager_->Play(L"qvtp://b", L"B"), 0);
    // A ends before B exists.
    EXPECT_EQ(events_, (std::vector<std::string>{"start A", "stop A", "delete A", "start B"}));
    EXPECT_EQ(manager_->task_count(), 1u);

    // The same id again keeps the running task and its address.
    events_.clear();
    EXPECT_EQ(manager_->Play(L"qvtp://other", L"B"), 0);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(manager_->GetType(L"B"), base_task::kTorrentTask);

    EXPECT_EQ(manager_->StopTask(L"missing"), -1);
    EXPECT_EQ(manager_->StopTask(L"B"), 0);
    EXPECT_EQ(manager_->task_count(), 0u);
    EXPECT_TRUE(play_test::has_line(Log(), "stop_task B, 0"));

    // Destruction stops whatever still plays.
    manager_->Play(L"qvtp://c", L"C");
    events_.clear();
    manager_.reset();
    EXPECT_EQ(events_, (std::vector<std::string>{"stop C", "delete C"}));
    EXPECT_TRUE(play_test::has_line(Log(), "end<<"));
}

using sizes_written = std::vector<std::pair<std::wstring, int64_t>>;

// Records the figures written into the rows.
struct recording_backend : task_backend {
    sizes_written* sizes;
    explicit recording_backend(sizes_written* s) : sizes(s) {}
    std::string GetAdInfo() override { return {}; }
    std::string GetResList() override { return "le"; }
    void DeleteRes(std::wstring_view) override {}
    void SetPendingHash(std::string_view) override {}
    void SetDownSize(std::wstring_view id, int64_t bytes) override { sizes->emplace_back(id, bytes); }
};

class TaskManagerFigures : public TaskManagerTest {
protected:
    void SetUp() override {
        TaskManagerTest::SetUp();
        task_manager::options opts;
        opts.program_dir = W(dir_);
        opts.backend = std::make_unique<recording_backend>(&sizes);
        opts.remote_tasks = [this](mini_log* log, task_manager* m) {
            return std::make_unique<probe_task>(log, m, &events_);
        };
        manager_ = std::make_unique<task_manager>(log_.get(), std::move(opts));
        g_probe_down = 0;
    }
    void TearDown() override {
        g_probe_down = 0;
        TaskManagerTest::TearDown();
    }
    sizes_written sizes;
};

// The list a player asks for carries what the running download has now.
TEST_F(TaskManagerFigures, TheResourceListCarriesTheRunningDownloadsSize) {
    EXPECT_EQ(manager_->GetResList(), "le");
    ASSERT_EQ(manager_->Play(L"qvtp://a", L"A"), 0);
    EXPECT_EQ(manager_->GetResList(), "le");
    EXPECT_TRUE(sizes.empty());  // nothing here yet: the row keeps its figure
    g_probe_down = 4096;
    EXPECT_EQ(manager_->GetResList(), "le");
    EXPECT_EQ(sizes, (std::vector<std::pair<std::wstring, int64_t>>{{L"A", 4096}}));
}

// A download that ends (another resource plays, its player stops it, the
// service ends) leaves what it fetched in its row, whether or not a list
// was asked for while it ran: the plug-in's downloads list as far as they got.
TEST_F(TaskManagerFigures, ATaskThatEndsLeavesItsFigureInItsRow) {
    g_probe_down = 7000;
    ASSERT_EQ(manager_->Play(L"qvtp://a", L"A"), 0);
    ASSERT_EQ(manager_->Play(L"qvtp://b", L"B"), 0);
    EXPECT_EQ(sizes, (sizes_written{{L"A", 7000}}));
    EXPECT_EQ(manager_->StopTask(L"B"), 0);
    EXPECT_EQ(sizes, (sizes_written{{L"A", 7000}, {L"B", 7000}}));
    // Nothing fetched: the row keeps its figure.
    g_probe_down = 0;
    ASSERT_EQ(manager_->Play(L"qvtp://c", L"C"), 0);
    manager_->CloseAll();
    EXPECT_EQ(sizes.size(), 2u);
    g_probe_down = 500;
    ASSERT_EQ(manager_->Play(L"qvtp://d", L"D"), 0);
    manager_->CloseAll();
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes.back(), (std::pair<std::wstring, int64_t>{L"D", 500}));
}

TEST_F(TaskManagerTest, FilesBecomeFileTasksAndFoldersDoNot) {
    std::string file = MakeFile("a.mp4", 10);
    EXPECT_EQ(manager_->Play(W(file), L"F"), 0);
    EXPECT_EQ(manager_->GetType(L"F"), base_task::kFileTask);
    EXPECT_EQ(manager_->Play(W(dir_), L"D"), 0);  // a folder is no local file
    EXPECT_EQ(manager_->GetType(L"D"), base_task::kTorrentTask);

    // Without a maker of remote tasks, an address gets no task.
    task_manager bare(log_.get(), task_manager::options{{}, {}, W(dir_), nullptr});
    EXPECT_EQ(bare.Play(L"qvtp://x|y|z", L"X"), -1);
    EXPECT_EQ(bare.GetType(L"X"), -1);
    EXPECT_EQ(bare.task_count(), 0u);
}

// The plug-in sends its cache setting at start, empty until a folder is
// chosen: that keeps the folder the service has.
TEST_F(TaskManagerTest, EmptyCachePathKeepsTheFolder) {
    const std::wstring first = manager_->GetCachePath();
    EXPECT_EQ(first, W(dir_) + L"P2PCache/");
    manager_->SetCachePath(L"");
    EXPECT_EQ(manager_->GetCachePath(), first);
    manager_->SetCachePath(W(dir_) + L"cache/");
    EXPECT_EQ(manager_->GetCachePath(), W(dir_) + L"cache/");
    manager_->SetCachePath(L"");
    EXPECT_EQ(manager_->GetCachePath(), W(dir_) + L"cache/");
}

TEST_F(TaskManagerTest, AbsentIdsGetTheirFixedAnswers) {
    char buf[8];
    int32_t size = 7, buffered = 9;
    EXPECT_EQ(manager_->GetSize(L"n"), -1);
    EXPECT_EQ(manager_->Read(L"n", buf, 8), -1);
    EXPECT_EQ(manager_->Seek(L"n", 0), -1);
    EXPECT_EQ(manager_->GetType(L"n"), -1);
    EXPECT_FALSE(manager_->IsInit(L"n"));
    EXPECT_EQ(manager_->GetDownloadSize(L"n"), 0);
    EXPECT_EQ(manager_->GetDownloadRate(L"n"), 0.0);
    EXPECT_TRUE(manager_->GetBufferInfo(L"n", size, buffered));
    EXPECT_EQ(size, 7);
    EXPECT_EQ(buffered, 9);
    EXPECT_EQ(manager_->GetPlayState(L"n"), 0);
    EXPECT_TRUE(manager_->GetAdInfo().empty());
    EXPECT_TRUE(manager_->GetResList().empty());
}

TEST_F(TaskManagerTest, LocalFileOfAThousandBytes) {
    std::string path = MakeFile("k.bin", 1000);
    std::string bytes = play_test::read_file(path);
    ASSERT_EQ(manager_->Play(W(path), L"K"), 0);
    EXPECT_EQ(manager_->GetSize(L"K"), 1000);
    EXPECT_EQ(manager_->GetDownloadSize(L"K"), 1000);
    EXPECT_EQ(manager_->GetDownloadRate(L"K"), 0.0);
    EXPECT_TRUE(manager_->IsInit(L"K"));
    int32_t size = 0, buffered = 0;
    EXPECT_FALSE(manager_->GetBufferInfo(L"K", size, buffered));

    struct row {
        int64_t seek;
        int64_t want;
        std::string next;  // the bytes a read of 16 gives afterwards
    };
    const row rows[] = {
        {0, 0, bytes.substr(0, 16)},
        {990, 990, bytes.substr(990)},
        {1000, 1000, ""},
        {1001, 1000, ""},  // past the end: at the end, as the size says
        {5000, 1000, ""},
        {-1, -1, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seek);
        if (r.seek < 0) {
            ASSERT_EQ(manager_->Seek(L"K", 10), 10);
        }
        EXPECT_EQ(manager_->Seek(L"K", r.seek), r.want);
        char buf[16];
        int32_t n = manager_->Read(L"K", buf, 16);
        if (r.seek < 0) {
            // A refused seek leaves the position where it was.
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), bytes.substr(10, 16));
        } else {
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.next);
        }
    }
    EXPECT_TRUE(play_test::has_line(Log(), "nPos = 1001, m_file.size() = 1000"));

    // A read handed out as a file range moves the position like a read.
    ASSERT_EQ(manager_->Seek(L"K", 100), 100);
    auto span = manager_->ReadSpan(L"K", 50);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->offset, 100);
    EXPECT_EQ(span->length, 50);
    char range[50];
    ASSERT_EQ(::pread(span->fd.get(), range, 50, span->offset), 50);
    EXPECT_EQ(std::string(range, 50), bytes.substr(100, 50));
    char next[10];
    ASSERT_EQ(manager_->Read(L"K", next, 10), 10);
    EXPECT_EQ(std::string(next, 10), bytes.substr(150, 10));
    ASSERT_EQ(manager_->Seek(L"K", 990), 990);
    EXPECT_EQ(manager_->ReadSpan(L"K", 50)->length, 10);
    EXPECT_EQ(manager_->ReadSpan(L"K", 50)->length, 0);
    EXPECT_FALSE(manager_->ReadSpan(L"absent", 50));
    // The range stays readable after the task is gone.
    manager_->StopTask(L"K");
    ASSERT_EQ(::pread(span->fd.get(), range, 50, span->offset), 50);
}

// Two clients of one file through Read (the path of tasks whose bytes are
// not in a file of their own): turns of reads and seeks, each checked
// against the file at that client's own position.
TEST_F(TaskManagerTest, ReadsAndSeeksFollowEachClient) {
    const std::string path = MakeFile("film", 10000);
    const std::string film = play_test::read_file(path);
    task_manager& manager = *manager_;
    play_client a, b;
    struct step {
        play_client* who;
        int64_t seek;  // -1: no seek
        int32_t count;
        size_t want_at;
    };
    const step steps[] = {
        {&a, -1, 1000, 0},   {&b, -1, 300, 0},      {&a, -1, 1000, 1000}, {&b, 5000, 500, 5000}, {&a, -1, 500, 2000},
        {&b, -1, 500, 5500}, {&a, 9800, 500, 9800}, {&b, -1, 100, 6000},  {&a, 100, 10, 100},    {&b, -1, 10, 6100},
    };
    ASSERT_EQ(manager.Play(W(path), L"f", &a), 0);
    ASSERT_EQ(manager.Play(W(path), L"f", &b), 0);
    size_t checked = 0;
    for (const step& s : steps) {
        const char* name = s.who == &a ? "first" : "second";
        if (s.seek >= 0) {
            ASSERT_EQ(manager.Seek(L"f", s.seek, s.who), s.seek) << name;
        }
        std::string buf(static_cast<size_t>(s.count), '\0');
        const int32_t n = manager.Read(L"f", buf.data(), s.count, s.who);
        const size_t want = std::min<size_t>(static_cast<size_t>(s.count), film.size() - s.want_at);
        ASSERT_EQ(n, static_cast<int32_t>(want)) << name << " at " << s.want_at;
        EXPECT_TRUE(buf.substr(0, want) == film.substr(s.want_at, want))
            << name << " read wrong bytes at " << s.want_at;
        checked += want;
    }
    std::printf("bytes checked: %zu\n", checked);
}

TEST(FileTaskTest, EmptyAndMissingFiles) {
    kavo_test::sandbox box("ft");
    const std::string dir = box.dir();
    play_test::write_file(dir + "empty", "");
    file_task empty(nullptr, nullptr);
    ASSERT_EQ(empty.Start(W(dir + "empty")), 0);
    EXPECT_EQ(empty.GetSize(), 0);
    EXPECT_EQ(empty.Seek(123), 123);  // nothing to be past
    char buf[4];
    EXPECT_EQ(empty.Read(buf, 4), 0);
    EXPECT_EQ(empty.GetName(), L"empty");

    file_task missing(nullptr, nullptr);
    EXPECT_EQ(missing.Start(W(dir + "gone.mp4")), -1);
    EXPECT_FALSE(missing.IsInit());
    EXPECT_EQ(missing.Read(buf, 4), -1);
    EXPECT_EQ(missing.Seek(0), -1);
    EXPECT_EQ(missing.GetSize(), 0);
    EXPECT_EQ(missing.GetName(), L"gone.mp4");

    // After Stop the task reads nothing.
    EXPECT_EQ(empty.Stop(), 0);
    EXPECT_FALSE(empty.IsInit());
    EXPECT_EQ(empty.Read(buf, 4), -1);

    // Pipes and devices are no files to play: a read could wait for ever.
    file_task device(nullptr, nullptr);
    EXPECT_EQ(device.Start(L"/dev/zero"), -1);
}

}  // namespace
