/*
 * Keeps the hot-key table in memory and mirrors it into an XML file on disk. Construction opens
 * the file and loads its table, or writes the twelve defaults when no table can be found there.
 * Load and Save both reach the play/hotkey element through EnterTable. After each read or write,
 * seen_ holds the raw file bytes, so Refresh can tell another writer's change from this object's
 * own. SetKey only edits memory; the file changes at the next Save.
 */
#include "ui_toolkit/hot_key.h"

#include <climits>
#include <fstream>
#include <iterator>

#include "foundation/file.h"
#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "ui_toolkit/hot_key_actions.h"

namespace {

// Starts the fresh document that CreateFile builds before it appends the play and hotkey elements.
constexpr wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n";

// Leading decimal digits (after an optional sign), clamped to int16: a
// hand-edited value too large for the field must not wrap into another key.
int16_t read_int16(const std::wstring& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == L' ' || s[i] == L'\t')) ++i;
    bool neg = i < s.size() && s[i] == L'-';
    // A lone sign, or no digits at all, gives 0.
    if (i < s.size() && (s[i] == L'-' || s[i] == L'+')) ++i;
    // Capped at 40000 so the running value stays far inside long however many digits follow, while
    // 40000 still lies beyond int16 and the clamp below decides: "70000" is cut to 40000 and ends
    // as 32767, and "-70000" ends as -32768.
    long v = 0;
    for (; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
        v = v * 10 + (s[i] - L'0');
        if (v > 40000) v = 40000;
    }
    if (neg) v = -v;
    if (v > SHRT_MAX) v = SHRT_MAX;
    if (v < SHRT_MIN) v = SHRT_MIN;
    return static_cast<int16_t>(v);
}

}  // namespace

// Built once on the first call; CreateFile copies it into entries_, so later edits never reach
// this list.
const std::vector<hotkey_node>& CHotKey::Defaults() {
    // Virtual-key codes: space 32, S 83, right 39, left 37, return 13, up 38,
    // down 40, C 67, M 77, prior 33, next 34.
    static const std::vector<hotkey_node> defaults = {
        {hotkey_action::kPlay, L"\u64ad\u653e\u6682\u505c", L"SPACE", 0, 32},
        {hotkey_action::kStop, L"\u505c\u6b62\u64ad\u653e", L"CTRL + S", kHotKeyCtrl, 83},
        {hotkey_action::kFast, L"\u5feb\u8fdb", L"\u2192", 0, 39},
        {hotkey_action::kRewind, L"\u5feb\u9000", L"\u2190", 0, 37},
        {hotkey_action::kFullScreen, L"\u5168\u5c4f", L"ENTER", 0, 13},
        {hotkey_action::kSimple, L"\u7cbe\u7b80\u6a21\u5f0f", L"SHIFT + ENTER", kHotKeyShift, 13},
        {hotkey_action::kAddVolume, L"\u589e\u5927\u97f3\u91cf", L"\u2191", 0, 38},
        {hotkey_action::kReduceVolume, L"\u51cf\u5c0f\u97f3\u91cf", L"\u2193", 0, 40},
        {hotkey_action::kSwitchSubtitles, L"\u5b57\u5e55\u5207\u6362", L"C", 0, 67},
        {hotkey_action::kMute, L"\u9759\u97f3", L"M", 0, 77},
        {hotkey_action::kFrontFile, L"\u4e0a\u4e00\u4e2a\u6587\u4ef6", L"PAGE UP", 0, 33},
        {hotkey_action::kNextFile, L"\u4e0b\u4e00\u4e2a\u6587\u4ef6", L"PAGE DOWN", 0, 34},
    };
    return defaults;
}

std::wstring CHotKey::DefaultPath() {
    return kavo::platform::from_fs_name(kavo::platform::install_dir()) + L"config/HotKey.dat";
}

CHotKey::CHotKey(uintptr_t owner, const std::wstring&) : owner_(owner), path_(DefaultPath()) { Open(); }

CHotKey::CHotKey(uintptr_t owner, const std::wstring& path, at_path_t) : owner_(owner), path_(path) { Open(); }

CHotKey::~CHotKey() = default;

void CHotKey::Open() {
    if (file_exists(path_)) {
        std::wstring status;
        // Taken before the read, so a later Refresh compares against exactly the bytes loaded
        // here.
        seen_ = FileBytes();
        doc_.ReadUtf8File(path_, status);
        if (Load()) return;
        // A file without any table (empty after a crash, or not ours)
        // would leave the player without keys for good, and Save could
        // never mend it: make it afresh.
    }
    CreateFile();
}

