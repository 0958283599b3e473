#pragma once
// One test's private corner of the machine: a fresh folder under $TMPDIR (or
// /tmp) and the registry store inside it (KAVO_REGISTRY_ROOT points at
// <folder>/registry), so no test reads or writes the user's settings or
// another test's files. Destruction removes the folder with all it holds and
// gives KAVO_REGISTRY_ROOT back its earlier value.
//
//     kavo_test::sandbox box;                  // as a fixture member or local
//     kavo_test::write_file(box / "in.txt", "data");
//     open_something(box.wide("in.txt"));
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavo_test {

class sandbox {
public:
    // Whether the sandbox points KAVO_REGISTRY_ROOT at itself. `shared`
    // leaves the variable alone: for folders made while threads of the
    // program (an engine context) may read it, since setenv then races.
    enum class registry { own, shared };

    // `tag` goes into the folder's name to tell a leftover one apart.
    explicit sandbox(std::string_view tag = "test", registry reg = registry::own);
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    // The folder, without a trailing '/'.
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The folder with a trailing '/', for code that appends names to it.
    std::string dir() const { return path_.string() + "/"; }
    // The path of a name inside the folder ('/' between elements; nothing
    // is created). Text, so it goes wherever a path, a string or a view does.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }
    // The same as a wide string; without a name, the folder with a trailing
    // '/' (ASCII names only: test folders are).
    std::wstring wide(std::string_view name = "") const;
    std::filesystem::path registry_root() const { return path_ / "registry"; }

private:
    std::filesystem::path path_;
    bool owns_registry_ = true;
    std::optional<std::string> previous_registry_root_;
};

// Writes `bytes` to `path`, making the folders on the way; false on failure.
bool write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace kavo_test
