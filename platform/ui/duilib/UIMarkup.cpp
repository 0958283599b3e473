/*
 * Parses layout XML into a tree of CMarkupNode values: a parser walks one wide string with a
 * single cursor, and element() recurses once per nested element, filling each node's name,
 * attribute pairs and children in document order. Entities are decoded only in attribute values,
 * because text content is skipped. CMarkup's loaders first turn bytes into a wide string, then
 * keep either a root or a line-numbered message for the first fault, never both.
 */
#include "platform/ui/duilib/UIMarkup.h"

#include <cwchar>
#include <fstream>
#include <sstream>

#include "platform/ui/duilib/UIRender.h"

namespace DuiLib {

// Linear scan in stored order, so with a repeated attribute the first occurrence wins; the
// returned pointer lasts only while the node's attribute strings are unchanged.
const wchar_t* CMarkupNode::GetAttributeValue(const wchar_t* attr) const {
    if (attr == nullptr) return nullptr;
    for (auto& [k, v] : attributes)
        if (k == attr) return v.c_str();
    return nullptr;
}

namespace {

// Layouts nest a few levels; a hostile file must not exhaust the stack.
constexpr int kMaxDepth = 256;

class parser {
public:
    explicit parser(const std::wstring& t) : s_(t) {}

    // Leading comments and declarations are skipped, then exactly one root element must follow;
    // anything after it but whitespace, comments or declarations is an error.
    std::unique_ptr<CMarkupNode> run(std::wstring* error) {
        skip_misc();
        if (p_ >= s_.size() || s_[p_] != L'<') return fail(error, L"no root element");
        auto root = std::make_unique<CMarkupNode>();
        if (!element(*root, 0)) return fail(error, err_);
        skip_misc();
        if (p_ != s_.size()) return fail(error, L"text after the root element");
        return root;
    }

private:
    std::unique_ptr<CMarkupNode> fail(std::wstring* error, const std::wstring& what) {
        int line = 1;
        for (size_t i = 0; i < p_ && i < s_.size(); ++i)
            if (s_[i] == L'\n') ++line;
        *error = L"line " + std::to_wstring(line) + L": " + what;
        return nullptr;
    }

