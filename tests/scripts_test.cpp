// scripts/deps as a new user meets it, with apt and dpkg stood in by stubs
// on a PATH of their own: it installs only what is missing, says what and
// why before it does, and with --check installs nothing. scripts/style on
// a small repository of its own: it reports the changed lines only;
// scripts/tidy there too: it finds bugs in the changed files only.
// scripts/layers on a small tree and map of its own: it fails on an include
// circle and on an include the map's layer table does not allow, on a
// program started upward that the map does not list, and on nothing else.
// Every script and program a user is told about answers -h/--help without
// starting anything, and takes numbers only where it asks for them.
// scripts/play enters the network of a demo network of this user's only,
// found by a file no other user can write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct run_result {
    int status = -1;
    std::string output;
};

run_result run(const std::string& cmd) {
    run_result r;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p.get()) != nullptr) r.output += buf;
    const int st = pclose(p.release());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class Deps : public ::testing::Test {
protected:
    void SetUp() override {
        const char* src = std::getenv("KAVO_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
        script_ = fs::path(src) / "scripts" / "deps";
        bin_ = box_.path() / "bin";
        fs::create_directories(bin_);
        // Only these tools and the stubs: no sudo, no real apt.
        for (const char* tool : {"bash", "grep", "sed", "tee", "chmod", "rm", "cat"}) {
            const run_result where = run(std::string("command -v ") + tool);
            ASSERT_EQ(where.status, 0) << tool;
            fs::create_symlink(where.output.substr(0, where.output.find('\n')), bin_ / tool);
        }
        stub("dpkg-query",
             "for a; do p=$a; done\n"
             "case \" $STUB_MISSING \" in *\" $p \"*) exit 1 ;; esac\n"
             "printf 'install ok installed'\n");
        stub("apt-get", "echo \"apt-get $*\" >> \"$STUB_LOG\"\n");
        stub("id", "[ \"$1\" = -u ] && echo \"${STUB_UID:-0}\"\n");
    }

    void stub(const std::string& name, const std::string& body) {
        ASSERT_TRUE(kavo_test::write_file(bin_ / name, "#!" + (bin_ / "bash").string() + "\n" + body));
        fs::permissions(bin_ / name, fs::perms::owner_all);
    }

    // scripts/deps `args` with `missing` packages not installed, as user `uid`.
    run_result deps(const std::string& args, const std::string& missing = "", int uid = 0) {
        return run("env -i PATH=" + quote(bin_.string()) + " STUB_LOG=" + quote(log()) +
                   " STUB_MISSING=" + quote(missing) + " STUB_UID=" + std::to_string(uid) + " " +
                   quote((bin_ / "bash").string()) + " " + quote(script_.string()) + " " + args + " 2>&1");
    }
    std::string log() const { return box_ / "apt.log"; }
    std::string apt_calls() const { return kavo_test::read_file(log()); }

    kavo_test::sandbox box_{"deps"};
    fs::path script_, bin_;
};

TEST_F(Deps, InstallsOnlyWhatIsMissingAndSaysWhy) {
    struct row {
        const char* name;
        std::string args, missing;
        int uid;
        int status;
        std::string says;  // in the output ("" for no output at all)
        std::string apt;   // the apt-get calls made
    };
    const row rows[] = {
        {"everything present installs nothing, silently", "", "", 0, 0, "", ""},
        {"check with everything present", "--check", "", 0, 0,
         "nothing to install: every package of play demo page test is installed\n", ""},
        {"check lists what is missing and why, installs nothing", "--check play", "ffmpeg cmake", 0, 1,
         "missing to build kavo and play: cmake ffmpeg\n", ""},
        {"a group asks only for its own packages", "test", "ffmpeg", 0, 0, "", ""},
        {"servers are named before they are installed", "--check demo", "nginx-light", 0, 1,
         "of these, nginx-light set up system services", ""},
        {"the missing one alone is installed", "play", "ffmpeg", 0, 0,
         "missing to build kavo and play: ffmpeg\ninstalling with apt-get: ffmpeg\n",
         "apt-get update -qq\napt-get install -y -qq --no-install-recommends ffmpeg\n"},
        {"not root and no sudo: says so, installs nothing", "play", "ffmpeg", 1000, 1,
         "installing needs root, and sudo is not installed: run scripts/deps as root", ""},
        {"an unknown group is a usage error", "plya", "", 0, 2, "unknown group or option \"plya\"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(log());
        const run_result out = deps(r.args, r.missing, r.uid);
        EXPECT_EQ(out.status, r.status) << out.output;
        if (r.says.empty()) {
            EXPECT_EQ(out.output, "");
        } else {
            EXPECT_NE(out.output.find(r.says), std::string::npos) << out.output;
        }
        EXPECT_EQ(apt_calls(), r.apt);
    }
}

// A scratch repository for a script of scripts/: files of the tree copied
// in and files of the test's own, with a compile database of the C++ ones,
// committed on main, and a branch "work" off it.
class ScriptRepo : public ::testing::Test {
protected:
    explicit ScriptRepo(const char* name) : box_(name), repo_(box_.path() / "repo") {}

    struct file {
        const char* name;
        const char* text;
    };
    // Skips (fails on CI) when a tool is missing. Each .cpp file is
    // compiled with the options given.
    void make(std::initializer_list<const char*> tools, std::initializer_list<const char*> copied,
              std::initializer_list<file> files, const std::string& options) {
        const char* src = std::getenv("KAVO_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
        for (const char* tool : tools) {
            if (run(std::string("command -v ") + tool + " >/dev/null").status != 0) {
                KAVO_SKIP_OR_FAIL(std::string(tool) + " is not installed (scripts/deps test)");
            }
        }
        fs::create_directories(repo_ / "scripts");
        for (const char* f : copied) fs::copy_file(fs::path(src) / f, repo_ / f);
        std::string entries;
        for (const file& f : files) {
            fs::create_directories((repo_ / f.name).parent_path());
            put(f.name, f.text);
            if (fs::path(f.name).extension() != ".cpp") continue;
            if (!entries.empty()) entries += ",\n";
            entries += "{\"directory\": \"" + repo_.string() + "\", \"file\": \"" + (repo_ / f.name).string() +
                       "\", \"command\": \"c++ " + options + " -c " + f.name + "\"}";
        }
        put("build/compile_commands.json", "[\n" + entries + "\n]\n");
        put(".gitignore", "build/\n");
        ASSERT_EQ(git("init -q -b main && git add -A && git commit -q -m base && git checkout -q -b work").status, 0);
    }

    void put(const std::string& name, const std::string& text) {
        ASSERT_TRUE(kavo_test::write_file(repo_ / name, text));
    }
    run_result git(const std::string& args) {
        return run("cd " + quote(repo_.string()) +
                   " && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                   "GIT_COMMITTER_EMAIL=t@t && git " +
                   args + " 2>&1");
    }
    // The branch back at main's tree, then one file changed (unless none is
    // named) and, if asked, committed.
    void change(const char* name, const char* text, bool commit) {
        ASSERT_EQ(git("checkout -q -f work && git reset -q --hard main").status, 0);
        if (name) put(name, text);
        if (commit) {
            ASSERT_EQ(git("commit -q -am change").status, 0);
        }
    }
    run_result script(const char* name, const std::string& args = "") {
        return run(quote((repo_ / "scripts" / name).string()) + " --build " + quote((repo_ / "build").string()) + " " +
                   args + " 2>&1");
    }

    kavo_test::sandbox box_;
    fs::path repo_;
};

// The tree's .clang-format and .clang-tidy, one file committed on main with
// an old line laid out against the rules: scripts/style looks only at what
// the branch changed.
class Style : public ScriptRepo {
protected:
    Style() : ScriptRepo("style") {}
    void SetUp() override {
        make({"git", "git-clang-format", "clang-tidy"}, {".clang-format", ".clang-tidy", "scripts/style"},
             {{"foundation/old.cpp", "int   old_layout( ) { return 1; }\n"},
              {"foundation/a.cpp", "int a() { return 1; }\n"}},
             "-std=c++20");
    }
    run_result style() { return script("style"); }
};

TEST_F(Style, ReportsOnlyWhatTheChangeTouches) {
    const struct {
        const char* name;
        const char* a_cpp;  // foundation/a.cpp after the change
        bool commit;
        int status;
        const char* said;
    } rows[] = {
        {"nothing changed", nullptr, false, 0, ""},
        {"a clean change", "int a() { return 2; }\n", false, 0, ""},
        {"a committed clean change", "int a() { return 2; }\nint b() { return 3; }\n", true, 0, ""},
        {"a changed line laid out badly", "int a() { return 2; }\nint   b( ) { return 3; }\n", false, 1,
         "+int b() { return 3; }"},
        {"the same, committed", "int a() { return 2; }\nint   b( ) { return 3; }\n", true, 1, "+int b() { return 3; }"},
        {"a type name of no family", "int a() { return 2; }\nstruct bad_Name {};\n", false, 1,
         "invalid case style for struct 'bad_Name'"},
        {"the three families", "struct mini_thing {};\nstruct CThing {};\nstruct PLAY_THING {};\n", false, 0, ""},
        // Conversions through the C library's locale, anywhere in the tree
        // (their names cut in two here, where the check reads them too).
        {"a conversion through the locale",
         "#include <cstdlib>\nint a(wchar_t* w, const char* s) { return int(std::mbs"
         "towcs(w, s, 4)); }\n",
         false, 1,
         "foundation/a.cpp:2: mbs"
         "towcs follows the C library locale"},
        {"narrow text in a wide format", "#include <cwchar>\nvoid a(wchar_t* w) { swprintf(w, 9, L\"%s\", \"x\"); }\n",
         false, 1, "\"%s\" in a wide format converts narrow text through the locale"},
        {"wide text in a narrow format",
         "#include <cstdio>\nvoid a() { std::printf(\"%"
         "ls\", L\"x\"); }\n",
         false, 1,
         "\"%"
         "ls\" in a narrow format converts wide text through the locale"},
        {"a path's wide form",
         "#include <filesystem>\nstd::wstring a(const std::filesystem::path& p) { return p.w"
         "string(); }\n",
         false, 1, "path::wstring() converts through the C locale"},
        {"what stays allowed",
         "#include <cstdio>\n#include <ctime>\n#include <cwchar>\n// mbs"
         "towcs( in a comment\n"
         "void a(wchar_t* w, char* b, std::tm* t) {\n    swprintf(w, 9, L\"%"
         "ls %d\", L\"x\", 1);\n"
         "    std::strftime(b, 9, \"%H:%M:%S\", t);\n    std::printf(\"%s %7c\", \"q%7cmovie\", 'x');\n}\n",
         false, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        change(r.a_cpp ? "foundation/a.cpp" : nullptr, r.a_cpp, r.commit);
        const run_result out = style();
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_NE(out.output.find(r.said), std::string::npos) << out.output;
        // The old line nobody touched is never reported.
        EXPECT_EQ(out.output.find("old_layout"), std::string::npos) << out.output;
    }
}

// On main itself there is no change to measure: every file's layout is
// checked, the old line among them; on a branch it is left alone.
TEST_F(Style, OnMainChecksTheLayoutOfTheWholeTree) {
    ASSERT_EQ(git("checkout -q main").status, 0);
    const run_result on_main = style();
    EXPECT_EQ(on_main.status, 1) << on_main.output;
    EXPECT_NE(on_main.output.find("foundation/old.cpp"), std::string::npos) << on_main.output;
    EXPECT_EQ(on_main.output.find("foundation/a.cpp"), std::string::npos) << on_main.output;
    ASSERT_EQ(git("checkout -q work").status, 0);
    EXPECT_EQ(style().status, 0);
}

// The tree's .clang-tidy, a division by zero committed on main, a header,
// a benchmark and a file of the ported toolkit, compiled with the sanitizer build's
// options (which clang must read): scripts/tidy finds bugs in what the
// branch changed, and on main in every file.
class Tidy : public ScriptRepo {
protected:
    Tidy() : ScriptRepo("tidy") {}
    void SetUp() override {
        make({"git", "clang-tidy"}, {".clang-tidy", "scripts/tidy"},
             {{"foundation/old.cpp", "int old_divide() { int z = 0; return 1 / z; }\n"},
              {"foundation/a.h", "inline int twice(int v) { return 2 * v; }\n"},
              {"foundation/a.cpp", "#include \"foundation/a.h\"\nint a() { return twice(1); }\n"},
              {"platform/ui/duilib/ported.cpp", "int ported() { return 1; }\n"},
              {"bench/b.cpp", "int b() { return 0; }\n"}},
             "-I" + repo_.string() + " -std=c++20 -Wall -Wextra -Werror -fsanitize=address,undefined");
    }
    run_result tidy(const std::string& args = "") { return script("tidy", args); }
};

TEST_F(Tidy, FindsBugsInWhatTheChangeTouches) {
    // What a benchmark's timing loop does with its variable.
    const char* unread = "#include <initializer_list>\nint f() { int n = 0; for (int _ : {1, 2}) ++n; return n; }\n";
    const char* moved =
        "#include <string>\n#include <utility>\n"
        "unsigned long a() { std::string s(\"x\"); std::string t = std::move(s); return s.size() + t.size(); }\n";
    const struct {
        const char* name;
        const char* file;  // changed to text, or nothing changed
        const char* text;
        bool commit;
        int status;
        const char* said;
    } rows[] = {
        {"nothing changed", nullptr, nullptr, false, 0, ""},
        {"a clean change", "foundation/a.cpp", "int a() { return 2; }\n", false, 0, ""},
        {"a division by zero", "foundation/a.cpp", "int a() { int z = 0; return 2 / z; }\n", false, 1,
         "foundation/a.cpp:1:31: error: Division by zero [clang-analyzer-core.DivideZero"},
        {"a use after move, committed", "foundation/a.cpp", moved, true, 1, "[bugprone-use-after-move"},
        {"a header, read through its source", "foundation/a.h",
         "inline int twice(int v) { int z = 0; return v / z; }\n", false, 1,
         "foundation/a.h:1:47: error: Division by zero"},
        {"a value never read", "foundation/a.cpp", unread, false, 1, "[clang-analyzer-deadcode.DeadStores"},
        {"a benchmark's loop variable", "bench/b.cpp", unread, false, 0, ""},
        {"the ported toolkit", "platform/ui/duilib/ported.cpp", "int ported() { int z = 0; return 1 / z; }\n", false, 0,
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        change(r.file, r.text, r.commit);
        const run_result out = tidy();
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_NE(out.output.find(r.said), std::string::npos) << out.output;
        // The old fault nobody touched is not reported on a branch.
        EXPECT_EQ(out.output.find("old.cpp"), std::string::npos) << out.output;
    }
}

// On main itself every file is looked at; a file named is looked at on any
// branch.
TEST_F(Tidy, OnMainOrByNameLooksAtOldFilesToo) {
    ASSERT_EQ(git("checkout -q main").status, 0);
    const run_result on_main = tidy();
    EXPECT_EQ(on_main.status, 1) << on_main.output;
    EXPECT_NE(on_main.output.find("foundation/old.cpp:1:"), std::string::npos) << on_main.output;
    ASSERT_EQ(git("checkout -q work").status, 0);
    const run_result named = tidy("foundation/old.cpp");
    EXPECT_EQ(named.status, 1) << named.output;
    EXPECT_NE(named.output.find("[clang-analyzer-core.DivideZero"), std::string::npos) << named.output;
    EXPECT_EQ(tidy("foundation/a.cpp").status, 0);
}

// A tree of its own for scripts/layers: the script of `src`, `map` as its
// ARCHITECTURE.md, and `folders`.
bool layers_tree(const fs::path& root, const char* src, const std::string& map,
                 std::initializer_list<const char*> folders) {
    std::error_code ec;
    fs::create_directories(root / "scripts", ec);
    if (!ec) fs::copy_file(fs::path(src) / "scripts/layers", root / "scripts/layers", ec);
    if (ec || !kavo_test::write_file(root / "ARCHITECTURE.md", map)) return false;
    for (const char* folder : folders) fs::create_directories(root / folder, ec);
    return !ec;
}

// Each row is a tree of a few files under one map; the check runs over the
// folders named.
TEST(Layers, FailsOnIncludeCirclesAndUpwardIncludesOnly) {
    const std::string map =
        "# Map\n\n## Layers\n\n"
        "| layer | folder | may use |\n| --- | --- | --- |\n"
        "| base | `foundation/` | the C library |\n"
        "| transport | `transport/` | `foundation/` |\n"
        "| engine | `engine/data/` | `foundation/` |\n"
        "| engine | `engine/peer/` | `engine/data/`, the types of `engine/api/brannock.h`, `transport/` |\n"
        "| engine | `engine/api/` | `engine/peer/`, `engine/data/` |\n"
        "| hosts | `tools/` | anything |\n\n## Folders\n";
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    if (run("command -v python3 >/dev/null").status != 0) KAVO_SKIP_OR_FAIL("python3 is not installed (scripts/deps)");
    struct file {
        const char* name;
        const char* text;
    };
    const struct {
        const char* name;
        std::vector<file> files;
        const char* folders;
        int status;
        const char* said;
    } rows[] = {
        {"a chain downward",
         {{"engine/peer/a.cpp", "#include \"engine/peer/b.h\"\n"},
          {"engine/peer/b.cpp", "#include \"engine/data/c.h\"\n"},
          {"engine/peer/b.h", ""},
          {"engine/data/c.h", ""}},
         "engine",
         0,
         ""},
        {"two sources including each other's header",
         {{"engine/peer/a.cpp", "#include \"engine/peer/b.h\"\n"},
          {"engine/peer/a.h", ""},
          {"engine/peer/b.h", ""},
          {"engine/peer/b.cpp", "#include \"a.h\"\n"}},
         "engine",
         1,
         "engine/peer/a <-> engine/peer/b"},
        {"a circle in a folder not named",
         {{"transport/s.cpp", "#include \"transport/t.h\"\n"},
          {"transport/s.h", ""},
          {"transport/t.h", ""},
          {"transport/t.cpp", "#include \"transport/s.h\"\n"}},
         "engine",
         0,
         ""},
        {"the same circle, its folder named",
         {{"transport/s.cpp", "#include \"transport/t.h\"\n"},
          {"transport/s.h", ""},
          {"transport/t.h", ""},
          {"transport/t.cpp", "#include \"transport/s.h\"\n"}},
         "engine transport",
         1,
         "transport/s <-> transport/t"},
        {"the data layer using the peer side",
         {{"engine/data/d.cpp", "#include \"engine/peer/p.h\"\n"}, {"engine/peer/p.h", ""}},
         "",
         1,
         "engine/data/d.cpp includes engine/peer/p.h"},
        {"the engine using the types of its C interface",
         {{"engine/peer/p.cpp", "#include \"engine/api/brannock.h\"\n"}, {"engine/api/brannock.h", ""}},
         "engine",
         0,
         ""},
        {"the engine using the rest of its C interface",
         {{"engine/peer/p.cpp", "#include \"engine/api/export_util.h\"\n"}, {"engine/api/export_util.h", ""}},
         "engine",
         1,
         "engine/peer/ may not use engine/api/"},
        {"sideways, between layers of one height",
         {{"transport/t.cpp", "#include \"engine/data/d.h\"\n"}, {"engine/data/d.h", ""}},
         "transport",
         1,
         "transport/t.cpp includes engine/data/d.h: transport/ may not use engine/data/"},
        {"a host using anything",
         {{"tools/x.cpp", "#include \"engine/peer/p.h\"\n#include \"engine/api/export_util.h\"\n"},
          {"engine/peer/p.h", ""},
          {"engine/api/export_util.h", ""}},
         "",
         0,
         ""},
        {"a file outside every folder of the map",
         {{"engine/data/d.cpp", "#include \"misc/m.h\"\n"}, {"misc/m.h", ""}},
         "",
         1,
         "engine/data/d.cpp includes misc/m.h, which is in no folder of the table"},
        {"tests of a folder using anything",
         {{"foundation/tests/f_test.cpp", "#include \"engine/peer/p.h\"\n"}, {"engine/peer/p.h", ""}},
         "",
         0,
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kavo_test::sandbox box{"layers"};
        ASSERT_TRUE(layers_tree(box.path(), src, map,
                                {"foundation", "transport", "engine/data", "engine/peer", "engine/api", "tools"}));
        for (const file& f : r.files) ASSERT_TRUE(kavo_test::write_file(box.path() / f.name, f.text));
        const run_result out = run(quote((box.path() / "scripts/layers").string()) + " " + r.folders + " 2>&1");
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_NE(out.output.find(r.said), std::string::npos) << out.output;
    }
}

// A folder that starts a program of its own layer or one above (a path to
// a program the build installs, and a process start) passes only when the
// map's "Process edges" lists it; a listed edge the tree lacks fails too.
TEST(Layers, FailsOnAProcessEdgeTheMapDoesNotList) {
    const std::string layers =
        "# Map\n\n## Layers\n\n"
        "| layer | folder | may use |\n| --- | --- | --- |\n"
        "| base | `foundation/` | the C library |\n"
        "| transport | `transport/` | `foundation/` |\n"
        "| hosts | `tools/` | anything |\n\n";
    const std::string listed =
        "## Process edges\n\n| folder | starts | why |\n| --- | --- | --- |\n"
        "| `foundation/` | `tool_x` (`tools/`) | a test |\n\n";
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    if (run("command -v python3 >/dev/null").status != 0) KAVO_SKIP_OR_FAIL("python3 is not installed (scripts/deps)");
    const std::string starts_tool = "void f() { spawn_process(dir + \"tool_x\", {}); }\n";
    const struct {
        const char* name;
        bool edges_listed;
        std::string code;  // foundation/f.cpp
        int status;
        const char* said;
    } rows[] = {
        {"an edge upward, not listed", false, starts_tool, 1,
         "foundation/ starts the program tool_x of tools/, a layer not below it"},
        {"the same edge, listed", true, starts_tool, 0, ""},
        {"the name in a list and a comment only", false,
         "const char* names[] = {\"tool_x\"};  // spawn_process(dir + \"tool_x\")\nvoid f() { spawn_process(o, {}); "
         "}\n",
         0, ""},
        {"a listed edge that is gone", true, "void f() {}\n", 1,
         "lists foundation/ starting tool_x, which it does not"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kavo_test::sandbox box{"layers"};
        ASSERT_TRUE(layers_tree(box.path(), src, layers + (r.edges_listed ? listed : "") + "## Folders\n",
                                {"foundation", "transport"}));
        ASSERT_TRUE(kavo_test::write_file(box.path() / "foundation/f.cpp", r.code));
        ASSERT_TRUE(
            kavo_test::write_file(box.path() / "tools/x/CMakeLists.txt",
                                  "add_executable(tool_x main.cpp)\ninstall(TARGETS tool_x RUNTIME DESTINATION .)\n"));
        ASSERT_TRUE(kavo_test::write_file(box.path() / "tools/x/main.cpp", "int main() {}\n"));
        const run_result out = run(quote((box.path() / "scripts/layers").string()) + " 2>&1");
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_NE(out.output.find(r.said), std::string::npos) << out.output;
    }
}

// Runs `cmd` without a display, its output into a file (something it
// started would otherwise hold a pipe open), ended after 60 s at most.
run_result run_alone(const std::string& cmd, const fs::path& out) {
    const run_result r = run("env -u DISPLAY timeout -k 5 60 " + cmd + " >" + quote(out.string()) + " 2>&1 </dev/null");
    return {r.status, kavo_test::read_file(out)};
}

// Usage on standard output and status 0; nothing is started, so the call
// returns at once (a service or a build left running would show as the
// time-out's status 124).
TEST(Help, EveryScriptAndProgramAnswersAndStartsNothing) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    const char* install = std::getenv("KAVO_INSTALL_DIR");
    if (install == nullptr) KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR is not set");
    const struct {
        const char* command;  // a script of scripts/, or an installed program
        bool installed;
        const char* flag;
        const char* says;
    } rows[] = {
        {"scripts/play", false, "--help", "scripts/play --swarm FILE"},
        {"scripts/play --plugin", false, "-h", "scripts/play --plugin [FILE"},
        {"scripts/demo-net", false, "--help", "scripts/demo-net --torrent T --data FILE"},
        {"scripts/test", false, "--help", "KAVO_TSAN=0"},
        {".ci/run", false, "--help", "KAVO_TSAN=0"},
        {"scripts/bench", false, "--help", "scripts/bench [--rounds=N] [NAME...]"},
        {"scripts/fuzz", false, "--help", "scripts/fuzz [SECONDS] [TARGET...]"},
        {"scripts/deps", false, "-h", "scripts/deps [--check] [GROUP...]"},
        {"scripts/seed-server", false, "--help", "scripts/seed-server DIR PORT"},
        {"scripts/style", false, "--help", "scripts/style"},
        {"scripts/tidy", false, "--help", "scripts/tidy [--build DIR]"},
        {"scripts/end-desktop-players", false, "--help", "scripts/end-desktop-players INSTALL"},
        {"scripts/bench", false, "--smoke --help", "scripts/bench --smoke [--build DIR]"},
        {"tools/make_update_package", false, "--help", "--version"},
        {"quorra", true, "--help", "usage: quorra"},
        {"morvid", true, "--help", "usage: morvid"},
        {"morvid", true, "-h", "usage: morvid"},
        {"kavo_play", true, "--help", "usage: kavo_play"},
        {"kavo_nphost", true, "--help", "usage: kavo_nphost"},
        {"kavo_browser", true, "--help", "usage: kavo_browser"},
        {"kavo_regsvr", true, "--help", "usage: kavo_regsvr"},
        {"kavo_maketorrent", true, "--help", "usage: kavo_maketorrent"},
        {"brannock_task", true, "--help", "usage: brannock_task"},
        {"fenwrit_server", true, "--help", "usage: fenwrit_server"},
        {"update", true, "--help", "usage: update"},
        {"kavo_gate", true, "--help", "usage: kavo_gate"},
        {"kavo_webseed", true, "--help", "usage: kavo_webseed"},
        {"ui_gallery", true, "--help", "[--headless]"},
    };
    kavo_test::sandbox box("help");
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.flag);
        std::string cmd = r.command;
        if (r.installed) {
            if (!fs::exists(fs::path(install) / r.command)) {
                ADD_FAILURE() << "not installed in KAVO_INSTALL_DIR";
                continue;
            }
            cmd = (fs::path(install) / r.command).string();
        } else {
            const size_t space = cmd.find(' ');
            cmd = quote((fs::path(src) / cmd.substr(0, space)).string()) +
                  (space == std::string::npos ? "" : cmd.substr(space));
        }
        const run_result out = run_alone(cmd + " " + r.flag, box / "out.txt");
        EXPECT_EQ(out.status, 0) << out.output;
        EXPECT_NE(out.output.find(r.says), std::string::npos) << out.output;
    }
}

// A number that is not one is a wrong command line, said before anything
// runs, not read as 0 or as a name.
TEST(Help, NumbersAreCheckedAsNumbers) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    const char* install = std::getenv("KAVO_INSTALL_DIR");
    if (install == nullptr) KAVO_SKIP_OR_FAIL("KAVO_INSTALL_DIR is not set");
    kavo_test::sandbox box("numbers");
    ASSERT_TRUE(kavo_test::write_file(box / "f", "x"));
    const std::string task = quote((fs::path(install) / "brannock_task").string()) + " --torrent " + quote(box / "f") +
                             " --dir " + quote(box.str());
    const std::string scripts = quote((fs::path(src) / "scripts").string());
    const struct {
        const char* name;
        std::string cmd;
        int status;
        const char* says;
    } rows[] = {
        {"task seconds", task + " --seconds abc", 64, "--seconds needs a number"},
        {"task port out of range", task + " --local-port 70000", 64, "--local-port needs a port number"},
        {"task peer port", task + " --peer 127.0.0.1:http", 64, "--peer needs IP:PORT"},
        {"task option without its value", task + " --seq-pos", 64, "--seq-pos needs a value"},
        {"web seed port", quote((fs::path(install) / "kavo_webseed").string()) + " --root . --port 80a", 2,
         "--port needs a whole number, not \"80a\""},
        {"fuzz seconds", scripts + "/fuzz 5s", 2, "SECONDS must be a whole number, not \"5s\""},
        {"test jobs", "env KAVO_JOBS=four " + scripts + "/test", 2, "KAVO_JOBS must be a whole number"},
        {"bench rounds", scripts + "/bench --rounds=x", 2, "--rounds needs a whole number from 1 to 100, not \"x\""},
        {"bench rounds of none", scripts + "/bench --rounds=0 sha1", 2, "--rounds needs a whole number"},
        {"bench smoke limit", "env KAVO_BENCH_SMOKE_LIMIT=5m " + scripts + "/bench --smoke", 2,
         "KAVO_BENCH_SMOKE_LIMIT must be a whole number of seconds"},
        // Wrong calls of the play command, said before anything is built
        // or started (run_alone has no display).
        {"play an empty FILE", scripts + "/play ''", 2, "scripts/play: FILE is empty"},
        {"plug-in with an empty FILE", scripts + "/play --plugin ''", 2, "FILE is empty"},
        {"a page without a display", scripts + "/play --page " + quote(box / "f"), 1,
         "scripts/play --page: --page shows a web page and needs a display: DISPLAY is not set"},
        {"a page on a display nobody runs", "env DISPLAY=:9876 " + scripts + "/play --page " + quote(box / "f"), 1,
         "needs a display: no X server runs on :9876"},
        // Checked before scripts/play builds (KAVO_PLAY_INSTALL is a folder
        // with nothing in it: anything run past the check would fail
        // otherwise) and before scripts/bench builds.
        {"play seconds", "env KAVO_PLAY_INSTALL=" + quote(box.str()) + " " + scripts + "/play --seconds x", 2,
         "scripts/play: --seconds needs a whole number of seconds, 1 or more, not \"x\""},
        {"play jobs", "env KAVO_PLAY_INSTALL=" + quote(box.str()) + " KAVO_JOBS=x " + scripts + "/play", 2,
         "scripts/play: KAVO_JOBS must be a whole number, 1 or more, not \"x\""},
        {"plug-in jobs", "env KAVO_PLAY_INSTALL=" + quote(box.str()) + " KAVO_JOBS=x " + scripts + "/play --plugin", 2,
         "scripts/play --plugin: KAVO_JOBS must be a whole number, 1 or more, not \"x\""},
        {"play seeders", "env KAVO_PLAY_INSTALL=" + quote(box.str()) + " KAVO_SEEDERS=many " + scripts + "/play", 2,
         "KAVO_SEEDERS must be a whole number from 0 to 16"},
        {"bench rounds variable", "env KAVO_BENCH_ROUNDS=x " + scripts + "/bench seek", 2,
         "KAVO_BENCH_ROUNDS must be a whole number from 1 to 100, not \"x\""},
        {"bench jobs", "env KAVO_JOBS=0 " + scripts + "/bench seek", 2, "KAVO_JOBS must be a whole number, 1 or more"},
        {"end players without a folder", scripts + "/end-desktop-players " + quote(box / "none"), 2, "is no folder"},
        {"demo-net rate",
         scripts + "/demo-net --torrent " + quote(box / "f") + " --data " + quote(box / "f") + " --seed-rate 1k", 2,
         "--seed-rate takes a whole number"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const run_result out = run_alone(r.cmd, box / "out.txt");
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_NE(out.output.find(r.says), std::string::npos) << out.output;
    }
}

// scripts/play 'qvtp://...' as root, with a stand-in kavo_play that says
// which network it runs in, in a mount namespace of its own whose /run is
// empty (so root's private folder is the test's) and a pid namespace that
// ends every process with it. Beside it: a process of another user in a
// network of its own, and a stand-in demo network of ours (a script named
// demo-net, run as the real one runs in its network: "demo-net --here").
TEST(DemoNet, PlayEntersOnlyANetworkOfThisUsersDemoNet) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root (namespaces, and a process of another user)");
    if (run("command -v unshare && command -v nsenter && command -v setpriv").status != 0)
        KAVO_SKIP_OR_FAIL("needs unshare, nsenter and setpriv (util-linux)");
    const uid_t other = kavo_test::unused_uid();
    ASSERT_NE(other, 0u) << "no free uid for another user";
    kavo_test::sandbox box("demo-net-pid");
    fs::create_directories(box.path() / "install");
    fs::create_directories(box.path() / "fake/scripts");
    // A runtime folder anyone may write, as /tmp is.
    fs::create_directories(box.path() / "shared");
    fs::permissions(box.path() / "shared", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(box.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    ASSERT_TRUE(kavo_test::write_file(box.path() / "install/kavo_play",
                                      "#!/bin/sh\n[ \"$1\" = --check ] && exit 0\n"
                                      "if [ \"$(readlink /proc/self/ns/net)\" = \"$OURS_NS\" ]; then\n"
                                      "  echo PLAYED in our demo network; else echo PLAYED in another network; fi\n"));
    ASSERT_TRUE(kavo_test::write_file(box.path() / "fake/scripts/demo-net", "#!/usr/bin/env bash\nsleep 60\n"));
    for (const char* f : {"install/kavo_play", "fake/scripts/demo-net"})
        fs::permissions(box.path() / f, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string u = std::to_string(other);
    const std::string as_other = "setpriv --reuid=" + u + " --regid=" + u + " --clear-groups ";
    const std::string preamble =
        "set -u; mount -t tmpfs tmpfs /run || exit 90; . \"$SRC/scripts/common.bash\"; "
        "unshare -n " +
        as_other +
        "sleep 60 & other=$!; "
        "unshare -n \"$BOX/fake/scripts/demo-net\" --here & ours=$!; "
        // Both in their networks (and the other one of its user) first.
        "me=$(readlink /proc/self/ns/net); for i in $(seq 200); do "
        "  [ \"$(readlink /proc/$other/ns/net)\" != \"$me\" ] && [ \"$(stat -c %u /proc/$other)\" = " +
        u +
        " ] && "
        "  [ \"$(readlink /proc/$ours/ns/net)\" != \"$me\" ] && break; sleep 0.05; done; "
        "export OURS_NS=$(readlink /proc/$ours/ns/net); start() { demo_net_start_time $1; }; ";
    const std::string play =
        "; KAVO_PLAY_INSTALL=\"$BOX/install\" \"$SRC/scripts/play\" "
        "'qvtp://1|0123456789abcdef0123456789abcdef01234567|clip.mp4'; echo \"status $?\"";
    const struct {
        const char* name;
        std::string setup;
        const char* said;
        bool played;
    } rows[] = {
        {"the network of another user's process, named in a folder anyone may write",
         "export XDG_RUNTIME_DIR=\"$BOX/shared\"; " + as_other +
             "sh -c \"echo $other >$BOX/shared/kavo-demo-net-0.pid\"",
         "no demo network runs", false},
        {"another user's process named in root's file", "echo \"$other $(start $other)\" >/run/kavo/demo-net.pid",
         "/run/kavo/demo-net.pid names process", false},
        {"a process of ours that is no demo network", "echo \"$$ $(start $$)\" >/run/kavo/demo-net.pid",
         "which is no demo network", false},
        {"our demo network started at another time (its pid used again)",
         "echo \"$ours 1$(start $ours)\" >/run/kavo/demo-net.pid", "but that process started at another time", false},
        {"a file that is a link", "ln -s /proc/self/stat /run/kavo/demo-net.pid", "is not a file of this user's",
         false},
        {"our demo network, as it records itself", "demo_net_record_pid $ours", "PLAYED in our demo network", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string script = preamble + "kavo_private_folder >/dev/null; " + r.setup + play;
        const run_result out =
            run_alone("env SRC=" + quote(src) + " BOX=" + quote(box.str()) +
                          " unshare -m -p -f --mount-proc --propagation private bash -c " + quote(script),
                      box / "out.txt");
        EXPECT_NE(out.output.find(r.said), std::string::npos) << out.output;
        EXPECT_EQ(out.output.find(r.played ? "another network" : "PLAYED"), std::string::npos) << out.output;
        EXPECT_NE(out.output.find(r.played ? "status 0" : "status 1"), std::string::npos) << out.output;
    }
}

// demo-net records its process in a new file renamed over the name: a link
// someone put there is replaced, and the file it pointed at is untouched.
TEST(DemoNet, RecordingThePidFollowsNoLink) {
    const char* src = std::getenv("KAVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KAVO_SOURCE_DIR is not set";
    if (::geteuid() != 0) KAVO_SKIP_OR_FAIL("needs root (a mount namespace of its own)");
    kavo_test::sandbox box("demo-net-link");
    const std::string script =
        "mount -t tmpfs tmpfs /run || exit 90; . \"$SRC/scripts/common.bash\"; folder=$(kavo_private_folder); "
        "echo kept >/run/victim; ln -s /run/victim \"$folder/demo-net.pid\"; demo_net_record_pid $$; "
        "echo \"status $?\"; echo \"victim $(cat /run/victim)\"; [ -L \"$folder/demo-net.pid\" ] || echo replaced; "
        "read -r p s <\"$folder/demo-net.pid\"; [ \"$p $s\" = \"$$ $(demo_net_start_time $$)\" ] && echo recorded; "
        "ls -a \"$folder\" | grep -c '^\\.demo-net' || true";
    const run_result out = run_alone(
        "env SRC=" + quote(src) + " unshare -m --propagation private bash -c " + quote(script), box / "out.txt");
    EXPECT_EQ(out.output, "status 0\nvictim kept\nreplaced\nrecorded\n0\n");
}

// The benchmark programs' command lines, read before any of them starts
// its work (a bench that ran would outlast the 60 s bound or leave its
// folders): usage and status 0 for --help, a line naming what is wrong and
// status 2 otherwise. They lie beside this program's folder in the build.
TEST(Help, BenchProgramsCheckTheirCommandLineFirst) {
    const fs::path bench = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench";
    // A build made without benchmarks (the ThreadSanitizer one) has no
    // bench folder at all: nothing to check there, by design.
    if (!fs::exists(bench)) GTEST_SKIP() << "by design: this build makes no benchmarks (KAVO_BENCH=OFF)";
    if (!fs::exists(bench / "bench_seek")) KAVO_SKIP_OR_FAIL("no benchmarks built beside the tests (KAVO_BENCH=ON)");
    const struct {
        const char* program;
        const char* env;
        const char* args;
        int status;
        const char* says;
    } rows[] = {
        {"bench_seek", "", "--help", 0, "usage: bench_seek [--rounds=N]"},
        {"bench_flood", "", "-h", 0, "usage: bench_flood [--rounds=N] [PART]"},
        {"bench_hostile", "", "--help", 0, "usage: bench_hostile [--rounds=N]"},
        {"bench_seek", "", "--rounds=x", 2, "bench_seek: --rounds needs a whole number from 1 to 100, not \"x\""},
        {"bench_hostile", "", "--rounds=0", 2, "--rounds needs a whole number from 1 to 100, not \"0\""},
        {"bench_flood", "KAVO_BENCH_ROUNDS=x", "", 2, "KAVO_BENCH_ROUNDS must be a whole number from 1 to 100"},
        {"bench_seek", "", "--frob", 2, "bench_seek: unknown option \"--frob\""},
        {"bench_flood", "", "one two", 2, "bench_flood: unexpected argument \"two\""},
    };
    kavo_test::sandbox box("bench-help");
    for (const auto& r : rows) {
        if (!fs::exists(bench / r.program)) continue;  // a library it needs is missing here
        SCOPED_TRACE(std::string(r.program) + " " + r.env + " " + r.args);
        const run_result out = run_alone(
            std::string("env ") + r.env + " " + quote((bench / r.program).string()) + " " + r.args, box / "out.txt");
        EXPECT_EQ(out.status, r.status) << out.output;
        EXPECT_NE(out.output.find(r.says), std::string::npos) << out.output;
    }
    // Every other bench too: -h and --help answer with the usage before
    // any file, server or demo network is made (a bench that ran would
    // write gigabytes under $TMPDIR, here the sandbox, and outlast the
    // bound).
    for (const auto& entry : fs::directory_iterator(bench)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("bench_", 0) != 0 || !entry.is_regular_file() || ::access(entry.path().c_str(), X_OK) != 0)
            continue;
        for (const char* flag : {"-h", "--help"}) {
            SCOPED_TRACE(name + " " + flag);
            const run_result out =
                run_alone("env TMPDIR=" + quote(box.path().string()) + " " + quote(entry.path().string()) + " " + flag,
                          box / "out.txt");
            EXPECT_EQ(out.status, 0) << out.output;
            EXPECT_NE(out.output.find("usage: " + name + " "), std::string::npos) << out.output;
        }
    }
}

// A tree of its own with the real scripts named and stubs for the rest.
class ScriptTree : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = std::getenv("KAVO_SOURCE_DIR") ? std::getenv("KAVO_SOURCE_DIR") : "";
        ASSERT_FALSE(src_.empty()) << "KAVO_SOURCE_DIR is not set";
        fs::create_directories(box_.path() / "scripts");
        fs::create_directories(box_.path() / "bin");
    }
    void take(const char* script) {
        fs::copy_file(fs::path(src_) / "scripts" / script, box_.path() / "scripts" / script,
                      fs::copy_options::overwrite_existing);
    }
    void stub(const std::string& path, const std::string& body) {
        ASSERT_TRUE(kavo_test::write_file(box_.path() / path, "#!/bin/bash\n" + body));
        fs::permissions(box_.path() / path, fs::perms::owner_all);
    }
    // `cmd` in the tree, the stubs of bin/ first on PATH.
    run_result in_tree(const std::string& cmd) {
        return run_alone("env PATH=" + quote((box_.path() / "bin").string()) + ":\"$PATH\" bash -c " +
                             quote("cd " + quote(box_.str()) + " && " + cmd),
                         box_.path() / "out.txt");
    }
    std::string src_;
    kavo_test::sandbox box_{"script-tree"};
};

// scripts/test ends at the first stage that fails: it names that stage and
// every later stage that did not run because of it, and the stages a
// variable left out, on every run.
TEST_F(ScriptTree, TheTestScriptSaysWhichStageFailedAndWhatDidNotRun) {
    take("test");
    stub("bin/cmake", "exit 0\n");
    stub("bin/git", "exit 1\n");
    const struct {
        const char* name;
        const char* failing;  // the script of scripts/ that fails
        const char* env;
        std::vector<const char*> said, unsaid;
    } rows[] = {
        {"the packages",
         "deps",
         "",
         {"FAILED at the packages (scripts/deps) (status 3)",
          "not run, because that stage failed:", "  the sanitizer build (build/asan)",
          "  the tests (ctest in build/asan)", "  the benchmarks' smoke run (scripts/bench --smoke)",
          "  the ThreadSanitizer build and tests", "  the fuzz runs (scripts/fuzz)"},
         {"skipped by"}},
        {"the include check, with TSan and fuzzing left out",
         "layers",
         "KAVO_TSAN=0 KAVO_FUZZ_SECONDS=0",
         {"== the style check (scripts/style)", "FAILED at the include check (scripts/layers) (status 3)",
          "  the tests (ctest in build/asan)", "  the benchmarks' smoke run",
          "skipped by KAVO_TSAN=0: the ThreadSanitizer build and tests (build/tsan)",
          "skipped by KAVO_FUZZ_SECONDS=0: the fuzz runs (scripts/fuzz)"},
         {"  the ThreadSanitizer", "  the fuzz runs", "  the sanitizer build"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const char* s : {"deps", "style", "tidy", "layers"})
            stub(std::string("scripts/") + s, std::string(s) == r.failing ? "exit 3\n" : "exit 0\n");
        const run_result out =
            in_tree(std::string("env -u KAVO_TSAN -u KAVO_FUZZ_SECONDS -u KAVO_BENCH_SMOKE_RUN -u KAVO_JOBS ") + r.env +
                    " scripts/test");
        EXPECT_EQ(out.status, 3) << out.output;
        for (const char* said : r.said)
            EXPECT_NE(out.output.find(said), std::string::npos) << said << "\n" << out.output;
        for (const char* unsaid : r.unsaid)
            EXPECT_EQ(out.output.find(unsaid), std::string::npos) << unsaid << "\n" << out.output;
    }
}

// The first build of scripts/play says how far it is on a terminal, one
// line updated from ninja's lines, and its log says which step it is in.
// cmake is a stub that "builds" two steps slowly; script(1) is the terminal.
TEST_F(ScriptTree, TheFirstBuildShowsItsProgress) {
    if (run("command -v script >/dev/null").status != 0) KAVO_SKIP_OR_FAIL("needs script (bsdutils) for a terminal");
    for (const char* s : {"play", "child.bash", "common.bash"}) take(s);
    stub("scripts/deps", "exit 0\n");
    stub("bin/cmake",
         "case \"$1\" in\n"
         "  -S) mkdir -p \"$4\" && : > \"$4/build.ninja\" ;;\n"
         "  --build) echo '[1/2] Building CXX object engine/CMakeFiles/e.dir/peer/a.cpp.o'; sleep 2.5\n"
         "           echo '[2/2] Linking CXX executable tools/kavo_play'; sleep 2.5 ;;\n"
         "  --install) mkdir -p \"$4\" && printf '#!/bin/sh\\necho played\\n' > \"$4/kavo_play\" &&\n"
         "             chmod +x \"$4/kavo_play\" ;;\n"
         "esac\n");
    stub("bin/ffmpeg", "for a; do last=$a; done; : > \"$last\"\n");
    const run_result out = in_tree("env -u DISPLAY script -qec 'scripts/play --timing' /dev/null");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_NE(out.output.find("scripts/play: building "), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("/2 ("), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("played"), std::string::npos) << out.output;
    const std::string log = kavo_test::read_file(box_.path() / "build/release-play/build.log");
    for (const char* step : {"== configuring", "== building", "[2/2] Linking", "== installing"})
        EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
}

// What scripts/play says when it opens the desktop player: handed over to
// a player of ours that runs in this network (its pid, how to end it; no
// Ctrl-C here, which would stop nothing), and the Chinese labels only while
// English is not saved. The players are stubs named morvid.
TEST_F(ScriptTree, TheDesktopPlayerNoticeSaysWhatHappens) {
    if (run("unshare -n true 2>/dev/null").status != 0) KAVO_SKIP_OR_FAIL("needs network namespaces (root)");
    fs::create_directories(box_.path() / "install/config");
    fs::create_directories(box_.path() / "running");
    stub("install/kavo_play", "exit 0\n");
    stub("install/morvid", "echo \"opened $*\"\n");
    ASSERT_TRUE(kavo_test::write_file(box_.path() / "install/libnpmorvid.so", ""));
    ASSERT_TRUE(kavo_test::write_file(box_.path() / "clip.mp4", ""));
    stub("running/morvid", "sleep 30\n");
    const std::string play = "env DISPLAY=:0 KAVO_PLAY_INSTALL=" + quote((box_.path() / "install").string()) + " " +
                             quote((fs::path(src_) / "scripts/play").string()) + " clip.mp4";
    const struct {
        const char* name;
        const char* ini;  // config/system.ini of the install
        bool running;
        std::vector<const char*> said, unsaid;
    } rows[] = {
        {"handed over to the running player",
         "",
         true,
         {"runs already in this network (pid ", "is handed over to it", "or: kill "},
         {"press Ctrl-C here", "opening"}},
        {"English saved",
         "[system]\nver=2.0.1\nlanguage = English\n",
         false,
         {"opening ", "press Ctrl-C here"},
         {"Chinese"}},
        {"nothing saved", "", false, {"its labels start in Chinese"}, {"handed over"}},
        {"Chinese saved", "[system]\nlanguage=ChineseSimplified\n", false, {"its labels start in Chinese"}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(kavo_test::write_file(box_.path() / "install/config/system.ini", r.ini));
        // In a network of its own: a player another test runs is no player
        // of this network.
        const std::string inner = r.running ? "running/morvid & p=$!; i=0; until [ \"$(cat /proc/$p/comm)\" = morvid ] "
                                              "|| [ $((i += 1)) -gt 200 ]; do sleep 0.05; done; " +
                                                  play + "; echo \"pid was $p\"; kill $p; wait $p"
                                            : play;
        const run_result out = in_tree("unshare -n bash -c " + quote(inner) + " 2>&1");
        EXPECT_NE(out.output.find("opened -url:"), std::string::npos) << out.output;
        for (const char* said : r.said)
            EXPECT_NE(out.output.find(said), std::string::npos) << said << "\n" << out.output;
        for (const char* unsaid : r.unsaid)
            EXPECT_EQ(out.output.find(unsaid), std::string::npos) << unsaid << "\n" << out.output;
        if (r.running) {
            const size_t at = out.output.find("pid was ");
            ASSERT_NE(at, std::string::npos) << out.output;
            const std::string pid = out.output.substr(at + 8, out.output.find('\n', at) - at - 8);
            EXPECT_NE(out.output.find("(pid " + pid + ")"), std::string::npos) << out.output;
        }
    }
}

}  // namespace
