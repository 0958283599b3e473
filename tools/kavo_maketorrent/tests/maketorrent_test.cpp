// kavo_maketorrent on files whose names are in any language or are bytes
// that are not UTF-8, under the UTF-8 and a GBK code page alike.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/api/brannock.h"
#include "media_client/tests/support/shell.h"
#include "platform/fs/fs.h"
#include "tests/support/file_names.h"
#include "tests/support/sandbox.h"

namespace {

// For each code page and each name in kFileNames, runs the tool through the shell in a new
// sandbox. It then checks that the torrent it wrote opens with the same info hash and keeps the
// file name's exact bytes and its length.
TEST(MakeTorrent, KeepsTheBytesOfEveryFileName) {
    // The empty value sets KAVO_ACP to nothing, which the trace names UTF-8; CP936 is the GBK
    // case.
    for (const char* acp : {"", "CP936"}) {
        for (const auto& n : kavo_test::kFileNames) {
            SCOPED_TRACE(std::string(n.what) + " under " + (*acp ? acp : "UTF-8"));
            kavo_test::sandbox dir("maketorrent");
            const std::string file = dir.dir() + n.bytes;
            std::ofstream(file) << std::string(70000, 'v');
            const std::string out = dir.dir() + n.bytes + ".torrent";
            // 2>&1 folds error output into r.output, so a failure message shows in the assertion
            // text, and any stray error line would also break the size check below.
            const shell::result r = shell::run("KAVO_ACP=" + shell::quote(acp) + " " + shell::quote(KAVO_MAKETORRENT) +
                                               " " + shell::quote(file) + " " + shell::quote(out) +
                                               " --announce http://127.0.0.1:6969/announce 2>&1");
            ASSERT_EQ(r.status, 0) << r.output;
            // 41 is the 40 hex digits of the hash plus the newline.
            ASSERT_EQ(r.output.size(), 41u) << r.output;  // the info hash and a line end

            // The torrent is read back through the engine's BT_File exports, with the path
            // converted the same way the tool converts its own.
            BT_FILE_HANDLE f = BT_File_OpenW(kavo::platform::from_fs_name(out).c_str(), 0, nullptr);
            ASSERT_NE(f, nullptr);
            wchar_t hash[41] = {};
            BT_File_GetHexInfoHashW(f, hash, 40);
            EXPECT_EQ(kavo::platform::fs_name(hash), r.output.substr(0, 40));
            BT_FILE_INFO_W info{};
            ASSERT_TRUE(BT_File_GetFileInfoW(f, 0, &info));
            // File 0 is the single file the tool put in; its path must come back as the same bytes
            // as the name on disk.
            EXPECT_EQ(kavo::platform::fs_name(info.path), n.bytes);
            // 70000 is the number of bytes written above.
            EXPECT_EQ(info.length, 70000);
            BT_File_Close(f);
        }
    }
}

}  // namespace
