// The updater stand-in "update"; see updater.h for its command lines.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs/fs.h"
#include "player/temp_file.h"
#include "player/update/update_config.h"
#include "tools/kavo_update/updater.h"

namespace {

// Every refused command line ends here with status 2, which the tests expect for each malformed
// form.
int usage() {
    std::fprintf(stderr, "usage: update -down DIR VERSION -hide|-show\n       update -overlay DIR\n");
    return 2;
}

// Download and Overlay append names straight onto DIR, so it must end in '/': "/opt/app" becomes
// "/opt/app/", and "/opt/app/" stays as it is.
std::string with_slash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf(
            "usage: update -down DIR VERSION -hide|-show\n       update -overlay DIR\n"
            "The player's updater: -down fetches the signed package of VERSION into\n"
            "DIR/morvupdate/, -overlay installs it into DIR and starts the player again.\n");
        return 0;
    }
    int rc = 2;
    if (argc == 5 && std::strcmp(argv[1], "-down") == 0 &&
        (std::strcmp(argv[4], "-hide") == 0 || std::strcmp(argv[4], "-show") == 0)) {
        const std::string text = argv[3];
        const std::wstring version = kavo::update::CheckVersion(std::wstring(text.begin(), text.end()));
        // The version is taken only when CheckVersion returns a non-empty result as long as the
        // argument, so text it shortens or rejects (such as "2.0.2\n") is refused; DIR must also
        // be absolute.
        if (version.empty() || version.size() != text.size() || argv[2][0] != '/') return usage();
        rc = kavo::updater::Download(with_slash(argv[2]), version, std::strcmp(argv[4], "-show") == 0);
    } else if (argc == 3 && std::strcmp(argv[1], "-overlay") == 0 && argv[2][0] == '/') {
        rc = kavo::updater::Overlay(with_slash(argv[2]));
    } else {
        return usage();
    }
    // The player runs a private copy of us; it is ours to remove.
    RemoveTempFile(kavo::platform::from_fs_name(kavo::platform::program_path()));
    return rc;
}
