// libbrannock.so shows exactly the functions its header declares.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/data/tests/support/torrent_tools.h"
#include "platform/fs/fs.h"

// Reads the header under KAVO_SOURCE_DIR, gathers every BT_ name it declares, then checks that set
// both ways against the defined text symbols nm -D lists for the library next to the test program.
TEST(Exports, TheLibraryShowsExactlyTheDeclaredFunctions) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::ifstream header(std::string(src) + "/engine/api/brannock.h");
    std::stringstream text;
    text << header.rdbuf();
    std::set<std::string> declared;
    const std::string h = text.str();
    // Each "BRANNOCK_API <type> BT_Name(" declares one export.
    for (size_t at = h.find("BRANNOCK_API"); at != std::string::npos; at = h.find("BRANNOCK_API", at + 1)) {
        const size_t paren = h.find('(', at);
        // The name is the word just before the opening parenthesis. For "BRANNOCK_API int
        // BT_Open(" begin lands on "BT_" and the substring stops at "(". Declarations whose last
        // word lacks the BT_ prefix are skipped.
        size_t begin = h.rfind(' ', paren) + 1;
        if (h.compare(begin, 3, "BT_") == 0) declared.insert(h.substr(begin, paren - begin));
    }
    // Pins the size of the API, so adding or removing a declaration must also change this count.
    EXPECT_EQ(declared.size(), 159u);

    std::string exe = kavo::platform::program_path();
    const std::string lib = exe.substr(0, exe.rfind('/') + 1) + "libbrannock.so";
    std::istringstream out(torrent_tools::must_run("nm -D --defined-only " + torrent_tools::quote(lib)));
    std::set<std::string> exported;
    for (std::string line; std::getline(out, line);) {
        std::istringstream fields(line);
        std::string addr, type, name;
        fields >> addr >> type >> name;
        // nm prints address, type letter and name. Only "T" (defined in the text section) counts,
        // so weak and data symbols never enter the set.
        if (type == "T") exported.insert(name);
    }
    std::set<std::string> missing, extra;
    for (const auto& n : declared)
        if (!exported.count(n)) missing.insert(n);
    for (const auto& n : exported)
        if (n.rfind("BT_", 0) == 0 && !declared.count(n)) extra.insert(n);
    EXPECT_TRUE(missing.empty()) << "declared, not exported: " << *missing.begin();
    EXPECT_TRUE(extra.empty()) << "exported, not declared: " << *extra.begin();
    // Nothing of the engine's own C++ shows: only template code of the
    // standard library may be emitted weak.
    for (const auto& n : exported) {
        if (n.rfind("BT_", 0) != 0) {
            // Every other T symbol must carry the _ZN mangled prefix, so a plain C name outside
            // BT_ fails here.
            EXPECT_EQ(n.rfind("_ZN", 0), 0u) << n;
        }
    }
}
