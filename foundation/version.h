#pragma once
// The version of this build of the programs, as the update server, the
// statistics and the installed-version check name it. An update package
// of another version records its own in [system] ver once installed.
namespace kavo {

inline constexpr char kBuildVersion[] = "2.0.1";

}  // namespace kavo
