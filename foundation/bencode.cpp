/*
 * Reads and writes bencode, which has integers, byte strings, lists and dictionaries, held as
 * CAtom trees. A private single-pass parser serves three entry points. bencode_decode builds a
 * tree, bencode_skip only checks a value and measures its length, and bencode_find_raw checks a
 * dictionary and returns the raw bytes of one key's value. Encoding first sums GetEncodedSize to
 * reserve the output once, then bencode_encode_to writes it recursively, giving dictionary keys in
 * the order Items yields them. Nesting is capped at kBencodeMaxDepth in every parse.
 */
#include "foundation/bencode.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace {

// Zero still has one digit; 4096 gives 4.
size_t decimal_digits(uint64_t v) {
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// A negative value adds one for the minus sign: -120 gives 4.
size_t signed_digits(int64_t v) {
    // The magnitude of INT64_MIN does not fit an int64_t; take it unsigned.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return decimal_digits(mag) + (v < 0 ? 1 : 0);
}

template <class Int>
void append_decimal(std::string& out, Int v) {
    // 24 characters hold any 64-bit value with its sign, which takes at most 20.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class Int>
std::string decimal_text(Int v) {
    std::string s;
    append_decimal(s, v);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text. Every step moves the position by the bytes it has
// actually read, so the work is linear in the input and non-canonical forms
// ("i05e", "03:abc") stay aligned. With a null output the value is only
// checked and skipped, nothing is allocated.
class parser {
public:
    parser(std::string_view text, size_t pos) : t_(text), p_(pos) {}

    size_t pos() const { return p_; }

    // Dispatches on the first byte; byte strings have no tag and start with their length digit.
    // Empty input or any other lead byte fails.
    bool value(int depth, std::unique_ptr<CAtom>* out) {
        if (p_ >= t_.size()) return false;
        char c = t_[p_];
        if (c == 'i') return integer(out);
        if (is_digit(c)) {
            std::string_view bytes;
            if (!string(bytes)) return false;
            // The bytes are copied into an owned string only when a tree is being built.
            if (out) *out = std::make_unique<CAtomString>(std::string(bytes));
            return true;
        }
        if (c == 'l') return list(depth, out);
        if (c == 'd') return dicti(depth, out, nullptr);
        return false;
    }

    // Looks for `key` in the dictionary at the position while checking it
    // whole; `found` gets the raw bytes of its (last) value.
    bool find_raw(std::string_view key, std::optional<std::string_view>& found) {
        // Only a dictionary can be searched; it is parsed with no output, so nothing is allocated.
        if (p_ >= t_.size() || t_[p_] != 'd') return false;
        probe pr{key, {}};
        if (!dicti(0, nullptr, &pr)) return false;
        found = pr.found;
        return true;
    }

private:
    struct probe {
        std::string_view key;
        std::optional<std::string_view> found;
    };

    // "i" [sign] digits "e". An empty body reads as 0; a sign without digits,
    // any other byte, a missing "e" or a value outside int64 is refused.
    bool integer(std::unique_ptr<CAtom>* out) {
        ++p_;
        bool neg = false;
        bool sign = false;
        if (p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+')) {
            neg = t_[p_] == '-';
            sign = true;
            ++p_;
        }
        // The negative limit is 2^63, so INT64_MIN itself is accepted.
        const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
        uint64_t mag = 0;
        size_t digits = 0;
        while (p_ < t_.size() && is_digit(t_[p_])) {
            unsigned d = static_cast<unsigned>(t_[p_] - '0');
            // Tests mag*10+d <= limit without overflowing. For a positive value with mag
            // 922337203685477580, a digit of 8 gives (limit-8)/10 = 922337203685477579, so it is
            // refused; a digit of 7 is accepted, giving INT64_MAX.
            if (mag > (limit - d) / 10) return false;
            mag = mag * 10 + d;
            ++digits;
            ++p_;
        }
        // "i-e" is refused while "ie" reads as 0; "i-0e" also reads as 0.
        if (sign && digits == 0) return false;
        if (p_ >= t_.size() || t_[p_] != 'e') return false;
        ++p_;
        if (out) {
            // The unsigned negation converts modularly, so a magnitude of 2^63 becomes INT64_MIN.
            int64_t v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
            *out = std::make_unique<CAtomLong>(v);
        }
        return true;
    }

    // digits ":" bytes. The declared length must fit in the bytes that are
    // left, so a length field never drives an allocation beyond the input.
    bool string(std::string_view& bytes) {
        size_t len = 0;
        while (p_ < t_.size() && is_digit(t_[p_])) {
            // Checked on every digit, so absurd lengths fail before they
            // can overflow.
            size_t left = t_.size() - p_;
            // Refuses before the multiplication could pass the bytes left.
            if (len > left / 10) return false;
            len = len * 10 + static_cast<size_t>(t_[p_] - '0');
            if (len > left) return false;
            ++p_;
        }
        if (p_ >= t_.size() || t_[p_] != ':') return false;
        ++p_;
        // "5:ab" fails here: only two bytes follow the colon.
        if (len > t_.size() - p_) return false;
        bytes = t_.substr(p_, len);
        p_ += len;
        return true;
    }

    bool list(int depth, std::unique_ptr<CAtom>* out) {
        // Each nested container adds one to depth, starting at 0 for the top value, so
        // kBencodeMaxDepth levels are the most accepted.
        if (depth >= kBencodeMaxDepth) return false;
        ++p_;
        std::unique_ptr<CAtomList> l;
        if (out) l = std::make_unique<CAtomList>();
        for (;;) {
            if (p_ >= t_.size()) return false;  // ends before its "e"
            if (t_[p_] == 'e') break;
            std::unique_ptr<CAtom> elem;
            // With no output, the elements are checked and skipped without being built.
            if (!value(depth + 1, out ? &elem : nullptr)) return false;
            if (l) l->Append(std::move(elem));
        }
        ++p_;
        if (out) *out = std::move(l);
        return true;
    }

    bool dicti(int depth, std::unique_ptr<CAtom>* out, probe* pr) {
        if (depth >= kBencodeMaxDepth) return false;
        ++p_;
        std::unique_ptr<CAtomDicti> d;
        if (out) d = std::make_unique<CAtomDicti>();
        for (;;) {
            if (p_ >= t_.size()) return false;  // ends before its "e"
            if (t_[p_] == 'e') break;
            // An integer or container in key position fails the parse.
            if (!is_digit(t_[p_])) return false;  // keys are byte strings
            std::string_view key;
            if (!string(key)) return false;
            // Marks where the value starts, so the probe slice covers its whole encoding.
            size_t start = p_;
            std::unique_ptr<CAtom> v;
            if (!value(depth + 1, out ? &v : nullptr)) return false;
            // Only this dictionary's own keys are matched, since nested values are parsed with no
            // probe; a repeated key leaves the later slice.
            if (pr && key == pr->key) pr->found = t_.substr(start, p_ - start);
            // A repeated key keeps the later value.
            if (d) d->Put(std::string(key), std::move(v));
        }
        ++p_;
        if (out) *out = std::move(d);
        return true;
    }

    std::string_view t_;
    size_t p_;
};

}  // namespace

template <class T, atom_kind K>
size_t atom_integer<T, K>::GetTextSize() const {
    // Gives the same count as the length of ToText, sign included.
    return signed_digits(m_v);
}

template <class T, atom_kind K>
std::string atom_integer<T, K>::ToText() const {
    return decimal_text(m_v);
}

// Explicit instantiations for the two integer kinds whose members are defined in this file.
template class atom_integer<int64_t, atom_kind::Long>;
template class atom_integer<int32_t, atom_kind::Int>;

// Laid out as "<length>:<bytes>", so "spam" encodes as "4:spam", 6 bytes.
size_t CAtomString::GetEncodedSize() const { return decimal_digits(m_v.size()) + 1 + m_v.size(); }

CAtomList::CAtomList(items_type items) {
    m_v.reserve(items.size());
    // Null items are skipped, not stored.
    for (auto& v : items)
        if (v) m_v.push_back(std::move(v));
}

size_t CAtomList::GetEncodedSize() const {
    // The 2 is for the "l" and "e" around the items.
    size_t n = 2;
    for (const auto& v : m_v) n += v->GetEncodedSize();
    return n;
}

void CAtomList::Clear() { m_v.clear(); }

void CAtomList::Shuffle() {
    // Each index is drawn as std::rand() modulo n.
    Shuffle([](size_t n) { return static_cast<size_t>(std::rand()) % n; });
}

bool CAtomList::Append(std::unique_ptr<CAtom> v) {
    if (!v) return false;
    m_v.push_back(std::move(v));
    return true;
}

size_t CAtomDicti::GetEncodedSize() const {
    size_t n = 2;
    // Each key is sized as a byte string, then its value is added.
    for (const auto& [k, v] : m_v) n += decimal_digits(k.size()) + 1 + k.size() + v->GetEncodedSize();
    return n;
}

void CAtomDicti::Clear() { m_v.clear(); }

CAtom* CAtomDicti::Find(std::string_view key) {
    auto it = m_v.find(key);
    return it == m_v.end() ? nullptr : it->second.get();
}

const CAtom* CAtomDicti::Find(std::string_view key) const {
    auto it = m_v.find(key);
    return it == m_v.end() ? nullptr : it->second.get();
}

namespace {
template <class T>
const T* find_as(const CAtomDicti& d, std::string_view key, atom_kind kind) {
    const CAtom* v = d.Find(key);
    // The kind is checked before the cast, so FindLong gives nullptr for an Int atom even though
    // both are integers.
    return v && v->GetKind() == kind ? static_cast<const T*>(v) : nullptr;
}
}  // namespace

const CAtomString* CAtomDicti::FindString(std::string_view key) const {
    return find_as<CAtomString>(*this, key, atom_kind::String);
}
const CAtomLong* CAtomDicti::FindLong(std::string_view key) const {
    return find_as<CAtomLong>(*this, key, atom_kind::Long);
}
const CAtomList* CAtomDicti::FindList(std::string_view key) const {
    return find_as<CAtomList>(*this, key, atom_kind::List);
}
const CAtomDicti* CAtomDicti::FindDicti(std::string_view key) const {
    return find_as<CAtomDicti>(*this, key, atom_kind::Dicti);
}

bool CAtomDicti::Put(std::string key, std::unique_ptr<CAtom> v) {
    if (!v) return false;
    // A repeated key replaces the earlier value, which is what gives the decoder its last-wins
    // rule.
    m_v.insert_or_assign(std::move(key), std::move(v));
    return true;
}

void bencode_encode_to(const CAtom& v, std::string& out) {
    switch (v.GetKind()) {
        // Int and Long share the "i...e" form, with the digits taken from ToText.
        case atom_kind::Int:
        case atom_kind::Long:
            out += 'i';
            out += v.ToText();
            out += 'e';
            break;
        case atom_kind::String: {
            std::string_view s = static_cast<const CAtomString&>(v).View();
            append_decimal(out, s.size());
            out += ':';
            out.append(s);
            break;
        }
        case atom_kind::List:
            out += 'l';
            for (const auto& e : static_cast<const CAtomList&>(v).Items()) bencode_encode_to(*e, out);
            out += 'e';
            break;
        case atom_kind::Dicti:
            out += 'd';
            for (const auto& [k, e] : static_cast<const CAtomDicti&>(v).Items()) {
                append_decimal(out, k.size());
                out += ':';
                out.append(k);
                bencode_encode_to(*e, out);
            }
            out += 'e';
            break;
    }
}

std::string bencode_encode(const CAtom* v) {
    std::string out;
    if (!v) return out;
    // A null input gives an empty string; otherwise the output is reserved at its exact size
    // first.
    out.reserve(v->GetEncodedSize());
    bencode_encode_to(*v, out);
    return out;
}

std::unique_ptr<CAtom> bencode_decode(std::string_view text, size_t pos) { return bencode_decode(text, pos, nullptr); }

std::unique_ptr<CAtom> bencode_decode(std::string_view text, size_t pos, size_t* consumed) {
    parser p(text, pos);
    std::unique_ptr<CAtom> v;
    if (!p.value(0, &v)) return nullptr;
    // consumed counts from pos; bytes after the value are left alone and are not an error.
    if (consumed) *consumed = p.pos() - pos;
    return v;
}

std::optional<size_t> bencode_skip(std::string_view text, size_t pos) {
    parser p(text, pos);
    // With no output, the value is only checked and measured.
    if (!p.value(0, nullptr)) return std::nullopt;
    return p.pos() - pos;
}

std::optional<std::string_view> bencode_find_raw(std::string_view text, std::string_view key, size_t pos) {
    parser p(text, pos);
    std::optional<std::string_view> found;
    // A malformed text, a non-dictionary and an absent key all give nullopt.
    if (!p.find_raw(key, found)) return std::nullopt;
    return found;
}
