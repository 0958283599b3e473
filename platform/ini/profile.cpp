/*
 * Parses INI bytes into a document of classified lines, keeping each line's raw text, the
 * encoding, the line-end style and whether the last line ended with one, so serialize writes every
 * untouched line back as it was. Reads parse the bytes, then look up the first section and the
 * first key in it by case-free name. Edits go through profile_edit, which refuses unwritable
 * names, then erases or inserts lines and serialises again. write_profile_string runs profile_edit
 * inside replace_file_locked, so each edit applies to the content read under the lock.
 */
#include "platform/ini/profile.h"

#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"

namespace kavo::platform {
namespace {

enum class encoding { ansi, utf8_bom, utf16le };
enum class line_kind { blank, comment, section, entry };

struct line {
    line_kind kind = line_kind::blank;
    std::wstring raw;    // as in the file, without its line end
    std::wstring name;   // section or key name, trimmed
    std::wstring value;  // entry value, trimmed and unquoted
};

struct document {
    encoding enc = encoding::ansi;
    // Stays "\r\n" unless parse finds that the first line break lacks its '\r'.
    std::wstring eol = L"\r\n";
    bool ends_with_eol = true;
    std::vector<line> lines;
};

// '\n' is absent because lines are split on it before any trim.
bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

std::wstring_view trim(std::wstring_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_name(std::wstring_view a, std::wstring_view b) { return same_name_nocase(a, b); }

line classify(std::wstring raw) {
    line l;
    std::wstring_view t = trim(raw);
    if (t.empty()) {
        l.kind = line_kind::blank;
    } else if (t.front() == L';') {
        l.kind = line_kind::comment;
    } else if (t.front() == L'[') {
        l.kind = line_kind::section;
        t.remove_prefix(1);
        size_t close = t.find(L']');
        // The name runs to the first ']', or to the end if there is none: "[ Main ] x" and "[Main"
        // both give "Main".
        l.name = trim(t.substr(0, close));
    } else {
        l.kind = line_kind::entry;
        size_t eq = t.find(L'=');
        // A line without '=' is still an entry whose name is the whole trimmed line and whose
        // value is empty.
        l.name = trim(t.substr(0, eq));
        if (eq != std::wstring_view::npos) {
            std::wstring_view v = trim(t.substr(eq + 1));
            // One pair of surrounding quotes goes.
            if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front()) {
                v = v.substr(1, v.size() - 2);
            }
            l.value = v;
        }
    }
    l.raw = std::move(raw);
    return l;
}

document parse(std::string_view bytes) {
    document doc;
    std::wstring text;
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
        doc.enc = encoding::utf16le;
        std::u16string u;
        // A trailing odd byte is dropped, because each unit needs two bytes.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            u.push_back(
                static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
        }
        text = utf16_decode(u);
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        doc.enc = encoding::utf8_bom;
        text = utf8_decode(bytes.substr(3));
    } else {
        text = decode(bytes, ansi_code_page());
    }
    size_t first_nl = text.find(L'\n');
    // Only the first break decides the style: "a\nb\r\n" is written back with "\n" throughout.
    if (first_nl != std::wstring::npos && (first_nl == 0 || text[first_nl - 1] != L'\r')) doc.eol = L"\n";
    doc.ends_with_eol = text.empty() || text.back() == L'\n';
    size_t pos = 0;
    // A final '\n' adds no empty line: "a\n" parses to the single line "a", and ends_with_eol
    // records the break.
    while (pos < text.size()) {
        size_t nl = text.find(L'\n', pos);
        size_t end = nl == std::wstring::npos ? text.size() : nl;
        std::wstring raw = text.substr(pos, end - pos);
        // The '\r' of a CRLF is removed, so each line is written back with doc.eol.
        if (!raw.empty() && raw.back() == L'\r') raw.pop_back();
        doc.lines.push_back(classify(std::move(raw)));
        pos = nl == std::wstring::npos ? text.size() : nl + 1;
    }
    return doc;
}

