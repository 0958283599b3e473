/*
 * Keeps an XML document as one wide string plus a table of element records that hold offsets into
 * that string. Parse builds the records in a single scan: start offset, total length, the lengths
 * of the start and end tags, and parent, first-child and sibling links. It records the first
 * problem found as the error and closes unended elements without failing. A cursor made of
 * parent_, current_ and child_ moves over the records for FindNext, Enter and the attribute calls.
 * The editing calls rewrite the string in place, then move the offsets of every later record and
 * grow the enclosing elements. The file calls convert between UTF-8 and wide text, and leave a
 * status that the next LoadText puts in front of its parse result.
 */
#include "ui_toolkit/xml_document.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <cwctype>

#include "platform/fs/fs.h"

namespace {

// The four XML blank characters. The parser, the attribute scanner and the whitespace skips of the
// editing calls all use this same set.
bool is_ws(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

// Characters that may start an element name: anything but the ASCII
// controls, blanks, digits, punctuation and [\]^_` — ':' and '_' allowed.
bool starts_name(wchar_t c) {
    // Compares by code point. Everything at or below '@' (0x40) fails, as does 0x5B–0x60.
    // Everything from 0x7B up, non-ASCII included, passes. So 'A' (0x41) starts a name, while '1'
    // (0x31) and '-' do not.
    auto u = static_cast<uint32_t>(c);
    bool letter_like = !(u <= 0x40 || (u >= 0x5B && u <= 0x60));
    return letter_like || c == L':' || c == L'_';
}

// Whitespace, '/' or '>' ends a name. The parser and NameEnd both use this test, so a name the
// parser found is measured back the same way later.
bool ends_name(wchar_t c) { return is_ws(c) || c == L'/' || c == L'>'; }

// Names given to the editing calls must stay one name once in the text.
bool valid_element_name(std::wstring_view name) {
    // The first character must be one the parser takes as a name start. Otherwise the inserted
    // "<name" would not be read back as an element tag.
    if (name.empty() || !starts_name(name[0])) return false;
    for (wchar_t c : name) {
        // Rejects whatever would end the name early, start markup or an entity, or split it in
        // scan_attributes ('=' and quotes).
        if (ends_name(c) || c == L'<' || c == L'=' || c == L'"' || c == L'\'' || c == L'&' || c == 0) return false;
    }
    return true;
}

// Unlike element names there is no rule for the first character, but the same characters are
// barred, so scan_attributes finds the whole name again.
bool valid_attribute_name(std::wstring_view name) {
    if (name.empty()) return false;
    for (wchar_t c : name) {
        if (ends_name(c) || c == L'<' || c == L'=' || c == L'"' || c == L'\'' || c == L'&' || c == 0) return false;
    }
    return true;
}

// Turns an errno value into wide text for status and error messages.
std::wstring system_error_text(int err) {
    // A zero error becomes EIO. An empty error_ means "no error yet" to SetError and LoadText, so
    // a failure must never produce empty text.
    if (err == 0) err = EIO;
    std::string s = std::strerror(err);
    // The characters are widened one by one, with no conversion.
    return std::wstring(s.begin(), s.end());  // the C locale's texts are ASCII
}

// Either quote character can open a quoted run, and only the same character closes it.
bool is_quote(wchar_t c) { return c == L'"' || c == L'\''; }

// Past the quote that closes the one at `i` (or `end` when none does).
size_t skip_quoted(const std::wstring& text, size_t i, size_t end) {
    // An unclosed quote, or one closed only at or past `end`, makes the rest of the tag one run.
    // For example, in `a="x>` with end at '>', the result is end.
    size_t close = text.find(text[i], i + 1);
    return close == std::wstring::npos || close >= end ? end : close + 1;
}

// One attribute as found in a start tag.
struct attr_span {
    // Offsets are into the document text. name_len 0 never reaches the callback, because empty
    // names are skipped first.
    size_t name_pos = 0, name_len = 0;
    size_t value_pos = 0, value_len = 0;  // the value without its quotes
    // For ` x = "1"` token_pos is at the opening quote and token_len is 3. SetAttribute replaces
    // this whole token, so old quotes of either kind go with it.
    size_t token_pos = 0, token_len = 0;  // the value as written, quotes included
    // False for a bare name such as `checked`. Then the value and token fields stay 0.
    bool has_value = false;
};

// Attributes of the start tag text[from, end) where `end` is the offset of
// the tag's closing '>' (or of the '/' of "/>"). Stops at the first
// attribute `want` names (via the callback) when given.
template <class F>
void scan_attributes(const std::wstring& text, size_t from, size_t end, F&& found) {
    // Each pass reads one attribute: blanks, a name, then an optional '=' with a value. A name
    // with no '=' after it is reported with has_value false, and the scan resumes right after the
    // name.
    size_t i = from;
    while (i < end) {
        while (i < end && is_ws(text[i])) ++i;
        if (i >= end) break;
        attr_span a;
        a.name_pos = i;
        while (i < end && !is_ws(text[i]) && text[i] != L'=' && text[i] != L'/' && text[i] != L'>' &&
               !is_quote(text[i])) {
            ++i;
        }
        a.name_len = i - a.name_pos;
        // An empty name means the cursor is on a character that cannot start one.
        if (a.name_len == 0) {
            // A stray '/' or '='; a stray quoted run is skipped whole, as
            // the parser skips it when it looks for the tag's end.
            i = is_quote(text[i]) ? skip_quoted(text, i, end) : i + 1;
            continue;
        }
        // j looks ahead past blanks for '='. When there is none, i stays right behind the name, so
        // the next attribute starts there.
        size_t j = i;
        while (j < end && is_ws(text[j])) ++j;
        if (j < end && text[j] == L'=') {
            ++j;
            while (j < end && is_ws(text[j])) ++j;
            a.has_value = true;
            a.token_pos = j;
            // A quoted value keeps only the text between the quotes. An unclosed one runs to
            // `end`, and then value_len counts up to the tag's end.
            if (j < end && (text[j] == L'"' || text[j] == L'\'')) {
                size_t close = text.find(text[j], j + 1);
                if (close == std::wstring::npos || close >= end) close = end;
                a.value_pos = j + 1;
                a.value_len = close - a.value_pos;
                j = close < end ? close + 1 : end;
            } else {
                a.value_pos = j;
                while (j < end && !is_ws(text[j]) && text[j] != L'>') {
                    j = is_quote(text[j]) ? skip_quoted(text, j, end) : j + 1;
                }
                a.value_len = j - a.value_pos;
            }
            a.token_len = j - a.token_pos;
            i = j;
        }
        // A true return from the callback stops the scan, so the first attribute with a matching
        // name wins.
        if (found(a)) return;
    }
}

}  // namespace

// Record 0, the document, exists from the start. text_ is empty, so its length is 0 until
// LoadText.
CXmlDocument::CXmlDocument() { ClearTable(0); }
CXmlDocument::~CXmlDocument() = default;

// --- element table ---------------------------------------------------------

xml_element& CXmlDocument::rec(int32_t index) {
    return (*chunks_[static_cast<size_t>(index / kChunk)])[static_cast<size_t>(index % kChunk)];
}

// index / kChunk picks the chunk and index % kChunk the slot in it. Only full chunks keep their
// records in place, because NewRecord may resize the last chunk's vector.
const xml_element& CXmlDocument::rec(int32_t index) const {
    return (*chunks_[static_cast<size_t>(index / kChunk)])[static_cast<size_t>(index % kChunk)];
}

// Drops all records and sets up record 0 for the current text_. LoadText assigns text_ before
// calling this, so the document record spans the whole new text.
void CXmlDocument::ClearTable(size_t text_length) {
    chunks_.clear();
    free_head_ = 0;
    used_ = 1;  // record 0: the document
    // The first capacity is one record per 64 characters plus 8, capped at one chunk. A text of
    // 6400 characters gives 108 records.
    size_t want = text_length / 64 + 8;
    capacity_ = static_cast<int32_t>(want < static_cast<size_t>(kChunk) ? want : kChunk);
    chunks_.push_back(std::make_unique<std::vector<xml_element>>(static_cast<size_t>(capacity_)));
    rec(0) = xml_element{};
    rec(0).length = static_cast<int32_t>(text_.size());
}

// Takes a released record from the free list first. Otherwise it takes the next unused slot and
// grows by half when full (8 records become 12). Either way the record comes back reset to
// defaults.
int32_t CXmlDocument::NewRecord() {
    // Record 0 is never released, so free_head_ 0 means the free list is empty.
    if (free_head_ != 0) {
        int32_t index = free_head_;
        free_head_ = rec(index).next;
        rec(index) = xml_element{};
        return index;
    }
    if (used_ == capacity_) {
        int64_t grown = int64_t{used_} + used_ / 2;
        if (grown > INT32_MAX) grown = INT32_MAX;
        capacity_ = static_cast<int32_t>(grown);
        // Fill the last chunk up to a full one, then add chunks; earlier
        // chunks never move.
        size_t need = static_cast<size_t>(capacity_);
        // Each chunk k needs min(kChunk, need − k·kChunk) slots. With need = kChunk + 10, chunk 0
        // ends full and chunk 1 gets 10 slots.
        for (size_t k = 0; k * kChunk < need; ++k) {
            size_t size = need - k * kChunk;
            if (size > static_cast<size_t>(kChunk)) size = kChunk;
            if (k == chunks_.size()) chunks_.push_back(std::make_unique<std::vector<xml_element>>());
            if (chunks_[k]->size() < size) chunks_[k]->resize(size);
        }
    }
    int32_t index = used_++;
    rec(index) = xml_element{};
    return index;
}

// The record is cleared and marked kReleased, so ShiftAfter and ElementName skip it. It is then
// pushed onto the free list, using its next field as the link.
void CXmlDocument::ReleaseRecord(int32_t index) {
    xml_element& e = rec(index);
    e = xml_element{};
    e.flags = xml_element::kReleased;
    e.next = free_head_;
    free_head_ = index;
}

// Siblings form a list where the first child's prev points to the last child and the last child's
// next is 0. Appending therefore needs no walk.
void CXmlDocument::LinkLastChild(int32_t parent, int32_t child) {
    xml_element& c = rec(child);
    c.parent = parent;
    c.next = 0;
    int32_t first = rec(parent).first_child;
    // The only child is its own prev, since it is both first and last.
    if (first == 0) {
        rec(parent).first_child = child;
        c.prev = child;
        c.flags |= xml_element::kFirstChild;
        return;
    }
    int32_t last = rec(first).prev;
    c.flags &= ~xml_element::kFirstChild;
    c.prev = last;
    rec(last).next = child;
    rec(first).prev = child;
}

// Puts child right behind sibling, under the same parent. When sibling was the last child, the
// first child's prev must point to the new last one.
void CXmlDocument::LinkAfter(int32_t sibling, int32_t child) {
    xml_element& c = rec(child);
    xml_element& s = rec(sibling);
    c.parent = s.parent;
    c.flags &= ~xml_element::kFirstChild;
    c.prev = sibling;
    c.next = s.next;
    if (s.next != 0) {
        rec(s.next).prev = child;
    } else {
        rec(rec(s.parent).first_child).prev = child;
    }
    s.next = child;
}

// Takes child out of its parent's list and keeps both rules: the first child carries kFirstChild,
// and the first child's prev is the last child.
void CXmlDocument::Unlink(int32_t child) {
    xml_element& c = rec(child);
    xml_element& p = rec(c.parent);
    // When the first child leaves, its successor becomes first and takes over prev (the last
    // child) and the flag. An only child leaves first_child 0.
    if (p.first_child == child) {
        p.first_child = c.next;
        if (c.next != 0) {
            rec(c.next).prev = c.prev;  // the last child
            rec(c.next).flags |= xml_element::kFirstChild;
        }
    } else {
        rec(c.prev).next = c.next;
        if (c.next != 0) {
            rec(c.next).prev = c.prev;
        } else {
            rec(p.first_child).prev = c.prev;
        }
    }
    // Zeroed links mark the record as detached. RemoveCurrent releases it right after.
    c.next = c.prev = c.parent = 0;
}

// --- parsing ---------------------------------------------------------------

void CXmlDocument::SetError(std::wstring message) {
    // Only the first message is kept, so the earliest problem found is what the caller sees.
    if (error_.empty()) error_ = std::move(message);
}

// Scans from just behind the '<' at `start` to the first character ends_name accepts, or to the
// end of the text.
size_t CXmlDocument::NameEnd(int32_t start) const {
    size_t i = static_cast<size_t>(start) + 1;
    while (i < text_.size() && !ends_name(text_[i])) ++i;
    return i;
}

// Index 0, indices out of range and released records give an empty name.
std::wstring CXmlDocument::ElementName(int32_t index) const {
    if (index <= 0 || index >= used_) return {};
    const xml_element& e = rec(index);
    if (e.flags & xml_element::kReleased) return {};
    size_t from = static_cast<size_t>(e.start) + 1;
    return text_.substr(from, NameEnd(e.start) - from);
}

// Names of different lengths never match, even with kIgnoreCase. Otherwise each character is
// compared after towlower.
bool CXmlDocument::SameName(std::wstring_view a, std::wstring_view b) const {
    if (a.size() != b.size()) return false;
    if (!(doc_flags_ & kIgnoreCase)) return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    }
    return true;
}