void CHotKey::CreateFile() {
    entries_ = Defaults();
    // A folder that cannot be made fails the write below; the defaults
    // still serve from memory.
    (void)create_directories(path_dir(path_));
    doc_.LoadText(kDeclaration);
    doc_.AppendElement(L"play");
    doc_.Enter();
    doc_.AppendElement(L"hotkey");
    std::wstring status;
    // Re-reads the written file as Open would. On a failed write the in-memory document is kept,
    // and Save still fills its table and tries the write again.
    if (doc_.WriteUtf8File(path_, status)) doc_.ReadUtf8File(path_, status);
    Save();
}

bool CHotKey::EnterTable() {
    // Rewinds first, so the search starts at the top whatever the last navigation left. On true
    // the position is inside hotkey, where FindNext without a name steps through its children.
    doc_.Rewind();
    return doc_.FindNext(L"play") && doc_.Enter() && doc_.FindNext(L"hotkey") && doc_.Enter();
}

bool CHotKey::Load() {
    // Cleared before the check, so a document without a table leaves no entries; Refresh restores
    // the old ones itself.
    entries_.clear();
    if (!EnterTable()) return false;
    // Every child counts as an entry, whatever its element name; an empty ctrl or key reads as 0.
    while (doc_.FindNext()) {
        hotkey_node n;
        n.id = doc_.GetAttribute(L"id");
        n.text = doc_.GetAttribute(L"text");
        n.ctrl = read_int16(doc_.GetAttribute(L"ctrl"));
        n.key = read_int16(doc_.GetAttribute(L"key"));
        n.label_text = doc_.GetAttribute(L"label_text");
        entries_.push_back(std::move(n));
    }
    return true;
}

bool CHotKey::Save() {
    if (!EnterTable()) return false;
    while (doc_.FindNext()) doc_.RemoveCurrent();
    for (const hotkey_node& n : entries_) {
        doc_.AppendElement(L"node");
        doc_.SetAttribute(L"id", n.id);
        doc_.SetAttribute(L"label_text", n.label_text);
        doc_.SetAttribute(L"text", n.text);
        doc_.SetAttribute(L"ctrl", std::to_wstring(n.ctrl));
        doc_.SetAttribute(L"key", std::to_wstring(n.key));
    }
    std::wstring status;
    const bool written = doc_.WriteUtf8File(path_, status);
    // Taken even after a failed write, so Refresh compares against what is on disk now and does
    // not reload this object's own save.
    seen_ = FileBytes();
    return written;
}

std::string CHotKey::FileBytes() const {
    // Empty when the file cannot be opened.
    std::ifstream in(kavo::platform::fs_name(path_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CHotKey::Refresh() {
    std::string now = FileBytes();
    if (now == seen_) return false;
    // Stored before the reload, so bytes that fail to load are not parsed again on every call;
    // only a further change is tried.
    seen_ = std::move(now);
    // Kept so that a file changed into something without a table does not wipe the keys in use.
    std::vector<hotkey_node> was = entries_;
    std::wstring status;
    if (doc_.ReadUtf8File(path_, status) && Load()) return true;
    entries_ = std::move(was);
    return false;
}

void CHotKey::SetKey(std::wstring_view id, std::wstring_view key_text, int code) {
    // Memory only; Save writes it. The modifiers come from the text alone: "ctrl + shift + f5"
    // becomes "CTRL + SHIFT + F5" with ctrl 2|4 = 6. An id with no entry leaves the table
    // unchanged.
    std::wstring text(key_text);
    upper_wide(text);
    trim_wide(text);
    int16_t ctrl = 0;
    if (text.find(L"CTRL") != std::wstring::npos) ctrl |= kHotKeyCtrl;
    if (text.find(L"ALT") != std::wstring::npos) ctrl |= kHotKeyAlt;
    if (text.find(L"SHIFT") != std::wstring::npos) ctrl |= kHotKeyShift;
    for (hotkey_node& n : entries_) {
        if (n.id != id) continue;
        n.key = static_cast<int16_t>(code);
        n.text = text;
        n.ctrl = ctrl;
    }
}

std::wstring CHotKey::GetKeyText(std::wstring_view id) const {
    for (const hotkey_node& n : entries_) {
        if (n.id == id) return n.text;
    }
    return {};
}

std::wstring CHotKey::GetActionByKey(int modifiers, int code) const {
    for (const hotkey_node& n : entries_) {
        // Modifiers must match exactly: Ctrl+Shift+Enter (6, 13) finds no entry even though SHIFT
        // + ENTER (4, 13) exists. The first match in table order wins.
        if (n.ctrl == modifiers && n.key == code) return n.id;
    }
    return {};
}
