// scripts/deps as a new user meets it, with apt and dpkg stood in by stubs
// on a PATH of their own: it installs only what is missing, says what and
// why before it does, and with --check installs nothing. scripts/style on
// a small repository of its own: it reports the changed lines only;
// scripts/tidy there too: it finds bugs in the changed files only.
// scripts/layers on a small tree and map of its own: it fails on an include
// circle and on an include the map's layer table does not allow, and on
// nothing else. Every script and program a user is told about answers
// -h/--help without starting anything, and takes numbers only where it asks
// for them.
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
        fs::create_directories(box.path() / "scripts");
        fs::copy_file(fs::path(src) / "scripts/layers", box.path() / "scripts/layers");
        ASSERT_TRUE(kavo_test::write_file(box.path() / "ARCHITECTURE.md", map));
        for (const char* folder : {"foundation", "transport", "engine/data", "engine/peer", "engine/api", "tools"})
            fs::create_directories(box.path() / folder);
        for (const file& f : r.files) ASSERT_TRUE(kavo_test::write_file(box.path() / f.name, f.text));
        const run_result out = run(quote((box.path() / "scripts/layers").string()) + " " + r.folders + " 2>&1");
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

}  // namespace