// Closes stack[from..] as elements without end tag: each keeps only its
// start tag, and its children follow it as siblings. Everything moves to
// the element below stack[from] in one pass, which is what closing them one
// by one from the top would give.
void CXmlDocument::CloseNotEnded(std::vector<int32_t>& stack, size_t from) {
    // The target is the element just below stack[from], or the document when from is 0. The whole
    // document is marked ill-formed.
    int32_t target = from == 0 ? 0 : stack[from - 1];
    rec(0).flags |= xml_element::kIllFormed;
    // Each stack entry is the last child of the one below it. For stack [a, b] this gives a, a's
    // children up to b, then b's children, all under the target in that order.
    for (size_t i = from; i < stack.size(); ++i) {
        xml_element& e = rec(stack[i]);
        e.flags |= xml_element::kNotEnded;
        e.length = e.start_tag_length;
        e.end_tag_length = 0;
        int32_t c = e.first_child;
        e.first_child = 0;
        while (c != 0) {
            int32_t next = rec(c).next;
            LinkLastChild(target, c);
            c = next;
        }
    }
    stack.resize(from);
}

// Text between tags is not recorded. Only elements get records; comments, CDATA, processing
// instructions and declarations are skipped over.
void CXmlDocument::Parse() {
    const std::wstring& t = text_;
    const size_t n = t.size();
    if (n == 0) {
        SetError(L"Empty document");
        return;
    }
    auto at = [](size_t pos) { return std::to_wstring(pos); };
    auto ill = [this]() { rec(0).flags |= xml_element::kIllFormed; };

    std::vector<int32_t> stack;
    stack.reserve(6);
    size_t pos = 0;
    while (pos < n) {
        if (t[pos] != L'<') {
            pos = t.find(L'<', pos);
            if (pos == std::wstring::npos) break;
            continue;
        }
        const size_t start = pos;
        // Ends the scan: it records the error and sets pos to n. The following break leaves the
        // loop for the unended-element and root checks.
        auto unterminated = [&](const wchar_t* what) {
            ill();
            SetError(std::wstring(what) + L" at offset " + at(start) + L" unterminated");
            pos = n;
        };
        // Records the error, then resumes behind the next '>' so the rest of the document is still
        // read.
        auto incorrect = [&](const wchar_t* what) {
            ill();
            SetError(L"Incorrect " + std::wstring(what) + L" at offset " + at(start));
            size_t gt = t.find(L'>', start + 1);
            pos = gt == std::wstring::npos ? n : gt + 1;
        };
        if (start + 1 >= n) {
            unterminated(L"tag");
            break;
        }
        const wchar_t c = t[start + 1];
        // A start tag. The name runs to blank, '/' or '>'. A '>' inside a quoted run does not
        // close the tag, so an unclosed quote leaves the tag unterminated.
        if (starts_name(c)) {
            size_t name_end = start + 1;
            while (name_end < n && !ends_name(t[name_end])) ++name_end;
            size_t i = name_end;
            bool after_quote = false;
            size_t slash = std::wstring::npos;
            bool slash_ok = false;
            size_t close = std::wstring::npos;
            while (i < n) {
                wchar_t ch = t[i];
                if (ch == L'"' || ch == L'\'') {
                    size_t q = t.find(ch, i + 1);
                    if (q == std::wstring::npos) break;
                    i = q + 1;
                    after_quote = true;
                    continue;
                }
                if (ch == L'>') {
                    close = i;
                    break;
                }
                if (ch == L'/') {
                    slash = i;
                    // A '/' counts as an empty-element mark only if it follows the name directly,
                    // a blank or a closing quote. "<br/>" and "<a x='1'/>" are empty. In "<a
                    // x=1/>" the '/' belongs to the value, as scan_attributes reads it.
                    slash_ok = i == name_end || is_ws(t[i - 1]) || after_quote;
                }
                after_quote = false;
                ++i;
            }
            if (close == std::wstring::npos) {
                unterminated(L"Element tag");
                break;
            }
            // Only the last '/' before '>' matters. It must sit right in front of '>'.
            const bool empty = slash == close - 1 && slash_ok;
            int32_t index = NewRecord();
            LinkLastChild(stack.empty() ? 0 : stack.back(), index);
            xml_element& e = rec(index);
            e.start = static_cast<int32_t>(start);
            e.start_tag_length = static_cast<int32_t>(close + 1 - start);
            // An empty element is complete now. Any other element is closed later, by its end tag
            // or by CloseNotEnded.
            if (empty) {
                e.length = e.start_tag_length;
            } else {
                stack.push_back(index);
            }
            pos = close + 1;
        } else if (c == L'/') {
            size_t gt = t.find(L'>', start + 2);
            if (gt == std::wstring::npos) {
                unterminated(L"Element end tag");
                break;
            }
            size_t name_end = start + 2;
            while (name_end < gt && !is_ws(t[name_end])) ++name_end;
            std::wstring_view name(t.data() + start + 2, name_end - start - 2);
            size_t k = stack.size();
            while (k > 0) {
                int32_t s = stack[k - 1];
                size_t from = static_cast<size_t>(rec(s).start) + 1;
                if (SameName(std::wstring_view(t.data() + from, NameEnd(rec(s).start) - from), name)) break;
                --k;
            }
            // An end tag that matches no open element is reported and otherwise ignored.
            if (k == 0) {
                ill();
                SetError(L"No start tag for end tag '" + std::wstring(name) + L"' at offset " + at(start));
            } else {
                size_t match = k - 1;
                // A match below the top closes the elements above it as not ended. For stack [a,
                // b, c] and "</a>", b and c are closed that way. Then a is the top and is the one
                // popped.
                if (match + 1 < stack.size()) {
                    int32_t top = stack.back();
                    SetError(L"End tag '" + std::wstring(name) + L"' at offset " + at(start) +
                             L" does not match start tag '" + ElementName(top) + L"' at offset " +
                             at(static_cast<size_t>(rec(top).start)));
                    CloseNotEnded(stack, match + 1);
                }
                xml_element& e = rec(stack[match]);
                e.end_tag_length = static_cast<int32_t>(gt + 1 - start);
                e.length = static_cast<int32_t>(gt + 1) - e.start;
                stack.pop_back();
            }
            pos = gt + 1;
        } else if (c == L'?') {
            size_t end = t.find(L"?>", start + 2);
            if (end == std::wstring::npos) {
                unterminated(L"Processing instruction");
                break;
            }
            pos = end + 2;
        } else if (c == L'!') {
            if (start + 2 >= n) {
                unterminated(L"tag");
                break;
            }
            const wchar_t c2 = t[start + 2];
            if (c2 == L'-') {
                if (start + 3 >= n) {
                    unterminated(L"Comment");
                    break;
                }
                if (t[start + 3] != L'-') {
                    incorrect(L"comment tag");
                    continue;
                }
                size_t end = t.find(L"-->", start + 4);
                if (end == std::wstring::npos) {
                    unterminated(L"Comment");
                    break;
                }
                pos = end + 3;
            } else if (c2 == L'[') {
                if (start + 3 >= n) {
                    unterminated(L"tag");
                    break;
                }
                if (t[start + 3] != L'C') {
                    incorrect(L"tag");
                    continue;
                }
                size_t end = t.find(L"]]>", start + 3);
                if (end == std::wstring::npos) {
                    unterminated(L"CDATA Section");
                    break;
                }
                pos = end + 3;
            } else if (c2 == L'D') {
                // Inside a doctype, a '>' between '[' and ']' belongs to the internal subset and
                // does not end it.
                bool subset = false;
                size_t i = start + 3;
                for (; i < n; ++i) {
                    if (t[i] == L'[')
                        subset = true;
                    else if (t[i] == L']')
                        subset = false;
                    else if (t[i] == L'>' && !subset)
                        break;
                }
                if (i >= n) {
                    unterminated(L"Doctype");
                    break;
                }
                pos = i + 1;
            } else if (c2 == L'E' || c2 == L'A' || c2 == L'N') {
                size_t gt = t.find(L'>', start + 3);
                if (gt == std::wstring::npos) {
                    unterminated(L"tag");
                    break;
                }
                pos = gt + 1;
            } else {
                incorrect(L"! tag");
            }
        } else {
            incorrect(L"tag name character");
        }
    }

    // The error names the innermost open element. All open elements are then closed as not ended.
    if (!stack.empty()) {
        int32_t top = stack.back();
        SetError(L"Element '" + ElementName(top) + L"' at offset " + at(static_cast<size_t>(rec(top).start)) +
                 L" not ended");
        CloseNotEnded(stack, 0);
    }
    // A document needs exactly one top-level element. These checks set only the message, and
    // IsWellFormed tests the same two conditions directly.
    int32_t root = rec(0).first_child;
    if (root == 0) {
        SetError(L"No root element");
    } else if (rec(root).next != 0) {
        SetError(L"Root element has sibling");
    }
}

