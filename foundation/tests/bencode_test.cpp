#include "foundation/bencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

using namespace std::string_literals;

namespace {

struct accepted_case {
    std::string text;      // input
    std::string encoding;  // canonical encoding of what it decodes to
    size_t consumed;       // bytes the value takes in the input
};

// Decoding, re-encoding, the consumed count and the skip-only pass must agree.
void expect_accepted(const accepted_case& c) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    size_t consumed = 12345;
    auto v = bencode_decode(c.text, 0, &consumed);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bencode_encode(v.get()), c.encoding);
    EXPECT_EQ(v->GetEncodedSize(), c.encoding.size());
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(bencode_skip(c.text), std::optional<size_t>(c.consumed));
}

TEST(BencodeDecode, CanonicalTextRoundTripsToItself) {
    const std::string cases[] = {
        "d3:cow3:moo4:spaml1:a1:bee",
        "i0e",
        "i5e",
        "i-42e",
        "i9223372036854775807e",
        "i-9223372036854775808e",
        "0:",
        "4:spam",
        "5:a\0b\0c"s,
        "le",
        "de",
        "llelee",
        "d1:ad1:bl1:ci1eeee",
        "d0:i1e1:ai2ee",  // the empty key sorts first
    };
    for (const auto& t : cases) expect_accepted({t, t, t.size()});
}

// Lenient forms that are harmless: they decode to the value they plainly
// mean, and the position moves past exactly the bytes read, so what follows
// them inside a container stays aligned.
TEST(BencodeDecode, NonCanonicalInputDecodesToItsCanonicalValue) {
    const accepted_case cases[] = {
        {"ie", "i0e", 2},
        {"i05e", "i5e", 4},
        {"i-0e", "i0e", 4},
        {"i+7e", "i7e", 4},
        {"i-000042e", "i-42e", 9},
        {"03:abc", "3:abc", 6},
        {"li05e03:abci-1ee", "li5e3:abci-1ee", 16},
        {"d1:bli05ee1:a03:xyze", "d1:a3:xyz1:bli5eee", 20},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee", 14},  // keys come out sorted
        {"d1:ai1e1:ai2ee", "d1:ai2ee", 14},        // a repeated key keeps the later value
        {"i1eXYZ", "i1e", 3},                      // text after the value is ignored
        {"4:spami3e", "4:spam", 6},
    };
    for (const auto& c : cases) expect_accepted(c);
}

TEST(BencodeDecode, MalformedTruncatedOrOverflowingTextGivesNull) {
    const std::string cases[] = {
        "",
        "x",
        "e",
        "-1:a",
        // integers
        "i",
        "i12",  // no "e"
        "i-e",
        "i+e",
        "iabce",
        "i1x2e",
        "i 5e",
        "i9223372036854775808e",
        "i-9223372036854775809e",
        "i99999999999999999999999999e",
        // strings
        "5:abc",  // declared length runs past the end
        "3",
        "3abc",  // no colon
        "3xabc",
        "3:",
        "4294967296:abc",
        "18446744073709551616:abc",
        "99999999999999999999999999999999999999:abc",
        // containers that end before their "e", or hold a bad element
        "l",
        "li1ei2e",
        "li1e5:abce",
        "lxe",
        "d",
        "d1:a",
        "d1:ai1e",
        "d1:ae",
        "di1ei2ee",  // integer key
        "d:i1ee",    // key without a length
        "dli1eei2ee",
        "d3:key",
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::PrintToString(t));
        size_t consumed = 777;
        EXPECT_EQ(bencode_decode(t, 0, &consumed), nullptr);
        EXPECT_EQ(consumed, 777u) << "consumed must stay untouched on failure";
        EXPECT_EQ(bencode_skip(t), std::nullopt);
    }
}

TEST(BencodeDecode, StartsAtTheGivenPositionAndCountsFromThere) {
    const std::string text = "xxli1e3:abcei9e";
    size_t consumed = 0;
    auto v = bencode_decode(text, 2, &consumed);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bencode_encode(*v), "li1e3:abce");
    EXPECT_EQ(consumed, 10u);

    auto next = bencode_decode(text, 2 + consumed);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(bencode_encode(*next), "i9e");

    EXPECT_EQ(bencode_decode(text, text.size()), nullptr);
    EXPECT_EQ(bencode_decode(text, text.size() + 5), nullptr);
}

// `levels` containers nested in each other: `wrap` opens each outer one
// ("l", or "d1:k" for a dictionary holding the next under key "k") and
// `innermost` is the complete innermost container.
std::string nested(const std::string& wrap, const std::string& innermost, int levels) {
    std::string s;
    for (int i = 1; i < levels; ++i) s += wrap;
    s += innermost;
    s.append(static_cast<size_t>(levels - 1), 'e');
    return s;
}

