#pragma once
// Bencode value tree with its encoder and decoder. Torrents, tracker and gate
// replies, the resource list, the advertising description and the statistics
// reports are all read into and written from these classes.
//
// Every value lives on the heap and is owned through std::unique_ptr; a list
// or dictionary owns its elements. A list element or dictionary value is
// never null: Append and Put refuse a null value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class atom_kind { Long, Int, String, List, Dicti };

class CAtom {
public:
    CAtom() = default;
    virtual ~CAtom() = default;
    CAtom(const CAtom&) = delete;
    CAtom& operator=(const CAtom&) = delete;

    virtual atom_kind GetKind() const = 0;
    bool IsLong() const { return GetKind() == atom_kind::Long; }
    bool IsInt() const { return GetKind() == atom_kind::Int; }
    bool IsString() const { return GetKind() == atom_kind::String; }
    bool IsList() const { return GetKind() == atom_kind::List; }
    bool IsDicti() const { return GetKind() == atom_kind::Dicti; }

    // Length in bytes of the value's bencoded text (walks the whole subtree).
    virtual size_t GetEncodedSize() const = 0;
    // Length of ToText().
    virtual size_t GetTextSize() const = 0;
    // The value as byte text: decimal for integers, the bytes for strings,
    // empty for lists and dictionaries.
    virtual std::string ToText() const = 0;
};

// The two integer kinds share everything but their width.
template <class T, atom_kind K>
class atom_integer : public CAtom {
public:
    explicit atom_integer(T v = 0) : m_v(v) {}
    atom_kind GetKind() const override { return K; }
    size_t GetEncodedSize() const override { return GetTextSize() + 2; }
    size_t GetTextSize() const override;
    std::string ToText() const override;
    T GetValue() const { return m_v; }
    void SetValue(T v) { m_v = v; }

private:
    T m_v;
};

extern template class atom_integer<int64_t, atom_kind::Long>;
extern template class atom_integer<int32_t, atom_kind::Int>;

class CAtomLong final : public atom_integer<int64_t, atom_kind::Long> {
public:
    using atom_integer::atom_integer;
};

// A 32-bit integer; the encoder writes it, the decoder never makes one.
class CAtomInt final : public atom_integer<int32_t, atom_kind::Int> {
public:
    using atom_integer::atom_integer;
};

// A byte string: any bytes, NUL included.
class CAtomString final : public CAtom {
public:
    CAtomString() = default;
    explicit CAtomString(std::string bytes) : m_v(std::move(bytes)) {}
    CAtomString(const void* data, size_t len) : m_v(static_cast<const char*>(data), len) {}
    atom_kind GetKind() const override { return atom_kind::String; }
    size_t GetEncodedSize() const override;
    size_t GetTextSize() const override { return m_v.size(); }
    std::string ToText() const override { return m_v; }
    std::string GetValue() const { return m_v; }
    // The bytes without a copy; valid while the value lives unchanged.
    std::string_view View() const { return m_v; }

private:
    std::string m_v;
};

class CAtomList final : public CAtom {
public:
    using items_type = std::vector<std::unique_ptr<CAtom>>;

    CAtomList() = default;
    // Takes the elements over; null entries are dropped.
    explicit CAtomList(items_type items);
    ~CAtomList() override { Clear(); }

    atom_kind GetKind() const override { return atom_kind::List; }
    size_t GetEncodedSize() const override;
    size_t GetTextSize() const override { return 0; }
    std::string ToText() const override { return {}; }

    bool IsEmpty() const { return m_v.empty(); }
    void Clear();
    // Random order drawn from the C library's generator (srand/rand).
    void Shuffle();
    // Random order drawn from `pick(n)`, which must answer in [0, n).
    template <class Pick>
    void Shuffle(Pick&& pick) {
        for (size_t i = m_v.size(); i > 1; --i) std::swap(m_v[i - 1], m_v[static_cast<size_t>(pick(i)) % i]);
    }

    // False (and nothing stored) for a null value.
    bool Append(std::unique_ptr<CAtom> v);
    size_t Size() const { return m_v.size(); }
    CAtom* At(size_t i) { return i < m_v.size() ? m_v[i].get() : nullptr; }
    const CAtom* At(size_t i) const { return i < m_v.size() ? m_v[i].get() : nullptr; }
    const items_type& Items() const { return m_v; }

private:
    items_type m_v;
};

class CAtomDicti final : public CAtom {
public:
    // std::string compares as unsigned bytes, a shorter prefix first: the
    // order bencode requires for keys.
    using map_type = std::map<std::string, std::unique_ptr<CAtom>, std::less<>>;

    CAtomDicti() = default;
    ~CAtomDicti() override { Clear(); }

    atom_kind GetKind() const override { return atom_kind::Dicti; }
    size_t GetEncodedSize() const override;
    size_t GetTextSize() const override { return 0; }
    std::string ToText() const override { return {}; }

    bool IsEmpty() const { return m_v.empty(); }
    void Clear();

    // The value under `key`, or null; the dictionary keeps ownership.
    CAtom* Find(std::string_view key);
    const CAtom* Find(std::string_view key) const;
    // Typed look-ups: null when the key is missing or holds another kind.
    const CAtomString* FindString(std::string_view key) const;
    const CAtomLong* FindLong(std::string_view key) const;
    const CAtomList* FindList(std::string_view key) const;
    const CAtomDicti* FindDicti(std::string_view key) const;

    // Stores the pair; an existing value under the key is replaced (and
    // freed). False (and nothing stored) for a null value.
    bool Put(std::string key, std::unique_ptr<CAtom> v);
    size_t Size() const { return m_v.size(); }
    const map_type& Items() const { return m_v; }

private:
    map_type m_v;
};

// Deepest nesting of lists and dictionaries the decoder accepts; replies
// from the network must not be able to exhaust the stack.
inline constexpr int kBencodeMaxDepth = 512;

// The bencoded text of a value; empty for null.
std::string bencode_encode(const CAtom* v);
inline std::string bencode_encode(const CAtom& v) { return bencode_encode(&v); }
// Appends the bencoded text of `v` to `out`.
void bencode_encode_to(const CAtom& v, std::string& out);

// Decodes one value starting at `pos`; text after it is ignored. Null for
// malformed, truncated or too deeply nested text.
std::unique_ptr<CAtom> bencode_decode(std::string_view text, size_t pos = 0);
// The same, and on success `*consumed` (when not null) gets the number of
// bytes the value took, counted from `pos`.
std::unique_ptr<CAtom> bencode_decode(std::string_view text, size_t pos, size_t* consumed);

// Checks that a well-formed value starts at `pos` without building it;
// answers the number of bytes it takes.
std::optional<size_t> bencode_skip(std::string_view text, size_t pos = 0);

// For a dictionary starting at `pos`, the exact bytes of the value stored
// under `key` as they appear in `text` (the later one when the key repeats).
// Empty when the text is not a well-formed dictionary or lacks the key.
// Lets a reader hash a value exactly as it was received (a torrent's "info").
std::optional<std::string_view> bencode_find_raw(std::string_view text, std::string_view key, size_t pos = 0);