bool CXmlDocument::LoadText(std::wstring_view text) {
    // Text that is too large leaves the current text and records untouched. Only the error
    // changes.
    if (text.size() > kMaxText) {
        error_ = L"Document too large";
        status_pending_ = false;
        return false;
    }
    // A file status set since the last parse leads the result; an earlier
    // parse's error does not carry over.
    std::wstring status = status_pending_ ? error_ : std::wstring();
    status_pending_ = false;
    error_.clear();
    text_.assign(text);
    ClearTable(text_.size());
    parent_ = current_ = child_ = 0;
    ResetNode();
    Parse();
    // For example, "120 bytes to 118 wide chars, No root element". With no parse error only the
    // status remains.
    if (!status.empty()) error_ = error_.empty() ? status : status + L", " + error_;
    // Loading goes ahead even for ill-formed text, and the records then describe what could be
    // read. The return value only reports well-formedness.
    return IsWellFormed();
}

// True when there is one top-level element and nothing marked the document ill-formed (an unended
// element, a mismatched or unmatched end tag, or a broken tag).
bool CXmlDocument::IsWellFormed() const {
    int32_t root = rec(0).first_child;
    return root != 0 && rec(root).next == 0 && !(rec(0).flags & xml_element::kIllFormed);
}

// --- files -----------------------------------------------------------------

