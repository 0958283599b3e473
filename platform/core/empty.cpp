// Keeps the platform library non-empty while no facility is built yet.
namespace kavo::platform {
[[maybe_unused]] static int placeholder_unit;
}
