// The shared library shows the 33 media_* names, with name and url one
// function.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Loads the built library and checks each exported name it should show, each being looked up by
// its exact C name with dlsym.
TEST(PalvaneExportsTest, EveryNameResolves) {
    // RTLD_NOW resolves every undefined symbol at load, so a library with an unresolved dependency
    // fails here with dlerror's message rather than at a later call; RTLD_LOCAL keeps its symbols
    // out of later loads.
    void* lib = dlopen(PALVANE_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // All 33 names, both media_get_name and media_get_url included, since each must resolve on its
    // own.
    const char* names[] = {"media_init",
                           "media_deinit",
                           "media_open",
                           "media_close",
                           "media_res_style",
                           "media_get_time",
                           "media_get_track",
                           "media_set_track",
                           "media_set_sound_track",
                           "media_set_title_file",
                           "media_seek",
                           "media_step",
                           "media_pause",
                           "media_is_pause",
                           "media_mute",
                           "media_is_mute",
                           "media_volume",
                           "media_is_init",
                           "media_size",
                           "media_download_size",
                           "media_download_rate",
                           "media_get_name",
                           "media_get_url",
                           "media_get_buffer_info",
                           "media_close_buffer_info",
                           "media_set_rect_cb",
                           "media_path",
                           "media_get_task_info",
                           "media_get_local_error_code",
                           "media_is_playing",
                           "media_get_play_state",
                           "media_get_ad_info",
                           "media_get_gonggao"};
    // EXPECT rather than ASSERT, so every missing name is reported in one run, each tagged with
    // its name.
    for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
    // Equal addresses show the two names are one function.
    EXPECT_EQ(dlsym(lib, "media_get_url"), dlsym(lib, "media_get_name"));
    // Internals stay hidden.
    EXPECT_EQ(dlsym(lib, "_ZN4kavo5media11FindProcessESt17basic_string_viewIwSt11char_traitsIwEEPj"), nullptr);
    dlclose(lib);
}

}  // namespace