bool CXmlDocument::ReadUtf8File(const std::wstring& path, std::wstring& status) {
    // A regular file larger than kMaxFileBytes is refused before it is read. When stat fails, or
    // the path is not a regular file, reading is tried anyway.
    std::string name = kavo::platform::fs_name(path);
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxFileBytes) {
        status = system_error_text(EFBIG);
        error_ = status;
        return false;
    }
    std::string bytes;
    errno = 0;
    if (!kavo::platform::read_file(name, bytes)) {
        // A read failure that leaves errno at 0 is reported as EISDIR.
        status = system_error_text(errno == 0 ? EISDIR : errno);
        error_ = status;
        return false;
    }
    if (static_cast<int64_t>(bytes.size()) > kMaxFileBytes) {  // grew while being read
        status = system_error_text(EFBIG);
        error_ = status;
        return false;
    }
    std::wstring wide = FromUtf8(bytes);
    // On success status holds only the conversion counts. error_ gets the same text, and
    // status_pending_ makes LoadText put it before any parse error.
    status = std::to_wstring(bytes.size()) + L" bytes to " + std::to_wstring(wide.size()) + L" wide chars";
    error_ = status;
    status_pending_ = true;
    LoadText(wide);
    // True once the text is loaded, whether or not it is well-formed. IsWellFormed and the error
    // text tell the caller the rest.
    return true;
}