TEST(BencodeDecode, NestingIsBoundedWithoutExhaustingTheStack) {
    const std::pair<std::string, std::string> shapes[] = {{"l", "le"}, {"d1:k", "de"}, {"l", "li1ee"}};
    for (const auto& [wrap, innermost] : shapes) {
        SCOPED_TRACE(wrap + innermost);
        const std::string at_limit = nested(wrap, innermost, kBencodeMaxDepth);
        auto v = bencode_decode(at_limit);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(bencode_encode(*v), at_limit);

        const std::string too_deep = nested(wrap, innermost, kBencodeMaxDepth + 1);
        EXPECT_EQ(bencode_decode(too_deep), nullptr);
        EXPECT_EQ(bencode_skip(too_deep), std::nullopt);
    }
    // Far deeper than any stack would take by plain recursion.
    EXPECT_EQ(bencode_decode(std::string(1'000'000, 'l')), nullptr);
    EXPECT_EQ(bencode_decode(nested("l", "le", 200'000)), nullptr);
}

TEST(BencodeDecode, ProducesLongsAndBinarySafeStrings) {
    auto v = bencode_decode("l5:a\0b\0ci-3ee"s);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->IsList());
    const auto& l = static_cast<const CAtomList&>(*v);
    ASSERT_EQ(l.Size(), 2u);
    ASSERT_TRUE(l.At(0)->IsString());
    EXPECT_EQ(static_cast<const CAtomString*>(l.At(0))->GetValue(), "a\0b\0c"s);
    ASSERT_TRUE(l.At(1)->IsLong());
    EXPECT_EQ(static_cast<const CAtomLong*>(l.At(1))->GetValue(), -3);
    EXPECT_EQ(l.At(2), nullptr);
}

// A torrent-like document whose "info" is not canonically encoded: the raw
// span differs from the re-encoded value, and a reader hashing the info
// dictionary as received needs the raw bytes.
TEST(BencodeFindRaw, GivesTheExactBytesOfADictionaryValue) {
    const std::string info = "d6:lengthi05e4:name3:x.y12:piece lengthi16384e6:pieces0:e";
    const std::string doc = "d8:announce9:http://a/4:info" + info + "7:comment2:hie";

    auto raw = bencode_find_raw(doc, "info");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, info);
    EXPECT_EQ(raw->data(), doc.data() + doc.find(info)) << "a view into the text, not a copy";

    auto decoded = bencode_decode(doc);
    ASSERT_NE(decoded, nullptr);
    ASSERT_TRUE(decoded->IsDicti());
    const CAtomDicti* d = static_cast<const CAtomDicti&>(*decoded).FindDicti("info");
    ASSERT_NE(d, nullptr);
    EXPECT_NE(bencode_encode(*d), info);  // "i05e" re-encodes as "i5e"
    EXPECT_EQ(*bencode_find_raw(doc, "comment"), "2:hi");
}

TEST(BencodeFindRaw, AnswersNothingUnlessTheKeyIsInAWellFormedDictionary) {
    struct row {
        std::string text;
        std::optional<std::string> raw;
    };
    const row rows[] = {
        {"d4:infoi1ee", "i1e"},
        {"d4:infoi1e4:infoli2eee", "li2ee"},  // the later value wins, as in decoding
        {"d1:ad4:infoi1eee", std::nullopt},   // only top-level keys count
        {"d1:ai1ee", std::nullopt},
        {"de", std::nullopt},
        {"l4:infoi1ee", std::nullopt},  // not a dictionary
        {"4:info", std::nullopt},
        {"d4:infoi1e", std::nullopt},                                                     // truncated
        {"d4:infoi1e1:a5:xe", std::nullopt},                                              // malformed after the key
        {"d4:infoi1e1:z" + nested("l", "le", kBencodeMaxDepth + 1) + "e", std::nullopt},  // too deep
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.text));
        auto raw = bencode_find_raw(r.text, "info");
        ASSERT_EQ(raw.has_value(), r.raw.has_value());
        if (raw) {
            EXPECT_EQ(std::string(*raw), *r.raw);
        }
    }
    EXPECT_EQ(*bencode_find_raw("xxd4:infoi7ee", "info", 2), "i7e");
}