std::string serialize(const document& doc) {
    std::wstring text;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        text += doc.lines[i].raw;
        // Every line but the last gets doc.eol; the last gets it only when the file ended with
        // one.
        if (i + 1 < doc.lines.size() || doc.ends_with_eol) text += doc.eol;
    }
    switch (doc.enc) {
        case encoding::utf16le: {
            std::string out = "\xFF\xFE";
            for (char16_t u : utf16_encode(text)) {
                out.push_back(static_cast<char>(u & 0xFF));
                out.push_back(static_cast<char>(u >> 8));
            }
            return out;
        }
        case encoding::utf8_bom:
            return "\xEF\xBB\xBF" + utf8_encode(text);
        case encoding::ansi:
            break;
    }
    return encode(text, ansi_code_page());
}

bool load(const std::wstring& path, document& doc) {
    std::string bytes;
    if (!read_file(fs_name(path), bytes)) return false;
    doc = parse(bytes);
    return true;
}

// The first section with this name: its header's index and the index of
// the next header (or the end). Lines before any header belong to none.
bool find_section(const document& doc, std::wstring_view section, size_t& header, size_t& end) {
    bool in = false;
    bool found = false;
    header = 0;
    end = doc.lines.size();
    // An empty name finds nothing, so lines before the first header can never be read or edited.
    if (section.empty()) return false;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        const line& l = doc.lines[i];
        if (l.kind != line_kind::section) continue;
        // in turns true only at a match, so the next header of any name ends the section. For
        // "[A]", "x=1", "[B]", header is 0 and end is 2; later sections with the same name are
        // ignored.
        if (in) {
            end = i;
            return true;
        }
        if (same_name(l.name, section)) {
            in = found = true;
            header = i;
        }
    }
    return found;
}

size_t find_key(const document& doc, size_t header, size_t end, std::wstring_view key) {
    for (size_t i = header + 1; i < end; ++i) {
        const line& l = doc.lines[i];
        if (l.kind == line_kind::entry && same_name(l.name, key)) return i;
    }
    // All ones is the sentinel for a missing key.
    return static_cast<size_t>(-1);
}

bool has_line_break(std::wstring_view s) { return s.find_first_of(L"\r\n") != std::wstring_view::npos; }

// A name or value that would read back as something else (or split into
// further lines and inject keys or sections) is refused.
bool writable(std::wstring_view section, std::wstring_view key, bool has_key, std::optional<std::wstring_view> value) {
    // A ']' would cut the name short when classify reads it back.
    if (section.empty() || has_line_break(section) || section.find(L']') != std::wstring_view::npos) return false;
    if (!has_key) return true;
    // An '=' would split the key, and a leading ';' or '[' would read back as a comment or a
    // section.
    if (key.empty() || has_line_break(key) || key.find(L'=') != std::wstring_view::npos || key.front() == L';' ||
        key.front() == L'[') {
        return false;
    }
    return !value || !has_line_break(*value);
}

}  // namespace

std::optional<std::wstring> profile_value_in(std::string_view file_bytes, std::wstring_view section,
                                             std::wstring_view key) {
    document doc = parse(file_bytes);
    size_t header, end;
    // Names are trimmed here, as classify trims what it stores.
    if (!find_section(doc, trim(section), header, end)) return std::nullopt;
    size_t k = find_key(doc, header, end, trim(key));
    if (k == static_cast<size_t>(-1)) return std::nullopt;
    return doc.lines[k].value;
}