bool CXmlDocument::WriteUtf8File(const std::wstring& path, std::wstring& status) {
    // The current text, edits included, is written. The callback ignores its bool argument and
    // puts the new bytes in place of the old content.
    std::string bytes = ToUtf8(text_);
    errno = 0;
    bool ok = kavo::platform::replace_file_locked(kavo::platform::fs_name(path), [&](std::string& content, bool) {
        content = bytes;
        return true;
    });
    if (!ok) {
        // errno 0 after a failure becomes EIO in system_error_text.
        status = system_error_text(errno);
    } else {
        status = std::to_wstring(text_.size()) + L" wide chars to " + std::to_wstring(bytes.size()) + L" bytes";
    }
    error_ = status;
    // Like a read, the write leaves a status for the next LoadText to report first.
    status_pending_ = true;
    return ok;
}

// --- navigation ------------------------------------------------------------

void CXmlDocument::Rewind() {
    // Puts the cursor back at document level, with no current element. The next FindNext starts at
    // the top-level elements.
    parent_ = current_ = child_ = 0;
    node_kind_ = node_offset_ = node_length_ = 0;
}

bool CXmlDocument::NameMatches(int32_t index, std::wstring_view name) const {
    // An empty query matches any element.
    if (name.empty()) return true;
    const xml_element& e = rec(index);
    size_t from = static_cast<size_t>(e.start) + 1;
    std::wstring_view own(text_.data() + from, NameEnd(e.start) - from);
    // Only the first own.size() characters of the query are compared. The query may carry more
    // behind them if the next character is ' ', '=', '/', '[' or ']'. For element "item",
    // "item[2]" matches, "items" does not, and "ite" fails.
    if (name.size() < own.size() || !SameName(own, name.substr(0, own.size()))) return false;
    if (name.size() == own.size()) return true;
    wchar_t after = name[own.size()];
    return after == L' ' || after == L'=' || after == L'/' || after == L'[' || after == L']';
}

// Searches only the siblings at the cursor's level, never into children. It starts behind
// current_, or at the parent's first child when there is no current element.
bool CXmlDocument::FindNext(std::wstring_view name) {
    // used_ 1 means only the document record exists.
    if (used_ <= 1) return false;
    int32_t i = current_ != 0 ? rec(current_).next : rec(parent_).first_child;
    for (; i != 0; i = rec(i).next) {
        if (NameMatches(i, name)) {
            current_ = i;
            parent_ = rec(i).parent;
            child_ = 0;
            ResetNode();
            return true;
        }
    }
    return false;
}

bool CXmlDocument::Enter() {
    // Allowed only with a current element and node_kind_ 1. The new current_ is child_. When that
    // is 0, the next FindNext starts at the first child of the entered element.
    if (current_ == 0 || node_kind_ != 1) return false;
    parent_ = current_;
    current_ = child_;
    child_ = 0;
    ResetNode();
    return true;
}

