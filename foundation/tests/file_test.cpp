/*
 * Tests the path, directory, file and stream helpers. Each test works in a fresh
 * kavo_test::sandbox, whose wide() gives paths inside it and whose str() gives its narrow root,
 * which the tests pass to POSIX calls to check results independently. Two tests require opens to
 * fail rather than block on a FIFO, one of them while another thread swaps names under the path.
 */
#include "foundation/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/sandbox.h"

namespace {

// The extension starts at the last dot of the file name only: ".hidden" is its own extension, and
// "a.b/c" has none. Both '/' and '\\' separate parts.
TEST(PathParts, SplitAtTheLastSeparator) {
    struct {
        const wchar_t* path;
        const wchar_t* dir;
        const wchar_t* name;
        const wchar_t* ext;
    } cases[] = {
        {L"/dir/sub/file.txt", L"/dir/sub/", L"file.txt", L".txt"},
        {L"/dir/sub/", L"/dir/sub/", L"", L""},
        {L"file", L"", L"file", L""},
        {L"a.b/c", L"a.b/", L"c", L""},
        {L"/x/archive.tar.gz", L"/x/", L"archive.tar.gz", L".gz"},
        {L"/x/.hidden", L"/x/", L".hidden", L".hidden"},
        {L"C:\\dir\\file.txt", L"C:\\dir\\", L"file.txt", L".txt"},
        {L"", L"", L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_dir(c.path), c.dir) << c.path;
        EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
        EXPECT_EQ(path_ext(c.path), c.ext) << c.path;
    }
}

// Blank input stays empty instead of becoming a lone separator, and the existing separator kind is
// kept.
TEST(PathParts, NormalizeDirTrimsAndEndsInSeparator) {
    struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"  /data  ", L"/data/"}, {L"/data/", L"/data/"}, {L"C:\\data\\", L"C:\\data\\"}, {L"", L""}, {L"   ", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_dir(c.in), c.out) << c.in;
}

TEST(Directories, CreatesEveryLevelAndAcceptsExistingOnes) {
    kavo_test::sandbox tmp;
    std::wstring deep = tmp.wide("a/b/c");
    EXPECT_TRUE(create_directories(deep));
    EXPECT_TRUE(is_directory(tmp.wide("a")));
    EXPECT_TRUE(is_directory(tmp.wide("a/b")));
    EXPECT_TRUE(is_directory(deep));
    EXPECT_TRUE(create_directories(deep)) << "all levels exist already";
    EXPECT_TRUE(create_directories(tmp.wide("a/x//y/"))) << "doubled and trailing separators";
    EXPECT_TRUE(is_directory(tmp.wide("a/x/y")));

    EXPECT_FALSE(create_directories(L""));
    // A file in the way of a level.
    ASSERT_TRUE(create_empty_file(tmp.wide("f")));
    // The regular file "f" blocks the level "f/g", so creation fails.
    EXPECT_FALSE(create_directories(tmp.wide("f/g")));
}

TEST(Directories, FileExistsOnlyForFiles) {
    kavo_test::sandbox tmp;
    EXPECT_FALSE(file_exists(tmp.wide())) << "a directory is not a file";
    EXPECT_TRUE(is_directory(tmp.wide()));
    EXPECT_FALSE(file_exists(tmp.wide("missing")));
    ASSERT_TRUE(create_empty_file(tmp.wide("f")));
    EXPECT_TRUE(file_exists(tmp.wide("f")));
    EXPECT_FALSE(is_directory(tmp.wide("f")));
}

TEST(Files, SizesAndRemoval) {
    kavo_test::sandbox tmp;
    std::wstring f = tmp.wide("new/dir/file.bin");
    EXPECT_EQ(get_file_size(f), -1);
    // Resizing works only on an existing file; creation is left to create_empty_file.
    EXPECT_FALSE(set_file_size(f, 10)) << "never creates the file";
    EXPECT_TRUE(create_empty_file(f)) << "creates the missing folders";
    EXPECT_EQ(get_file_size(f), 0);
    EXPECT_TRUE(set_file_size(f, 12345));
    EXPECT_EQ(get_file_size(f), 12345);
    EXPECT_TRUE(set_file_size(f, 7));
    EXPECT_EQ(get_file_size(f), 7);
    EXPECT_EQ(get_file_size(tmp.wide()), -1) << "a directory has no file size";
    EXPECT_EQ(remove_file(f), 0);
    EXPECT_EQ(remove_file(f), -1);
    EXPECT_FALSE(file_exists(f));
}

TEST(Files, AFifoNeverHoldsTheCaller) {
    // Nobody writes to the FIFO: opening it for reading would wait forever.
    kavo_test::sandbox tmp;
    std::wstring fifo = tmp.wide("pipe");
    // The FIFO is made with a direct system call on the narrow path, so the helpers under test
    // play no part in creating it.
    ASSERT_EQ(::mkfifo((tmp.str() + "/pipe").c_str(), 0600), 0);
    // With no writer, any blocking open would hang here. Each entry point must refuse instead: -1
    // for the size and for mini_file, null for open_file.
    EXPECT_EQ(get_file_size(fifo), -1);
    EXPECT_EQ(open_file(fifo, L"rb"), nullptr);
    mini_file f;
    EXPECT_EQ(f.Open(fifo, L"rb"), -1);
}

