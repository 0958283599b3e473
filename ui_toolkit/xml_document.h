#pragma once
// A small in-memory XML document: the whole document is one wide text, and
// a table of element records (offsets into that text) indexes it. Reading
// never copies elements out; an edit changes the text in place and shifts
// the offsets of the records behind it. Used for the hot-key file and the
// language file.
//
// Navigation is by registers: a parent element, a current element and a
// child element (element indexes, 0 = none). Record 0 stands for the
// document itself; its first child is the root element.
//
// Parsing never stops at an error: the table reflects as much structure as
// the tokens allow, and the first error message is kept in ErrorText().
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One element. Offsets and lengths count characters of the document text.
struct xml_element {
    int32_t start = 0;             // offset of its '<'
    int32_t length = 0;            // '<' through the end of its end tag (or empty tag)
    int32_t start_tag_length = 0;  // '<' through the '>' of the start tag
    int32_t end_tag_length = 0;    // 0 for an empty element ("/>") or one without end tag
    int32_t flags = 0;             // xml_element::k* bits
    int32_t parent = 0;
    int32_t first_child = 0;
    int32_t next = 0;  // next sibling; next free record while released
    int32_t prev = 0;  // previous sibling; for a first child, the last child

    static constexpr int32_t kFirstChild = 0x80000;
    static constexpr int32_t kNotEnded = 0x100000;   // start tag without end tag
    static constexpr int32_t kReleased = 0x20000;    // on the free list
    static constexpr int32_t kIllFormed = 0x800000;  // record 0 only: the whole document
};

class CXmlDocument {
public:
    // Document flags.
    static constexpr int32_t kIgnoreCase = 8;    // element and attribute names compare without case
    static constexpr int32_t kNoLineBreaks = 2;  // no CR LF around new elements

    // Largest document text, in characters. Offsets are 32-bit; larger
    // texts and edits that would pass this are refused.
    static constexpr size_t kMaxText = size_t{1} << 28;
    // Largest file ReadUtf8File accepts, in bytes.
    static constexpr int64_t kMaxFileBytes = int64_t{64} << 20;

    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Replaces the text and parses it. True when the document is well
    // formed: a root element without siblings and no ill-formed token. An
    // empty text empties the document ("Empty document").
    bool LoadText(std::wstring_view text);

    // Reads a UTF-8 file (no byte-order mark expected; a NUL byte ends the
    // text) and parses it as LoadText does. `status` gets "<n> bytes to <m>
    // wide chars"; the error text is that status, followed by ", " and the
    // first parse error when there is one. A file that cannot be read (or
    // is larger than kMaxFileBytes) leaves the document as it was, sets the
    // status to the system's error text and returns false.
    bool ReadUtf8File(const std::wstring& path, std::wstring& status);

    // Writes the text as UTF-8 without byte-order mark. `status` gets "<m>
    // wide chars to <n> bytes", or the system's error text on failure. The
    // file is replaced atomically: a failed write leaves the old file.
    bool WriteUtf8File(const std::wstring& path, std::wstring& status);

    void Rewind();
    // Next sibling of the current element (or first child of the parent when
    // there is none) named `name` (any name when empty). A name matches when
    // it equals the start of `name` and `name` ends there or goes on with
    // one of " =/[]". The match becomes current.
    bool FindNext(std::wstring_view name = {});
    // The current element becomes the parent; no current element after.
    bool Enter();
    // Attribute of the current element, entities decoded; empty when absent.
    std::wstring GetAttribute(std::wstring_view name) const;
    // Replaces or adds an attribute of the current element (value escaped,
    // in double quotes). False without a current element or for a name that
    // is no attribute name.
    bool SetAttribute(std::wstring_view name, std::wstring_view value);
    // Adds "<name/>" (or "<name>text</name>" when `text` is given) after the
    // current element, or at the end of the parent's content, and makes it
    // current. False for a name that is no element name, or when the parent
    // has no end tag to put content before.
    bool AppendElement(std::wstring_view name, const std::wstring* text = nullptr);
    // Removes the current element with the white space after it (when a '<'
    // or the end of the text follows); the previous sibling becomes current.
    bool RemoveCurrent();

    const std::wstring& ErrorText() const { return error_; }
    const std::wstring& Text() const { return text_; }
    bool IsWellFormed() const;

    int32_t Flags() const { return doc_flags_; }
    void SetFlags(int32_t flags) { doc_flags_ = flags; }

    // Registers and records, for callers that walk the table themselves.
    int32_t Parent() const { return parent_; }
    int32_t Current() const { return current_; }
    const xml_element& Element(int32_t index) const { return rec(index); }
    std::wstring ElementName(int32_t index) const;
    std::wstring CurrentName() const { return current_ ? ElementName(current_) : std::wstring(); }

    static std::wstring EscapeText(std::wstring_view text, bool attribute);
    static std::wstring UnescapeText(const wchar_t* text, size_t length);

    // The document's own UTF-8 conversions: an invalid sequence or a lone
    // surrogate becomes '?'; decoding stops at a zero byte.
    static std::string ToUtf8(std::wstring_view text);
    static std::wstring FromUtf8(std::string_view bytes);

private:
    static constexpr int32_t kChunk = 65536;

    xml_element& rec(int32_t index);
    const xml_element& rec(int32_t index) const;
    void ClearTable(size_t text_length);
    int32_t NewRecord();
    void ReleaseRecord(int32_t index);

    void Parse();
    void SetError(std::wstring message);
    void LinkLastChild(int32_t parent, int32_t child);
    void LinkAfter(int32_t sibling, int32_t child);
    void Unlink(int32_t child);
    void CloseNotEnded(std::vector<int32_t>& stack, size_t from);

    size_t NameEnd(int32_t start) const;
    size_t AttributesEnd(const xml_element& e) const;
    bool NameMatches(int32_t index, std::wstring_view name) const;
    bool SameName(std::wstring_view a, std::wstring_view b) const;
    void ShiftAfter(int32_t pos, int32_t delta, int32_t changed_parent, bool inclusive);
    bool Replace(size_t pos, size_t count, std::wstring_view with);
    void ResetNode() {
        node_kind_ = current_ ? 1 : 0;
        node_offset_ = 0;
        node_length_ = 0;
    }

    std::wstring text_;
    std::wstring error_;
    bool status_pending_ = false;  // error_ holds a file status for the next parse

    int32_t parent_ = 0;
    int32_t current_ = 0;
    int32_t child_ = 0;
    int32_t node_kind_ = 0;  // 0 none, 1 element
    int32_t node_offset_ = 0;
    int32_t node_length_ = 0;

    std::vector<std::unique_ptr<std::vector<xml_element>>> chunks_;
    int32_t used_ = 0;
    int32_t capacity_ = 0;
    int32_t free_head_ = 0;

    int32_t doc_flags_ = 0;
};