// Returns the unescaped value of the first attribute whose name matches. A bare attribute and a
// missing attribute both give an empty string.
std::wstring CXmlDocument::GetAttribute(std::wstring_view name) const {
    if (current_ == 0 || name.empty()) return {};
    const xml_element& e = rec(current_);
    std::wstring out;
    // The scan stops at AttributesEnd, so the '/' of "/>" is never read as part of a value.
    scan_attributes(text_, NameEnd(e.start), AttributesEnd(e), [&](const attr_span& a) {
        if (!SameName(std::wstring_view(text_.data() + a.name_pos, a.name_len), name)) return false;
        if (a.has_value) out = UnescapeText(text_.data() + a.value_pos, a.value_len);
        return true;
    });
    return out;
}

// --- editing ---------------------------------------------------------------

bool CXmlDocument::Replace(size_t pos, size_t count, std::wstring_view with) {
    // Fails when the result would pass kMaxText, and then the text is unchanged.
    size_t new_size = text_.size() - count + with.size();
    if (new_size > kMaxText) return false;
    // Reserves half as much again plus 128 characters, so a run of small edits does not reallocate
    // every time.
    if (new_size > text_.capacity()) text_.reserve(new_size + new_size / 2 + 128);
    text_.replace(pos, count, with);
    return true;
}

// After a change of `delta` characters at `pos`: every element starting
// behind it moves, and `changed_parent` with all its ancestors (the
// elements enclosing the change) grow. `inclusive` also moves an element
// that starts exactly at `pos` (text inserted in front of it).
void CXmlDocument::ShiftAfter(int32_t pos, int32_t delta, int32_t changed_parent, bool inclusive) {
    // Released records still in the table are skipped.
    for (int32_t i = 1; i < used_; ++i) {
        xml_element& e = rec(i);
        if (e.flags & xml_element::kReleased) continue;
        if (e.start > pos || (inclusive && e.start == pos)) e.start += delta;
    }
    // Walks up to and including the document record. For 5 characters inserted inside element c
    // with parent p, c, p and the document each grow by 5.
    for (int32_t p = changed_parent;; p = rec(p).parent) {
        rec(p).length += delta;
        if (p == 0) break;
    }
}

// Where the attributes of `e`'s start tag end: the '/' of "/>" when the
// parser took the tag as an empty element, else the closing '>'. A value
// must not take in that '/': the tag would lose its empty mark.
size_t CXmlDocument::AttributesEnd(const xml_element& e) const {
    // Index of the closing '>'. For "<br/>" at offset 0, start_tag_length is 5, so close is 4 and
    // the result is 3, the '/'.
    const size_t close = static_cast<size_t>(e.start + e.start_tag_length) - 1;
    // The parser's choice is read from the record: end_tag_length is 0 only for empty elements and
    // for not-ended ones. So a tag like "<a x=1/>" that got content keeps its '/' as attribute
    // text.
    const bool empty =
        e.end_tag_length == 0 && !(e.flags & xml_element::kNotEnded) && close > 0 && text_[close - 1] == L'/';
    return empty ? close - 1 : close;
}

bool CXmlDocument::SetAttribute(std::wstring_view name, std::wstring_view value) {
    // Requires a current element. The name must scan back as one attribute name.
    if (current_ == 0 || !valid_attribute_name(name)) return false;
    xml_element& e = rec(current_);
    const size_t close = static_cast<size_t>(e.start + e.start_tag_length) - 1;  // the '>'
    const size_t end = AttributesEnd(e);
    // New values are always double-quoted. Escaping both quote characters keeps the value inside
    // them.
    std::wstring quoted = L"\"" + EscapeText(value, true) + L"\"";
    bool found = false;
    attr_span hit;
    scan_attributes(text_, NameEnd(e.start), end, [&](const attr_span& a) {
        if (!SameName(std::wstring_view(text_.data() + a.name_pos, a.name_len), name)) return false;
        found = true;
        hit = a;
        return true;
    });
    size_t pos;
    size_t count;
    std::wstring with;
    // An existing value is replaced together with its quotes. `x='1'` set to 2 becomes `x="2"`
    // with delta 0.
    if (found && hit.has_value) {
        pos = hit.token_pos;
        count = hit.token_len;
        with = quoted;
    } else if (found) {  // a bare attribute name: give it its value
        pos = hit.name_pos + hit.name_len;
        // In "<p x/>" with content the '/' is stray; behind the new value's
        // quote it would mark the tag empty, so it goes.
        count = pos + 1 == close && text_[pos] == L'/' ? 1 : 0;
        with = L"=" + quoted;
    } else {
        // Just before "/>" of an empty tag (or before '>').
        pos = end;
        count = 0;
        with = L" " + std::wstring(name) + L"=" + quoted;
    }
    int32_t delta = static_cast<int32_t>(with.size()) - static_cast<int32_t>(count);
    if (!Replace(pos, count, with)) return false;
    xml_element& cur = rec(current_);
    // The element's own start tag and length grow here. ShiftAfter is given its parent, so the
    // element is not counted twice.
    cur.start_tag_length += delta;
    cur.length += delta;
    // Not inclusive: the element itself keeps its start, while its children and everything behind
    // it move.
    ShiftAfter(cur.start, delta, cur.parent, false);
    return true;
}