// A hostile local program swaps a FIFO in under a path between any check
// of the path and the open: no open may then wait for a writer. The two
// names trade places atomically for as long as the opener runs.
TEST(Files, AFifoSwappedInUnderThePathNeverHoldsTheCaller) {
    kavo_test::sandbox tmp;
    const std::string target = tmp.str() + "/movie", other = tmp.str() + "/other";
    { std::ofstream(target, std::ios::binary) << "data"; }
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);

    std::atomic<bool> stop{false}, done{false};
    std::atomic<int> plain{0}, refused{0}, wrong{0};
    // Each RENAME_EXCHANGE trades the two names in one step, so at any moment "movie" names either
    // the data file or the FIFO. Failures are ignored and the loop runs until stop.
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    std::thread opener([&] {
        for (int i = 0; i < 3000; ++i) {
            FILE* f = open_file(tmp.wide("movie"), L"rb");
            if (f == nullptr) {
                ++refused;
                continue;
            }
            char buf[8] = {};
            const size_t n = std::fread(buf, 1, sizeof buf, f);
            std::fclose(f);
            (std::string(buf, n) == "data" ? plain : wrong)++;
        }
        done = true;
    });
    // Polls every 10 ms for up to 60 s, so a blocked open fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    swapper.join();
    if (!done) {
        // Release the blocked opener so that the test can end.
        for (const std::string& p : {target, other}) ::close(::open(p.c_str(), O_RDWR | O_NONBLOCK));
    }
    opener.join();
    ASSERT_TRUE(done) << "an open of the swapped path still waited after 60 s";
    EXPECT_EQ(wrong.load(), 0);
    // At least one attempt must finish, either read or refused, so the loop is shown to have run.
    EXPECT_GT(plain.load() + refused.load(), 0);
}

TEST(Files, SparseFileHasItsSizeWithoutItsData) {
    kavo_test::sandbox tmp;
    std::wstring f = tmp.wide("sparse/inner/big.dat");
    // 5 GiB is 5368709120 bytes, above 2^32, so a size truncated to 32 bits would show.
    const int64_t size = int64_t{5} << 30;  // beyond 32 bits
    ASSERT_TRUE(make_sparse_file(f, size));
    EXPECT_EQ(get_file_size(f), size);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.str() + "/sparse/inner/big.dat").c_str(), &st), 0);
    // st_blocks counts 512-byte units; under 1 MiB allocated means the 5 GiB were never written
    // out.
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 20) << "no data blocks written";

    // Replaces an existing file.
    { std::ofstream(tmp.str() + "/sparse/inner/big.dat") << "old content"; }
    ASSERT_TRUE(make_sparse_file(f, 3));
    EXPECT_EQ(get_file_size(f), 3);
    EXPECT_FALSE(make_sparse_file(f, -1));
}

TEST(MiniFile, OpenMeasuresSizeAndSeeks) {
    kavo_test::sandbox tmp;
    std::wstring f = tmp.wide("data.bin");
    mini_file file;
    // A failed Open returns -1 and leaves the stream null; Seek on an unopened file also returns
    // -1.
    EXPECT_EQ(file.Open(f, L"rb"), -1);
    EXPECT_EQ(file.stream(), nullptr);
    EXPECT_EQ(file.Seek(0), -1);
    EXPECT_EQ(file.Open(tmp.wide(), L"rb"), -1) << "a directory is no stream";

    ASSERT_EQ(file.Open(f, L"wb+"), 0);
    EXPECT_EQ(file.Size(), 0);
    // Writes through the public fp; Close before reopening flushes the ten bytes so that Size sees
    // them.
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, file.fp), 10u);
    file.Close();

    ASSERT_EQ(file.Open(f, L"rb"), 0);
    EXPECT_EQ(file.Size(), 10);
    // Seek returns the new position, and the next byte read must be '6'.
    EXPECT_EQ(file.Seek(6), 6);
    char c = 0;
    ASSERT_EQ(std::fread(&c, 1, 1, file.fp), 1u);
    EXPECT_EQ(c, '6');
}

TEST(Files, OpenFileUsesTheUtf8Name) {
    kavo_test::sandbox tmp;
    std::wstring f = tmp.wide() + L"\u4E2D\u6587.txt";
    FILE* fp = open_file(f, L"wb");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    EXPECT_TRUE(file_exists(f));
    struct stat st {};
    // The escaped bytes are the UTF-8 form of the wide name, so the file must exist under its
    // UTF-8 name.
    EXPECT_EQ(::stat((tmp.str() + "/\xE4\xB8\xAD\xE6\x96\x87.txt").c_str(), &st), 0);
}

TEST(ModulePath, NamesThisProgram) {
    std::wstring self = get_module_path();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self.front(), L'/');
    // Depends on the test binary's build name.
    EXPECT_EQ(path_file_name(self), L"foundation_file_test");
    // Statically linked code lives in the program itself.
    EXPECT_EQ(get_library_path(reinterpret_cast<const void*>(&get_module_path)), self);
    EXPECT_TRUE(is_directory(path_dir(self)));
}

}  // namespace
