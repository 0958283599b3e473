// Keeps the platform library non-empty should no facility folder hold a
// source: platform/CMakeLists.txt builds this file only then, so the full
// tree never compiles it.
namespace kavo::platform {
[[maybe_unused]] static int placeholder_unit;
}