// Adds an element behind current_ or, when there is none, as the last child of parent_. It becomes
// the current element. A null text gives "<name/>", otherwise "<name>escaped text</name>".
bool CXmlDocument::AppendElement(std::wstring_view name, const std::wstring* text) {
    if (!valid_element_name(name)) return false;
    const bool breaks = !(doc_flags_ & kNoLineBreaks);
    const int32_t parent = parent_;
    // A copy, because NewRecord below may resize the chunk that holds the parent.
    const xml_element p = rec(parent);
    // A not-ended parent has no end tag to hold content, so nothing is added to it.
    if (parent != 0 && (p.flags & xml_element::kNotEnded)) return false;

    std::wstring elem = L"<" + std::wstring(name);
    int32_t end_tag = 0;
    if (text == nullptr) {
        elem += L"/>";
    } else {
        elem += L">" + EscapeText(*text, false) + L"</" + std::wstring(name) + L">";
        // "</" plus the name plus ">", so 3 more than the name. The start tag is the name plus "<"
        // and ">", so 2 more.
        end_tag = static_cast<int32_t>(name.size()) + 3;
    }
    const int32_t elem_len = static_cast<int32_t>(elem.size());
    const int32_t elem_start_tag = text == nullptr ? elem_len : static_cast<int32_t>(name.size()) + 2;

    // The new element goes behind this record: the current element, or else the parent's last
    // child (the first child's prev).
    int32_t previous = current_ != 0 ? current_ : (p.first_child != 0 ? rec(p.first_child).prev : 0);
    const bool parent_empty = parent != 0 && p.end_tag_length == 0;
    // Bare means an end tag with nothing between the tags, as in "<p></p>".
    const bool parent_bare = parent != 0 && p.end_tag_length != 0 && p.length == p.start_tag_length + p.end_tag_length;

    size_t pos;
    size_t count = 0;
    std::wstring with;
    int32_t offset_in_with = 0;
    // "<p/>" becomes "<p>\r\n<x/>\r\n</p>". The '/' is replaced by 12 characters, so delta is 11
    // and the parent's length goes from 4 to 15. The old '>' now closes the end tag.
    if (previous == 0 && parent_empty) {
        // "<p/>" becomes "<p>", the new element on its own line, "</p>".
        pos = static_cast<size_t>(p.start + p.start_tag_length) - 2;  // the '/'
        count = 1;
        with = breaks ? L">\r\n" : L">";
        offset_in_with = static_cast<int32_t>(with.size());
        with += elem;
        if (breaks) with += L"\r\n";
        with += L"</" + ElementName(parent);
    } else if (previous == 0 && parent_bare) {
        pos = static_cast<size_t>(p.start) + static_cast<size_t>(p.start_tag_length);
        with = breaks ? L"\r\n" : L"";
        offset_in_with = static_cast<int32_t>(with.size());
        with += elem;
        if (breaks) with += L"\r\n";
    } else {
        // Otherwise the insertion point is behind the previous sibling, before the parent's end
        // tag, or at the end of the text for a first top-level element.
        if (previous != 0) {
            pos = static_cast<size_t>(rec(previous).start) + static_cast<size_t>(rec(previous).length);
        } else if (parent != 0) {
            pos = static_cast<size_t>(p.start + p.length - p.end_tag_length);
        } else {
            pos = text_.size();
        }
        size_t j = pos;
        while (j < text_.size() && is_ws(text_[j])) ++j;
        // Blanks up to a following tag are skipped. The new element goes in front of that tag and
        // keeps the existing line break before it. "<a/>\r\n<b/>" with a as previous becomes
        // "<a/>\r\n<x/>\r\n<b/>".
        if (j < text_.size() && text_[j] == L'<') pos = j;
        with = elem;
        if (breaks) with += L"\r\n";
    }
    const int32_t delta = static_cast<int32_t>(with.size()) - static_cast<int32_t>(count);
    if (!Replace(pos, count, with)) return false;
    // Inclusive, so an element starting exactly at pos moves behind the new one. The new record is
    // created only after this call, so its start is not shifted.
    ShiftAfter(static_cast<int32_t>(pos), delta, parent, true);

    if (previous == 0 && parent_empty) {
        xml_element& pe = rec(parent);
        // The parent lost its '/' and gained an end tag "</p>" of name length plus 3. Its total
        // length was already grown by ShiftAfter.
        pe.start_tag_length -= 1;
        pe.end_tag_length = static_cast<int32_t>(ElementName(parent).size()) + 3;
    }
    int32_t index = NewRecord();
    xml_element& ne = rec(index);
    ne.start = static_cast<int32_t>(pos) + offset_in_with;
    ne.length = elem_len;
    ne.start_tag_length = elem_start_tag;
    ne.end_tag_length = end_tag;
    if (previous != 0) {
        LinkAfter(previous, index);
    } else {
        LinkLastChild(parent, index);
    }
    current_ = index;
    child_ = 0;
    ResetNode();
    return true;
}

