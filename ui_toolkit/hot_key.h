#pragma once
// The hot-key table: twelve player actions, each bound to a virtual-key
// code with modifier bits, kept in "config/HotKey.dat" (UTF-8 XML, CR LF
// lines) beside the deliverable. User-interface thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui_toolkit/xml_document.h"

// Modifier bits of an entry (and of CHotKey::GetActionByKey).
enum hotkey_modifier : int16_t {
    kHotKeyAlt = 1,
    kHotKeyCtrl = 2,
    kHotKeyShift = 4,
};

struct hotkey_node {
    std::wstring id;          // action name, e.g. "paly_label"
    std::wstring label_text;  // the action's display name
    std::wstring text;        // the key's display text, e.g. "CTRL + S"
    int16_t ctrl = 0;         // hotkey_modifier bits
    int16_t key = 0;          // virtual-key code
    bool operator==(const hotkey_node&) const = default;
};

class CHotKey {
public:
    struct at_path_t {};
    static constexpr at_path_t at_path{};

    // Loads "config/HotKey.dat" beside the deliverable (the `path` given is
    // not used), creating it with the defaults when it is missing, or when
    // what is there holds no hot-key table at all (empty, cut short, not
    // this file's layout).
    CHotKey(uintptr_t owner, const std::wstring& path);
    // The same on the file at `path` (tools and tests).
    CHotKey(uintptr_t owner, const std::wstring& path, at_path_t);
    virtual ~CHotKey();
    CHotKey(const CHotKey&) = delete;
    CHotKey& operator=(const CHotKey&) = delete;

    static std::wstring DefaultPath();
    static const std::vector<hotkey_node>& Defaults();

    // Reads the entries from the document; false (no entries) when it has
    // no "play" element holding a "hotkey" element.
    bool Load();
    // Replaces the entries in the document and writes the file; false when
    // the document has no hot-key table or the write failed.
    bool Save();

    // Reads the file again when it is not as this table last read or wrote
    // it (the settings dialog saved other keys); a file that no longer
    // holds a table leaves the entries as they were. True when re-read.
    bool Refresh();

    // Binds every entry of `id` to `code`; the text is upper-cased and
    // trimmed, and names the modifiers ("CTRL", "ALT", "SHIFT").
    void SetKey(std::wstring_view id, std::wstring_view key_text, int code);
    std::wstring GetKeyText(std::wstring_view id) const;
    // The first action bound to exactly these modifiers and key, or empty.
    std::wstring GetActionByKey(int modifiers, int code) const;

    uintptr_t Owner() const { return owner_; }
    const std::vector<hotkey_node>& Entries() const { return entries_; }
    const std::wstring& Path() const { return path_; }
    // The last file status and parse error of the document.
    const std::wstring& ErrorText() const { return doc_.ErrorText(); }

private:
    void Open();
    void CreateFile();
    bool EnterTable();
    std::string FileBytes() const;

    uintptr_t owner_;
    std::vector<hotkey_node> entries_;
    std::wstring path_;
    CXmlDocument doc_;
    // The file as last read or written here.
    std::string seen_;
};