    bool starts(const wchar_t* w) const { return s_.compare(p_, wcslen(w), w) == 0; }

    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == L' ' || s_[p_] == L'\t' || s_[p_] == L'\r' || s_[p_] == L'\n')) ++p_;
    }

    // Whitespace, comments, declarations, processing instructions.
    bool skip_misc() {
        // Loops because comments and declarations may follow one another; returns false, leaving
        // the cursor on the opener, when one has no end.
        for (;;) {
            skip_ws();
            if (starts(L"<!--")) {
                size_t e = s_.find(L"-->", p_ + 4);
                if (e == std::wstring::npos) return false;
                p_ = e + 3;
            } else if (starts(L"<?")) {
                size_t e = s_.find(L"?>", p_ + 2);
                if (e == std::wstring::npos) return false;
                p_ = e + 2;
            } else if (starts(L"<!")) {
                size_t e = s_.find(L'>', p_ + 2);
                if (e == std::wstring::npos) return false;
                p_ = e + 1;
            } else {
                return true;
            }
        }
    }

    // Any code unit above 0x7F counts, so non-ASCII element and attribute names pass without
    // further checks.
    static bool name_char(wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
               c == L'-' || c == L'.' || c == L':' || c > 0x7F;
    }

    bool name(std::wstring* out) {
        size_t b = p_;
        while (p_ < s_.size() && name_char(s_[p_])) ++p_;
        if (p_ == b) return false;
        out->assign(s_, b, p_ - b);
        return true;
    }

    // The ';' must lie within 10 characters of the '&'. A bare '&', an unknown name, or a numeric
    // reference that is zero, above 0x10FFFF or has trailing characters rejects the whole value.
    // Example: "a&#x41;b" yields "aAb".
    bool decode(const std::wstring& raw, std::wstring* out) {
        out->clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != L'&') {
                *out += raw[i];
                continue;
            }
            size_t semi = raw.find(L';', i);
            if (semi == std::wstring::npos || semi - i > 10) return false;
            std::wstring ent = raw.substr(i + 1, semi - i - 1);
            if (ent == L"lt")
                *out += L'<';
            else if (ent == L"gt")
                *out += L'>';
            else if (ent == L"amp")
                *out += L'&';
            else if (ent == L"quot")
                *out += L'"';
            else if (ent == L"apos")
                *out += L'\'';
            else if (ent.size() > 1 && ent[0] == L'#') {
                wchar_t* end = nullptr;
                unsigned long v =
                    ent[1] == L'x' ? wcstoul(ent.c_str() + 2, &end, 16) : wcstoul(ent.c_str() + 1, &end, 10);
                if (end == nullptr || *end != 0 || v == 0 || v > 0x10FFFF) return false;
                *out += static_cast<wchar_t>(v);
            } else {
                return false;
            }
            // Resumes on the ';', and the loop's ++i then steps past it.
            i = semi;
        }
        return true;
    }

    // Each call consumes one element, from its '<' through its '/>' or matching end tag. The root
    // is depth 0, so a child at depth 257 stops the parse before the recursion goes deeper.
    bool element(CMarkupNode& node, int depth) {
        if (depth > kMaxDepth) return set(L"elements nested too deep");
        ++p_;  // '<'
        if (!name(&node.name)) return set(L"element name expected");
        for (;;) {
            skip_ws();
            if (p_ >= s_.size()) return set(L"unexpected end inside a tag");
            if (starts(L"/>")) {
                p_ += 2;
                return true;
            }
            if (s_[p_] == L'>') {
                ++p_;
                break;
            }
            std::wstring key;
            if (!name(&key)) return set(L"attribute name expected");
            skip_ws();
            if (p_ >= s_.size() || s_[p_] != L'=') return set(L"'=' expected after " + key);
            ++p_;
            skip_ws();
            // The value ends at the first repeat of its opening quote, so it may hold the other
            // quote kind, but its own only as an entity.
            if (p_ >= s_.size() || (s_[p_] != L'"' && s_[p_] != L'\'')) return set(L"quoted value expected for " + key);
            wchar_t q = s_[p_++];
            size_t e = s_.find(q, p_);
            if (e == std::wstring::npos) return set(L"unterminated value of " + key);
            std::wstring value;
            if (!decode(s_.substr(p_, e - p_), &value)) return set(L"bad entity in " + key);
            p_ = e + 1;
            // Attributes keep document order, and a duplicate key is stored again rather than
            // replacing the first.
            node.attributes.emplace_back(key, value);
        }
        // Content: child elements; text and CDATA are not used by layouts.
        for (;;) {
            if (!skip_misc()) return set(L"unterminated comment or declaration");
            if (p_ >= s_.size()) return set(L"missing </" + node.name + L">");
            if (starts(L"<![CDATA[")) {
                size_t e = s_.find(L"]]>", p_);
                if (e == std::wstring::npos) return set(L"unterminated CDATA");
                p_ = e + 3;
                continue;
            }
            // The closing name must equal this element's exactly, case included; an empty or
            // different name reports "mismatched".
            if (starts(L"</")) {
                p_ += 2;
                std::wstring closing;
                if (!name(&closing) || closing != node.name) return set(L"mismatched </" + closing + L">");
                skip_ws();
                if (p_ >= s_.size() || s_[p_] != L'>') return set(L"'>' expected");
                ++p_;
                return true;
            }
            if (s_[p_] == L'<') {
                node.children.emplace_back();
                // A failing child returns false without touching err_, so the innermost message is
                // the one reported.
                if (!element(node.children.back(), depth + 1)) return false;
                continue;
            }
            // Character data is skipped up to the next '<' without decoding its entities; with no
            // '<' left, the end tag is missing.
            size_t next = s_.find(L'<', p_);
            if (next == std::wstring::npos) return set(L"missing </" + node.name + L">");
            p_ = next;
        }
    }

    // Stores the message and returns false so callers can write return set(...).
    bool set(const std::wstring& e) {
        err_ = e;
        return false;
    }

    // A reference to the caller's text, so the parser must not outlive it; Load keeps it to a
    // temporary.
    const std::wstring& s_;
    size_t p_ = 0;
    std::wstring err_;
};

}  // namespace

// A failed load leaves no root, so IsValid turns false even after an earlier success.
bool CMarkup::Load(const std::wstring& text) {
    m_error.clear();
    m_root = parser(text).run(&m_error);
    return m_root != nullptr;
}

bool CMarkup::LoadFromBytes(const std::string& bytes) {
    // UTF-16LE is recognised only by its FF FE mark. Each following byte pair becomes one wchar_t,
    // low byte first (41 00 gives L'A'), and an odd trailing byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::wstring w;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            w += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Load(w);
    }
    // Any other input is taken as UTF-8, with a leading EF BB BF mark removed.
    size_t skip = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return Load(FromUtf8(bytes.substr(skip)));
}

bool CMarkup::LoadFromFile(const std::string& path) {
    // Binary mode keeps the bytes as stored, so the BOM checks see the file's own first bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // An open failure also drops any earlier root; this message has no line prefix.
        m_root.reset();
        m_error = L"cannot open the file";
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return LoadFromBytes(ss.str());
}

}  // namespace DuiLib