std::optional<std::string> profile_edit(std::string_view file_bytes, std::wstring_view section,
                                        std::optional<std::wstring_view> key, std::optional<std::wstring_view> value) {
    section = trim(section);
    std::wstring k = key ? std::wstring(trim(*key)) : std::wstring();
    if (!writable(section, k, key.has_value(), value)) return std::nullopt;
    document doc = parse(file_bytes);
    size_t header, end;
    bool have = find_section(doc, section, header, end);
    if (!key) {
        if (!have) return std::nullopt;
        // Everything from the header to the next header goes, including comments and blank lines.
        doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(header),
                        doc.lines.begin() + static_cast<std::ptrdiff_t>(end));
    } else if (!value) {
        if (!have) return std::nullopt;
        size_t at = find_key(doc, header, end, k);
        if (at == static_cast<size_t>(-1)) return std::nullopt;
        doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
        // Built through classify, so its raw text is "key=value" with no spaces.
        line entry = classify(k + L"=" + std::wstring(*value));
        if (!have) {
            // A missing section is appended at the end. "a=1" without a final break plus x=2 in
            // [S] gives "a=1\r\n[S]\r\nx=2\r\n".
            doc.lines.push_back(classify(L"[" + std::wstring(section) + L"]"));
            doc.lines.push_back(std::move(entry));
            doc.ends_with_eol = true;
        } else {
            size_t at = find_key(doc, header, end, k);
            // The line is rewritten as "name=value", which drops its old spacing around '='.
            if (at != static_cast<size_t>(-1)) {
                // Keep the key as the file spells it.
                doc.lines[at] = classify(doc.lines[at].name + L"=" + std::wstring(*value));
            } else {
                // After the section's last non-blank line.
                size_t pos = end;
                while (pos > header + 1 && doc.lines[pos - 1].kind == line_kind::blank) --pos;
                // The new entry becomes the last line and needs its own break, so "[S]\r\na=1"
                // plus b=2 gives "[S]\r\na=1\r\nb=2\r\n".
                if (pos == doc.lines.size()) doc.ends_with_eol = true;
                // For the lines "[S]", "a=1", blank, "[T]", end is 3 and pos steps back to 2, so
                // the blank line stays in front of "[T]".
                doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(entry));
            }
        }
    }
    // The result keeps the encoding the file was parsed with, BOM included.
    return serialize(doc);
}

std::optional<std::wstring> read_profile_string(const std::wstring& path, std::wstring_view section,
                                                std::wstring_view key) {
    std::string bytes;
    // A file that cannot be read is treated like a missing key.
    if (!read_file(fs_name(path), bytes)) return std::nullopt;
    return profile_value_in(bytes, section, key);
}

bool write_profile_string(const std::wstring& path, std::wstring_view section, std::optional<std::wstring_view> key,
                          std::optional<std::wstring_view> value) {
    // The check runs before the lock, so a refused name never opens or creates the file.
    if (!writable(trim(section), key ? trim(*key) : std::wstring_view(), key.has_value(), value)) return false;
    return replace_file_locked(fs_name(path), [&](std::string& content, bool) {
        // The untrimmed names go through, because profile_edit trims them itself. A nullopt, such
        // as when deleting a missing key, leaves the file alone and makes the result false.
        auto edited = profile_edit(content, section, key, value);
        if (!edited) return false;
        content = std::move(*edited);
        return true;
    });
}

std::vector<std::wstring> profile_section_names(const std::wstring& path) {
    std::vector<std::wstring> out;
    document doc;
    if (!load(path, doc)) return out;
    for (const line& l : doc.lines) {
        if (l.kind != line_kind::section) continue;
        bool seen = false;
        // Duplicates compare without case and keep the first spelling, so "[A]" then "[a]" lists
        // "A" once.
        for (const auto& n : out) seen = seen || same_name(n, l.name);
        if (!seen) out.push_back(l.name);
    }
    return out;
}

std::vector<std::wstring> profile_key_names(const std::wstring& path, std::wstring_view section) {
    std::vector<std::wstring> out;
    document doc;
    size_t header, end;
    // A missing file or section gives an empty list.
    if (!load(path, doc) || !find_section(doc, trim(section), header, end)) return out;
    for (size_t i = header + 1; i < end; ++i) {
        const line& l = doc.lines[i];
        if (l.kind != line_kind::entry) continue;
        bool seen = false;
        for (const auto& n : out) seen = seen || same_name(n, l.name);
        if (!seen) out.push_back(l.name);
    }
    return out;
}

}  // namespace kavo::platform
