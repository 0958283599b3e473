// The library's NPAPI exports and the instance entry points as a host meets
// them: the checks of both function tables, what the plug-in's table
// holds, the answers of the NPP_* calls without an instance or object, and
// the host timer that drives the windows where the host runs no loop of ours.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "np_host_fixture.h"

namespace {

using np_test::Library;
using np_test::nph::BrowserFuncs;

void* const kMarker = reinterpret_cast<void*>(uintptr_t{0x5a5a5a5a5a5a5a5a});

TEST(NpEntryPoints, RefusesMissingAndShortPluginTables) {
    EXPECT_EQ(Library().get_entry_points(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    struct row {
        size_t size;
        NPError expected;
    };
    // The table through getsiteswithdata is the least the plug-in fills.
    const row rows[] = {
        {0, NPERR_INVALID_FUNCTABLE_ERROR},
        {offsetof(NPPluginFuncs, gotfocus), NPERR_INVALID_FUNCTABLE_ERROR},  // through setvalue
        {npapi_layout::kPluginFuncsMinSize - 1, NPERR_INVALID_FUNCTABLE_ERROR},
        {80, NPERR_INVALID_FUNCTABLE_ERROR},  // the 32-bit table's size is too short here
        {npapi_layout::kPluginFuncsMinSize, NPERR_NO_ERROR},
        {sizeof(NPPluginFuncs), NPERR_NO_ERROR},
    };
    for (const row& r : rows) {
        NPPluginFuncs f{};
        f.size = static_cast<uint16_t>(r.size);
        EXPECT_EQ(Library().get_entry_points(&f), r.expected) << "size " << r.size;
        if (r.expected != NPERR_NO_ERROR) {
            EXPECT_EQ(f.newp, nullptr) << "a refused table stays untouched";
        }
    }
}

TEST(NpEntryPoints, FillsTheInstanceEntriesAndClearsJavaClass) {
    NPPluginFuncs f;
    std::memset(&f, 0x5a, sizeof f);
    f.size = sizeof f;
    ASSERT_EQ(Library().get_entry_points(&f), NPERR_NO_ERROR);
    EXPECT_EQ(f.size, sizeof f);
    EXPECT_EQ(f.version, 27);
    for (void* entry : {(void*)f.newp, (void*)f.destroy, (void*)f.setwindow, (void*)f.newstream, (void*)f.destroystream,
                        (void*)f.asfile, (void*)f.writeready, (void*)f.write, (void*)f.print, (void*)f.event,
                        (void*)f.urlnotify, (void*)f.getvalue, (void*)f.setvalue}) {
        EXPECT_NE(entry, nullptr);
        EXPECT_NE(entry, kMarker);
    }
    EXPECT_EQ(f.javaClass, nullptr);
    // Entries the plug-in does not have are left as the host set them.
    EXPECT_EQ(reinterpret_cast<void*>(f.gotfocus), kMarker);
}

TEST(NpInitialize, ChecksTheHostTable) {
    const NPNetscapeFuncs good = BrowserFuncs();
    EXPECT_EQ(Library().initialize(nullptr, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    struct row {
        const char* what;
        uint16_t size;
        uint16_t version;
        NPError expected;
    };
    const row rows[] = {
        {"a whole table", good.size, good.version, NPERR_NO_ERROR},
        {"the least size", static_cast<uint16_t>(npapi_layout::kNetscapeFuncsMinSize), good.version, NPERR_NO_ERROR},
        {"major version 1", good.size, 0x0100 | 27, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"major version 1, short", 100, 0x0100, NPERR_INCOMPATIBLE_VERSION_ERROR},  // the version comes first
        {"one byte short", static_cast<uint16_t>(npapi_layout::kNetscapeFuncsMinSize - 1), good.version,
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"the 32-bit size", 224, good.version, NPERR_INVALID_FUNCTABLE_ERROR},
        {"minor version 0", good.size, 0, NPERR_NO_ERROR},
    };
    for (const row& r : rows) {
        NPNetscapeFuncs t = good;
        t.size = r.size;
        t.version = r.version;
        EXPECT_EQ(Library().initialize(&t, nullptr), r.expected) << r.what;
    }
    EXPECT_EQ(Library().initialize(const_cast<NPNetscapeFuncs*>(&good), nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(Library().shutdown(), NPERR_NO_ERROR);
}

// Hosts on this platform hand over the plug-in's table with their own.
TEST(NpInitialize, FillsThePluginTableWhenGivenOne) {
    NPNetscapeFuncs host = BrowserFuncs();
    NPPluginFuncs f{};
    f.size = sizeof f;
    ASSERT_EQ(Library().initialize(&host, &f), NPERR_NO_ERROR);
    EXPECT_NE(f.newp, nullptr);
    NPPluginFuncs shorter{};
    shorter.size = 16;
    EXPECT_EQ(Library().initialize(&host, &shorter), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST(NpExports, NameTheTypeAndVersion) {
    ASSERT_NE(Library().mime_description, nullptr);
    ASSERT_NE(Library().plugin_version, nullptr);
    EXPECT_STREQ(Library().mime_description(), "application/kavo-plugin::kavo player plugin");
    EXPECT_STREQ(Library().plugin_version(), "1.0.0.1");
}

TEST(NpInstance, EntriesWithoutAnInstanceOrObject) {
    ASSERT_EQ(Library().Initialize(), NPERR_NO_ERROR);
    const NPPluginFuncs& f = Library().funcs();
    NPWindow window{};
    NPStream stream{};
    uint16_t stype = 0;
    const char* text = nullptr;
    EXPECT_EQ(f.newp(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(nullptr, &window), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.newstream(nullptr, nullptr, &stream, 0, &stype), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroystream(nullptr, &stream, NPRES_DONE), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.writeready(nullptr, &stream), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.write(nullptr, &stream, 0, 10, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.getvalue(nullptr, NPPVpluginNameString, &text), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setvalue(nullptr, NPNVisOfflineBool, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.event(nullptr, nullptr), 0);

    // An instance whose plug-in object is gone (or never was).
    NPP_t bare{};
    EXPECT_EQ(f.setwindow(&bare, &window), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.getvalue(&bare, NPPVpluginNameString, &text), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.destroy(&bare, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.writeready(&bare, &stream), 0x0FFFFFFF);
    EXPECT_EQ(f.write(&bare, &stream, 0, 1234, nullptr), 1234);
    EXPECT_EQ(f.newstream(&bare, nullptr, &stream, 0, &stype), NPERR_NO_ERROR);
}

TEST(NpInstance, NamesAndUnknownVariables) {
    np_test::page page;
    const NPPluginFuncs& f = Library().funcs();
    NPP npp = page.instance().npp();
    EXPECT_EQ(f.setwindow(npp, nullptr), NPERR_GENERIC_ERROR);
    const char* text = nullptr;
    ASSERT_EQ(f.getvalue(npp, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "NPRuntimeTest");
    ASSERT_EQ(f.getvalue(npp, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "NPRuntime scriptability API test plugin");
    bool flag = false;
    EXPECT_EQ(f.getvalue(npp, NPPVpluginNeedsXEmbed, &flag), NPERR_GENERIC_ERROR);
}

// A window record without a window initialises nothing: scripts still find
// no panel, and the next record with a window builds the player.
TEST(NpInstance, RecordWithoutWindowWaitsForOne) {
    np_test::host_window host(640, 400);
    np_test::page page;
    EXPECT_EQ(page.instance().SetWindow(0, 640, 400), NPERR_NO_ERROR);
    ASSERT_NE(page.Object(), nullptr);
    EXPECT_EQ(page.Run("IsInit"), "error");
    EXPECT_EQ(page.SetWindow(host, 640, 400), NPERR_NO_ERROR);
    ASSERT_NE(page.Object(), nullptr);
    EXPECT_EQ(page.Run("IsInit"), "1");
}

// The host's log beside the library: two instances alive at once in one
// process both keep their lines, the later one does not start the file
// over. The log is named after the program, so the instances run in a copy
// of this test program of a name of its own (other tests of this program
// write their own log meanwhile).
TEST(NpInstance, TwoInstancesShareTheHostLog) {
    if (std::getenv("KAVO_NP_LOG_CHILD") != nullptr) {
        np_test::host_window host(320, 200);
        np_test::page a;
        np_test::page b;
        EXPECT_EQ(a.SetWindow(host, 320, 200), NPERR_NO_ERROR);
        return;
    }
    kavo_test::sandbox box("np-log");
    const std::string name = "np_log_" + std::to_string(::getpid());
    const std::string copy = box / name;
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    const std::string lib = NPMORVID_SO_PATH;
    const std::string log = lib.substr(0, lib.rfind('/')) + "/log/" + name + "-npmorvid.log";
    const std::string run =
        "KAVO_NP_LOG_CHILD=1 '" + copy + "' --gtest_filter=NpInstance.TwoInstancesShareTheHostLog >/dev/null 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0);
    const std::string text = kavo_test::read_file(log);
    std::filesystem::remove(log);
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("start...<<"), 2u) << text;
    EXPECT_EQ(count("init...<<"), 1u) << text;
    EXPECT_EQ(count("end<<"), 2u) << text;
}

// The host's timer as the plug-in asked for it; the test runs its ticks.
struct host_timer {
    NPP npp = nullptr;
    void (*tick)(NPP, uint32_t) = nullptr;
    std::vector<uint32_t> unscheduled;
};
host_timer g_timer;
constexpr uint32_t kTimerId = 7;

uint32_t ScheduleTimer(NPP npp, uint32_t /*interval*/, NPBool repeat, void (*tick)(NPP, uint32_t)) {
    EXPECT_TRUE(repeat);
    g_timer.npp = npp;
    g_timer.tick = tick;
    return kTimerId;
}
void UnscheduleTimer(NPP, uint32_t id) { g_timer.unscheduled.push_back(id); }

// A tick dispatches the queue of the instance's thread only when nothing
// else read it since the last tick (the host runs a loop of its own); in a
// host that reads our queue itself it leaves the messages to it. The timer
// goes with the instance.
TEST(NpInstance, HostTimerDispatchesOnlyWhereTheHostRunsNoLoopOfOurs) {
    np_test::host_window host(640, 400);
    np_test::page page;
    NPNetscapeFuncs funcs = BrowserFuncs();
    funcs.scheduletimer = ScheduleTimer;
    funcs.unscheduletimer = UnscheduleTimer;
    g_timer = {};
    ASSERT_EQ(Library().Initialize(&funcs), NPERR_NO_ERROR);
    ASSERT_EQ(page.SetWindow(host, 640, 400), NPERR_NO_ERROR);
    ASSERT_NE(g_timer.tick, nullptr) << "no host timer asked for";
    EXPECT_EQ(g_timer.npp, page.instance().npp());

    constexpr UINT kMark = WM_USER + 77;
    MSG msg{};
    auto queued = [&] { return PeekMessageW(&msg, host.hwnd(), kMark, kMark, PM_NOREMOVE) != FALSE; };
    auto tick = [&] { g_timer.tick(g_timer.npp, kTimerId); };
    struct step {
        const char* what;
        bool host_read;  // the host's loop read our queue just before the tick
        bool left_queued;
    };
    const step steps[] = {
        {"no loop of ours ran", false, false},
        {"the host's loop read the queue", true, true},
        {"no loop of ours ran since", false, false},
    };
    for (const step& s : steps) {
        if (!queued()) PostMessageW(host.hwnd(), kMark, 0, 0);
        // Looking at the queue is a read: without the host's loop, one tick
        // first takes note of it.
        if (!s.host_read) tick();
        tick();
        EXPECT_EQ(queued(), s.left_queued) << s.what;
    }

    page.instance().Destroy();
    EXPECT_EQ(g_timer.unscheduled, std::vector<uint32_t>{kTimerId});
    EXPECT_EQ(Library().Initialize(), NPERR_NO_ERROR);
}

}  // namespace