TEST(BencodeEncode, WritesEveryKindAndSortsKeysByBytes) {
    CAtomDicti d;
    d.Put("b", std::make_unique<CAtomInt>(-7));
    d.Put("ab", std::make_unique<CAtomLong>(std::numeric_limits<int64_t>::min()));
    d.Put("a", std::make_unique<CAtomString>("\0x\0"s));
    d.Put("\x80", std::make_unique<CAtomList>());
    d.Put("\x7f", std::make_unique<CAtomDicti>());
    d.Put("", std::make_unique<CAtomInt>(std::numeric_limits<int32_t>::max()));

    const std::string expected =
        "d0:i2147483647e1:a3:\0x\0"s + "2:abi-9223372036854775808e1:bi-7e1:\x7f" + "de1:\x80" + "lee";
    EXPECT_EQ(bencode_encode(d), expected);
    EXPECT_EQ(d.GetEncodedSize(), expected.size());
    EXPECT_EQ(bencode_encode(nullptr), "");

    // Decoding gives the same tree back, with the 32-bit value as a long.
    auto back = bencode_decode(expected);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bencode_encode(*back), expected);
    EXPECT_TRUE(static_cast<const CAtomDicti&>(*back).Find("b")->IsLong());
}

TEST(BencodeAtoms, TextAndSizesAgreeForEveryScalar) {
    const std::vector<std::pair<std::unique_ptr<CAtom>, std::string>> rows = [] {
        std::vector<std::pair<std::unique_ptr<CAtom>, std::string>> r;
        r.emplace_back(std::make_unique<CAtomLong>(0), "0");
        r.emplace_back(std::make_unique<CAtomLong>(-1), "-1");
        r.emplace_back(std::make_unique<CAtomLong>(1000000), "1000000");
        r.emplace_back(std::make_unique<CAtomLong>(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
        r.emplace_back(std::make_unique<CAtomInt>(std::numeric_limits<int32_t>::min()), "-2147483648");
        r.emplace_back(std::make_unique<CAtomString>(""), "");
        r.emplace_back(std::make_unique<CAtomString>(std::string(10, 'z')), std::string(10, 'z'));
        r.emplace_back(std::make_unique<CAtomString>("a\0b", 3), "a\0b"s);
        r.emplace_back(std::make_unique<CAtomList>(), "");
        r.emplace_back(std::make_unique<CAtomDicti>(), "");
        return r;
    }();
    for (const auto& [atom, text] : rows) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(atom->ToText(), text);
        EXPECT_EQ(atom->GetTextSize(), text.size());
        EXPECT_EQ(atom->GetEncodedSize(), bencode_encode(*atom).size());
    }
}

TEST(BencodeAtoms, DictionaryOwnsReplacesAndLooksUpByKind) {
    CAtomDicti d;
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_FALSE(d.Put("k", nullptr));
    EXPECT_TRUE(d.IsEmpty());

    EXPECT_TRUE(d.Put("k", std::make_unique<CAtomString>("old")));
    EXPECT_TRUE(d.Put("k", std::make_unique<CAtomLong>(4)));  // the old value is freed
    EXPECT_EQ(d.Size(), 1u);
    EXPECT_EQ(d.FindString("k"), nullptr);
    ASSERT_NE(d.FindLong("k"), nullptr);
    EXPECT_EQ(d.FindLong("k")->GetValue(), 4);
    EXPECT_EQ(d.Find("missing"), nullptr);
    EXPECT_EQ(d.FindList("k"), nullptr);
    EXPECT_EQ(d.FindDicti("k"), nullptr);

    // Keys are byte strings: an embedded NUL is part of the key.
    d.Put("a\0b"s, std::make_unique<CAtomList>());
    EXPECT_NE(d.FindList("a\0b"s), nullptr);
    EXPECT_EQ(d.Find("a"), nullptr);

    d.Clear();
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(bencode_encode(d), "de");
}

TEST(BencodeAtoms, ListTakesElementsOverAndShufflesThemAsAPermutation) {
    CAtomList::items_type items;
    for (int i = 0; i < 6; ++i) items.push_back(std::make_unique<CAtomLong>(i));
    items.push_back(nullptr);
    CAtomList l(std::move(items));
    EXPECT_EQ(l.Size(), 6u);  // the null entry is dropped
    EXPECT_FALSE(l.Append(nullptr));
    EXPECT_EQ(bencode_encode(l), "li0ei1ei2ei3ei4ei5ee");

    // Always picking the first slot rotates each element to the front in turn.
    l.Shuffle([](size_t) { return size_t{0}; });
    EXPECT_EQ(bencode_encode(l), "li1ei2ei3ei4ei5ei0ee");

    std::srand(7);
    l.Shuffle();
    std::vector<int64_t> seen;
    for (const auto& e : l.Items()) seen.push_back(static_cast<const CAtomLong&>(*e).GetValue());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));

    l.Clear();
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(l.GetEncodedSize(), 2u);
}

}  // namespace
