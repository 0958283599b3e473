#pragma once
// The hot-key table's action ids, as "config/HotKey.dat" keeps them (the
// spelling of the first is the file's own). Every list of actions (the
// table's defaults, the settings' key fields, the plug-in's commands)
// names them from here.
namespace hotkey_action {

inline constexpr wchar_t kPlay[] = L"paly_label";
inline constexpr wchar_t kStop[] = L"stop_label";
inline constexpr wchar_t kFast[] = L"fast_label";
inline constexpr wchar_t kRewind[] = L"rewind_label";
inline constexpr wchar_t kFullScreen[] = L"fullscreen_label";
inline constexpr wchar_t kSimple[] = L"simple_label";
inline constexpr wchar_t kAddVolume[] = L"addvolume_label";
inline constexpr wchar_t kReduceVolume[] = L"reducevolume_label";
inline constexpr wchar_t kSwitchSubtitles[] = L"SwitchingSubtitles_label";
inline constexpr wchar_t kMute[] = L"mute_label";
inline constexpr wchar_t kFrontFile[] = L"frontfile_label";
inline constexpr wchar_t kNextFile[] = L"nextfile_label";

}  // namespace hotkey_action