// Deletes the current element's text and records, subtree included. The previous sibling becomes
// current, or none when the element was first.
bool CXmlDocument::RemoveCurrent() {
    if (current_ == 0) return false;
    const int32_t index = current_;
    // A copy, because the record is cleared once released but its offsets and parent are still
    // needed.
    const xml_element e = rec(index);
    size_t from = static_cast<size_t>(e.start);
    size_t to = from + static_cast<size_t>(e.length);
    size_t j = to;
    while (j < text_.size() && is_ws(text_[j])) ++j;
    // Blanks behind the element are removed too when they run to the next tag or to the end of the
    // text. From "<a/>\r\n<b/>", removing a erases 6 characters.
    if (j == text_.size() || text_[j] == L'<') to = j;
    const int32_t delta = -static_cast<int32_t>(to - from);

    // The first child's prev is the last child, not a predecessor. So a first child has no
    // previous element.
    const bool first = rec(e.parent).first_child == index;
    const int32_t previous = first ? 0 : e.prev;
    Unlink(index);
    // Release the element and its descendants without recursion.
    std::vector<int32_t> pending{index};
    while (!pending.empty()) {
        int32_t i = pending.back();
        pending.pop_back();
        // Children are collected before ReleaseRecord clears the record's links.
        for (int32_t c = rec(i).first_child; c != 0; c = rec(c).next) pending.push_back(c);
        ReleaseRecord(i);
    }
    text_.erase(from, to - from);
    // Not inclusive: only elements starting behind the removed text move back. The parent and all
    // its ancestors shrink by the same amount.
    ShiftAfter(static_cast<int32_t>(from), delta, e.parent, false);
    current_ = previous;
    child_ = 0;
    ResetNode();
    return true;
}

// --- entities --------------------------------------------------------------

std::wstring CXmlDocument::EscapeText(std::wstring_view text, bool attribute) {
    // '<', '&' and '>' are always escaped. Quotes are escaped only in attribute mode, because text
    // content does not need it. Reserves 10% more plus 7.
    std::wstring out;
    out.reserve(text.size() + text.size() / 10 + 7);
    for (wchar_t c : text) {
        switch (c) {
            case L'<':
                out += L"&lt;";
                break;
            case L'&':
                out += L"&amp;";
                break;
            case L'>':
                out += L"&gt;";
                break;
            case L'\'':
                if (attribute)
                    out += L"&apos;";
                else
                    out += c;
                break;
            case L'"':
                if (attribute)
                    out += L"&quot;";
                else
                    out += c;
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Resolves the five named entities and numeric references in decimal or, with 'x', in hex. An '&'
// that resolves to nothing is copied as is, and scanning goes on at the next character.
std::wstring CXmlDocument::UnescapeText(const wchar_t* text, size_t length) {
    std::wstring out;
    out.reserve(length);
    std::wstring_view s(text, length);
    static constexpr struct {
        std::wstring_view name;
        wchar_t c;
    } kNamed[] = {{L"&lt;", L'<'}, {L"&amp;", L'&'}, {L"&gt;", L'>'}, {L"&apos;", L'\''}, {L"&quot;", L'"'}};
    for (size_t i = 0; i < s.size();) {
        if (s[i] != L'&') {
            out += s[i++];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == L'#') {
            // Up to 7 characters after '#' up to the ';'.
            size_t semi = std::wstring_view::npos;
            // At most 7 characters between '#' and ';'. That allows 7 decimal digits (up to
            // 9999999) or 'x' plus 6 hex digits (up to 0xFFFFFF), and both fit uint32_t without
            // overflow.
            for (size_t k = i + 2; k < s.size() && k <= i + 2 + 7; ++k) {
                if (s[k] == L';') {
                    semi = k;
                    break;
                }
            }
            if (semi != std::wstring_view::npos) {
                size_t k = i + 2;
                int base = 10;
                if (k < semi && s[k] == L'x') {
                    base = 16;
                    ++k;
                }
                uint32_t v = 0;
                for (; k < semi; ++k) {
                    wchar_t d = s[k];
                    int digit = -1;
                    if (d >= L'0' && d <= L'9')
                        digit = d - L'0';
                    else if (base == 16 && d >= L'a' && d <= L'f')
                        digit = d - L'a' + 10;
                    else if (base == 16 && d >= L'A' && d <= L'F')
                        digit = d - L'A' + 10;
                    if (digit < 0) break;
                    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
                }
                // Only characters that exist: no NUL, surrogate or value
                // past U+10FFFF is made from a reference.
                if (v != 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    out += static_cast<wchar_t>(v);
                    i = semi + 1;
                    continue;
                }
            }
            // A rejected reference such as "&#0;" stays in the output as written.
            out += s[i++];
            continue;
        }
        bool named = false;
        // The text must match an entity exactly, semicolon included. "&lt" without ';' is copied
        // as is.
        for (const auto& e : kNamed) {
            if (s.substr(i, e.name.size()) == e.name) {
                out += e.c;
                i += e.name.size();
                named = true;
                break;
            }
        }
        if (!named) out += s[i++];
    }
    return out;
}

// --- UTF-8 -----------------------------------------------------------------

std::string CXmlDocument::ToUtf8(std::wstring_view text) {
    // Reserves one and a half bytes per character.
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        // A surrogate pair held as two characters is one code point.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            uint32_t lo = static_cast<uint32_t>(text[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        // A lone surrogate or a value past U+10FFFF becomes a single '?'.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            out += '?';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decoding stops at the first NUL byte. C0, C1, F5–FF and stray continuation bytes each become one
// '?'.
std::wstring CXmlDocument::FromUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        auto b = static_cast<uint8_t>(bytes[i]);
        if (b == 0) break;
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        size_t len;
        uint32_t c;
        uint32_t min;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1F;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0F;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07;
            min = 0x10000;
        } else {
            out += L'?';
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            auto cb = static_cast<uint8_t>(bytes[i + k]);
            if ((cb & 0xC0) != 0x80) break;
            c = (c << 6) | (cb & 0x3F);
        }
        // A sequence that is cut short, overlong or outside Unicode is rejected. E0 80 80 decodes
        // to 0, below the minimum of 0x800, so it gives one '?' for all 3 bytes. E2 82 41 gives
        // '?' for the first 2 bytes, then 'A'.
        if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            // One '?' for the lead byte and the continuation bytes it took.
            out += L'?';
            i += k;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += len;
    }
    return out;
}
