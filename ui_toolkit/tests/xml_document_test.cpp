/*
 * Tests CXmlDocument, which keeps a document's text together with a table of numbered element
 * records, record 0 standing for the document itself. Parsing tests check the first error message
 * and how malformed input is recorded. Navigation moves a cursor with FindNext, Enter, Parent and
 * Rewind, and reads attributes of the current element. Edits (AppendElement, SetAttribute,
 * RemoveCurrent) rewrite the text in place, and expect_consistent reparses the edited text and
 * compares both record tables, so every edit must index the text exactly as a fresh parse does.
 * The last tests cover escaping, UTF-8 conversion and file reading and writing with their status
 * texts.
 */
#include "ui_toolkit/xml_document.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/sandbox.h"

namespace {

// The records of a document, in table order, for comparing an edited
// document with a fresh parse of its text.
struct shape {
    // The parent is given by its start offset, not its record number, because released records are
    // reused, so an edited document and a fresh parse may number the same element differently.
    std::wstring name;
    int32_t start, length, start_tag, end_tag, parent_start;
    // The defaulted comparison covers every field, so EXPECT_EQ on two vectors of shapes compares
    // names and all offsets.
    bool operator==(const shape&) const = default;
};

// Pre-order depth-first walk with an explicit stack: the stack's back is always the next element
// in text order, e.g. for <r><a><x/></a><b/></r> the order is r, a, x, b.
std::vector<shape> shapes(const CXmlDocument& doc) {
    // Walk in document order from record 0.
    std::vector<shape> out;
    std::vector<int32_t> todo;
    // Record 0 is the document and is never anyone's child, so 0 ends every sibling chain.
    for (int32_t c = doc.Element(0).first_child; c != 0; c = doc.Element(c).next) todo.push_back(c);
    // Reversed so the first top-level element sits at the back and is popped first.
    std::reverse(todo.begin(), todo.end());
    while (!todo.empty()) {
        int32_t i = todo.back();
        todo.pop_back();
        const xml_element& e = doc.Element(i);
        out.push_back({doc.ElementName(i), e.start, e.length, e.start_tag_length, e.end_tag_length,
                       e.parent == 0 ? -1 : doc.Element(e.parent).start});
        std::vector<int32_t> kids;
        for (int32_t c = e.first_child; c != 0; c = doc.Element(c).next) kids.push_back(c);
        // Children are pushed last-first so the first child is popped next, before the element's
        // later siblings.
        todo.insert(todo.end(), kids.rbegin(), kids.rend());
    }
    return out;
}

// An edited document must index its text exactly as parsing that text does.
void expect_consistent(const CXmlDocument& doc) {
    CXmlDocument fresh;
    fresh.LoadText(doc.Text());
    EXPECT_EQ(shapes(doc), shapes(fresh)) << "text: " << std::string(doc.Text().begin(), doc.Text().end());
    // The document record spans the whole text, so its length must follow every edit.
    EXPECT_EQ(doc.Element(0).length, static_cast<int32_t>(doc.Text().size()));
}

// Widens each char to one wchar_t; the rows passed through it are ASCII.
std::wstring w(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

TEST(XmlDocumentParse, FirstErrorMessages) {
    struct row {
        const char* text;
        bool well_formed;
        const char* error;
    };
    // Each row gives the expected LoadText result and the first error only; offsets count
    // characters from the start of the text, e.g. in <a><b></a> the end tag starts at 6 and b's
    // start tag at 3.
    const row rows[] = {
        {"<a/>", true, ""},
        {"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<!DOCTYPE a [<!ENTITY x \"y>\">]>\r\n<!-- <c> -->\r\n"
         "<a x=\"1>\" y='/>'><b/><b />\r\n<![CDATA[<c>]]><c y='>'/><d></d ></a>\r\n",
         true, ""},
        {"text <a><!ELEMENT b ANY></a> tail", true, ""},
        {"", false, "Empty document"},
        {"no tags at all", false, "No root element"},
        {"<?xml version=\"1.0\"?><!-- only -->", false, "No root element"},
        {"<a/><b/>", false, "Root element has sibling"},
        {"<a><b></a>", false, "End tag 'a' at offset 6 does not match start tag 'b' at offset 3"},
        {"<a><b><c></a></x>", false, "End tag 'a' at offset 9 does not match start tag 'c' at offset 6"},
        {"<a></b></a>", false, "No start tag for end tag 'b' at offset 3"},
        {"<a>", false, "Element 'a' at offset 0 not ended"},
        {"<a><b>", false, "Element 'b' at offset 3 not ended"},
        {"<a b=1/>", false, "Element 'a' at offset 0 not ended"},  // "/>" only after a name, blank or quote
        {"<A></a>", false, "No start tag for end tag 'a' at offset 3"},
        {"<a><!x></a>", false, "Incorrect ! tag at offset 3"},
        {"<a><!-x></a>", false, "Incorrect comment tag at offset 3"},
        {"<a><![x]></a>", false, "Incorrect tag at offset 3"},
        {"<a>< b/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a><1/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a><!-- c", false, "Comment at offset 3 unterminated"},
        {"<a><![CDATA[x", false, "CDATA Section at offset 3 unterminated"},
        {"<?xml version", false, "Processing instruction at offset 0 unterminated"},
        {"<!DOCTYPE a [<!ENTITY x 'y'>", false, "Doctype at offset 0 unterminated"},
        {"<a x='1>", false, "Element tag at offset 0 unterminated"},
        {"<a></a", false, "Element end tag at offset 3 unterminated"},
        {"<a><!ELEMENT a", false, "tag at offset 3 unterminated"},
        {"<a>text<", false, "tag at offset 7 unterminated"},
    };
    // A fresh document per row, so no error text carries over from the previous row.
    for (const row& r : rows) {
        CXmlDocument doc;
        EXPECT_EQ(doc.LoadText(w(r.text)), r.well_formed) << r.text;
        EXPECT_EQ(doc.ErrorText(), w(r.error)) << r.text;
    }
}

TEST(XmlDocumentParse, CaseFlagAndNotEndedStructure) {
    CXmlDocument doc;
    // Set before LoadText, so end tags and later FindNext calls match names whatever their case.
    doc.SetFlags(CXmlDocument::kIgnoreCase);
    EXPECT_TRUE(doc.LoadText(L"<A><B/></a>"));
    EXPECT_TRUE(doc.FindNext(L"a"));

    // b has no end tag: it keeps only its start tag, and its child c
    // follows it as a sibling inside a.
    CXmlDocument broken;
    // LoadText reports the missing end tag but still builds records that can be walked.
    EXPECT_FALSE(broken.LoadText(L"<a><b><c/></a>"));
    ASSERT_TRUE(broken.FindNext(L"a"));
    ASSERT_TRUE(broken.Enter());
    ASSERT_TRUE(broken.FindNext());
    EXPECT_EQ(broken.CurrentName(), L"b");
    const xml_element& b = broken.Element(broken.Current());
    EXPECT_TRUE(b.flags & xml_element::kNotEnded);
    // Length 3 is just "<b>": with no end tag the record holds only its start tag.
    EXPECT_EQ(b.length, 3);
    EXPECT_EQ(b.first_child, 0);
    ASSERT_TRUE(broken.FindNext());
    EXPECT_EQ(broken.CurrentName(), L"c");
    EXPECT_FALSE(broken.FindNext());
    const xml_element& a = broken.Element(broken.Parent());
    // a spans all 14 characters of the text, and its end tag "</a>" is 4 long.
    EXPECT_EQ(a.length, 14);
    EXPECT_EQ(a.end_tag_length, 4);
}

TEST(XmlDocumentParse, LargeShapesStayExact) {
    // More elements than one table chunk holds.
    std::wstring many = L"<r>";
    // 70000 children of r, more than one table chunk holds.
    for (int i = 0; i < 70000; ++i) many += L"<e/>";
    many += L"</r>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.LoadText(many));
    ASSERT_TRUE(doc.FindNext(L"r"));
    ASSERT_TRUE(doc.Enter());
    int count = 0;
    int32_t last = 0;
    while (doc.FindNext(L"e")) {
        ++count;
        last = doc.Current();
    }
    EXPECT_EQ(count, 70000);
    // The last e starts after "<r>" (3 characters) and 69999 earlier "<e/>" tags of 4 characters
    // each.
    EXPECT_EQ(doc.Element(last).start, 3 + 69999 * 4);

    // Names longer than any small bit field, and nesting deeper than 16 bits.
    std::wstring name(3000, L'n');
    ASSERT_TRUE(doc.LoadText(L"<" + name + L"></" + name + L">"));
    // The end tag is the 3000-character name plus "</" and ">", 3003 characters.
    EXPECT_EQ(doc.Element(doc.Element(0).first_child).end_tag_length, 3003);
    std::wstring deep;
    for (int i = 0; i < 200000; ++i) deep += L"<d>";
    EXPECT_FALSE(doc.LoadText(deep));
    // The deepest unclosed d is the 200000th, at offset 3 × 199999 = 599997, and it is the one the
    // error names.
    EXPECT_EQ(doc.ErrorText(), L"Element 'd' at offset 599997 not ended");
    std::wstring nested;
    for (int i = 0; i < 70000; ++i) nested += L"<d>";
    for (int i = 0; i < 70000; ++i) nested += L"</d>";
    // 70000 levels, more than a 16-bit depth could count.
    EXPECT_TRUE(doc.LoadText(nested));
    ASSERT_TRUE(doc.FindNext());
    // Removing the one top-level element takes all the text with it, since nothing surrounds it.
    EXPECT_TRUE(doc.RemoveCurrent());
    EXPECT_EQ(doc.Text(), L"");
}

TEST(XmlDocumentNavigate, FindNextNamesAndAttributes) {
    CXmlDocument doc;
    // The second item has both an unquoted value and references that are not decoded.
    ASSERT_TRUE(
        doc.LoadText(L"<root><item name=\"1000\" text='a &lt;&amp;&gt;&apos;&quot; b'/><itemx/><item name=1001 "
                     L"text=\"&#65;&#x42;&#0;&#99999999;&#xD800;&bogus;&\"/></root>"));
    EXPECT_FALSE(doc.Enter());  // nothing current yet
    ASSERT_TRUE(doc.FindNext(L"root"));
    ASSERT_TRUE(doc.Enter());
    // A name ends at any of " =/[]", so "item/x" looks for item.
    ASSERT_TRUE(doc.FindNext(L"item/x"));  // the name may go on with " =/[]"
    EXPECT_EQ(doc.GetAttribute(L"name"), L"1000");
    // The five predefined entities are replaced inside a quoted value.
    EXPECT_EQ(doc.GetAttribute(L"text"), L"a <&>'\" b");
    EXPECT_EQ(doc.GetAttribute(L"missing"), L"");
    ASSERT_TRUE(doc.FindNext(L"item"));  // not "itemx"
    EXPECT_EQ(doc.GetAttribute(L"name"), L"1001");
    // Only &#65; and &#x42; are decoded; zero, out-of-range and surrogate numbers, the unknown
    // entity and the lone '&' stay as written.
    EXPECT_EQ(doc.GetAttribute(L"text"), L"AB&#0;&#99999999;&#xD800;&bogus;&");
    EXPECT_FALSE(doc.FindNext(L"item"));
    // FindNext searches only siblings after the current one, so itemx, which lies behind, is not
    // found.
    EXPECT_FALSE(doc.FindNext(L"itemx"));  // only siblings after the current one
    // Rewind leaves no element current, so GetAttribute answers empty and FindNext starts again at
    // the first top-level element.
    doc.Rewind();
    EXPECT_EQ(doc.GetAttribute(L"name"), L"");
    EXPECT_TRUE(doc.FindNext(L"root"));

    CXmlDocument empty;
    EXPECT_FALSE(empty.FindNext());
}

TEST(XmlDocumentEdit, AppendLayout) {
    struct row {
        const wchar_t* text;
        const wchar_t* enter;  // element to enter, or null for the document
        const wchar_t* after;  // child to make current first, or null
        const wchar_t* add;
        const wchar_t* content;
        const wchar_t* expected;
    };
    // The new element goes on a line of its own with CRLF; an empty tag such as <hotkey/> is
    // opened into start and end tags; a line break already before the end tag is reused; after
    // text no break goes before the element; with a current child the element goes right after it.
    const row rows[] = {
        {L"<hotkey/>", L"hotkey", nullptr, L"node", nullptr, L"<hotkey>\r\n<node/>\r\n</hotkey>"},
        {L"<p a='1' />", L"p", nullptr, L"x", nullptr, L"<p a='1' >\r\n<x/>\r\n</p>"},
        {L"<p></p>", L"p", nullptr, L"x", nullptr, L"<p>\r\n<x/>\r\n</p>"},
        {L"<p>\r\n</p>", L"p", nullptr, L"x", nullptr, L"<p>\r\n<x/>\r\n</p>"},
        {L"<p>\r\n<a/>\r\n</p>", L"p", nullptr, L"x", nullptr, L"<p>\r\n<a/>\r\n<x/>\r\n</p>"},
        {L"<p>\r\n<a/>\r\n<b/>\r\n</p>", L"p", L"a", L"x", nullptr, L"<p>\r\n<a/>\r\n<x/>\r\n<b/>\r\n</p>"},
        {L"<p>text</p>", L"p", nullptr, L"x", nullptr, L"<p>text<x/>\r\n</p>"},
        {L"<p/>", L"p", nullptr, L"t", L"a<&>\"b", L"<p>\r\n<t>a&lt;&amp;&gt;\"b</t>\r\n</p>"},
        {L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n", nullptr, nullptr, L"play", nullptr,
         L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<play/>\r\n"},
    };
    for (const row& r : rows) {
        CXmlDocument doc;
        doc.LoadText(r.text);
        if (r.enter != nullptr) {
            ASSERT_TRUE(doc.FindNext(r.enter));
            ASSERT_TRUE(doc.Enter());
        }
        if (r.after != nullptr) {
            ASSERT_TRUE(doc.FindNext(r.after));
        }
        std::wstring content = r.content ? r.content : L"";
        // With no content the element is written as an empty tag; with content it gets a start
        // tag, the escaped text and an end tag.
        ASSERT_TRUE(doc.AppendElement(r.add, r.content ? &content : nullptr)) << r.text;
        EXPECT_EQ(doc.Text(), r.expected);
        // The appended element becomes the current one, which the next test relies on.
        EXPECT_EQ(doc.CurrentName(), r.add);
        expect_consistent(doc);
    }

    CXmlDocument flat;
    // With kNoLineBreaks nothing is inserted around appended elements, and successive appends line
    // up in order.
    flat.SetFlags(CXmlDocument::kNoLineBreaks);
    flat.LoadText(L"<p/>");
    flat.FindNext(L"p");
    flat.Enter();
    ASSERT_TRUE(flat.AppendElement(L"a"));
    ASSERT_TRUE(flat.AppendElement(L"b"));
    EXPECT_EQ(flat.Text(), L"<p><a/><b/></p>");
    expect_consistent(flat);
}

TEST(XmlDocumentEdit, BuildsTheHotKeyLayout) {
    CXmlDocument doc;
    doc.LoadText(L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n");
    ASSERT_TRUE(doc.AppendElement(L"play"));
    // Enter moves into the element just appended, so the next append creates its child.
    ASSERT_TRUE(doc.Enter());
    ASSERT_TRUE(doc.AppendElement(L"hotkey"));
    ASSERT_TRUE(doc.Enter());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(doc.AppendElement(L"node"));
        // SetAttribute acts on the current element, the node just appended, so each node gets its
        // own id and key; values are written in double quotes with quotes escaped.
        ASSERT_TRUE(doc.SetAttribute(L"id", i == 0 ? L"say \"hi\"" : L"x"));
        ASSERT_TRUE(doc.SetAttribute(L"key", std::to_wstring(32 + i)));
    }
    // Replacing a value keeps its place; the texts behind move.
    ASSERT_TRUE(doc.SetAttribute(L"id", L"y'"));
    EXPECT_EQ(doc.Text(),
              L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<play>\r\n<hotkey>\r\n"
              L"<node id=\"say &quot;hi&quot;\" key=\"32\"/>\r\n<node id=\"y&apos;\" key=\"33\"/>\r\n"
              L"</hotkey>\r\n</play>\r\n");
    // The id value's length changed, so this checks that the offsets of every later record moved
    // with the text.
    expect_consistent(doc);
    EXPECT_EQ(doc.GetAttribute(L"id"), L"y'");
}

TEST(XmlDocumentEdit, SetAttributeKeepsWhetherTheTagIsEmpty) {
    // A '/' before the '>' marks an empty tag only behind a blank or a
    // quote: a value set next to it must neither make nor eat that mark.
    struct row {
        const wchar_t* text;
        const wchar_t* name;
        const wchar_t* expected;
    };
    // In the first three rows a ends with </a>, so its start tag is not empty and no '/' may
    // appear before its '>'; in the other four a is an empty tag and the '/' must stay.
    const row rows[] = {
        {L"<r><a x/><b/></a></r>", L"x", L"<r><a x=\"v\"><b/></a></r>"},
        {L"<r><a x/><b/></a></r>", L"y", L"<r><a x/ y=\"v\"><b/></a></r>"},
        {L"<r><a x=1/><b/></a></r>", L"x", L"<r><a x=\"v\"><b/></a></r>"},
        {L"<r><a x=1'2'/><b/></r>", L"x", L"<r><a x=\"v\"/><b/></r>"},
        {L"<r><a x /><b/></r>", L"x", L"<r><a x=\"v\" /><b/></r>"},
        {L"<r><a x='1'/><b/></r>", L"x", L"<r><a x=\"v\"/><b/></r>"},
        {L"<r><a/><b/></r>", L"x", L"<r><a x=\"v\"/><b/></r>"},
    };
    for (const row& r : rows) {
        CXmlDocument doc;
        ASSERT_TRUE(doc.LoadText(r.text)) << r.text;
        doc.FindNext(L"r");
        doc.Enter();
        ASSERT_TRUE(doc.FindNext(L"a"));
        // Replaces the value when the attribute exists, else adds it after the existing
        // attributes.
        ASSERT_TRUE(doc.SetAttribute(r.name, L"v"));
        EXPECT_EQ(doc.Text(), r.expected);
        EXPECT_EQ(doc.GetAttribute(r.name), L"v");
        expect_consistent(doc);
    }
}

TEST(XmlDocumentEdit, RemoveAndRefill) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.LoadText(L"<r>\r\n<a><x/><y/></a>\r\n<b/>  \r\n</r>"));
    doc.FindNext(L"r");
    doc.Enter();
    ASSERT_TRUE(doc.FindNext(L"b"));
    ASSERT_TRUE(doc.RemoveCurrent());
    // After removal the previous sibling becomes current, or no element if the removed one was the
    // first child.
    EXPECT_EQ(doc.CurrentName(), L"a");  // the previous sibling
    EXPECT_EQ(doc.Text(), L"<r>\r\n<a><x/><y/></a>\r\n</r>");
    expect_consistent(doc);
    ASSERT_TRUE(doc.RemoveCurrent());
    EXPECT_EQ(doc.Current(), 0);  // it was the first child
    EXPECT_EQ(doc.Text(), L"<r>\r\n</r>");
    expect_consistent(doc);
    // With no element current there is nothing to remove.
    EXPECT_FALSE(doc.RemoveCurrent());
    // Released records are used again.
    ASSERT_TRUE(doc.AppendElement(L"n"));
    // The bound holds only if a record released by the removals is taken again instead of a new
    // one at the table's end.
    EXPECT_LE(doc.Current(), 4);
    EXPECT_EQ(doc.Text(), L"<r>\r\n<n/>\r\n</r>");
    expect_consistent(doc);

    // Text between elements stays; only the blanks before a '<' go.
    ASSERT_TRUE(doc.LoadText(L"<r><a/> words<b/></r>"));
    doc.FindNext(L"r");
    doc.Enter();
    doc.FindNext(L"a");
    doc.RemoveCurrent();
    // The text " words" between the two elements survives the removal of a.
    EXPECT_EQ(doc.Text(), L"<r> words<b/></r>");
    expect_consistent(doc);
}

TEST(XmlDocumentEdit, RefusesEditsThatWouldBreakTheText) {
    CXmlDocument doc;
    // open has no end tag, so the load fails, but the records can still be edited where that is
    // possible.
    ASSERT_FALSE(doc.LoadText(L"<r><open></r>"));
    // Nothing is current straight after LoadText.
    EXPECT_FALSE(doc.SetAttribute(L"a", L"1"));  // no current element
    doc.FindNext(L"r");
    // Names that are empty or would put a blank, '>', '/', '=', a quote or '<' into a tag, or
    // start with a digit, are refused.
    for (const wchar_t* bad : {L"", L"a b", L"a>", L"a/", L"1a", L"a=b", L"a\"", L"<a"}) {
        EXPECT_FALSE(doc.AppendElement(bad)) << bad;
    }
    for (const wchar_t* bad : {L"", L"a b", L"a>", L"a=", L"'"}) {
        EXPECT_FALSE(doc.SetAttribute(bad, L"v"));
    }
    doc.Enter();
    ASSERT_TRUE(doc.FindNext(L"open"));
    ASSERT_TRUE(doc.Enter());
    // The current element is open, which lacks an end tag, so a child has no place to go, and the
    // text stays unchanged.
    EXPECT_FALSE(doc.AppendElement(L"x"));  // "<open>" has no end tag to put content before
    EXPECT_EQ(doc.Text(), L"<r><open></r>");
}

TEST(XmlDocumentText, EscapeAndUtf8) {
    // With false only '<', '&' and '>' are escaped; with true both quotes too.
    EXPECT_EQ(CXmlDocument::EscapeText(L"<a & 'b' \"c\">", false), L"&lt;a &amp; 'b' \"c\"&gt;");
    EXPECT_EQ(CXmlDocument::EscapeText(L"<a & 'b' \"c\">", true), L"&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;");

    std::wstring text = L"A\u00e9\u2192\u64ad\U0001F600";
    std::string bytes = "A\xC3\xA9\xE2\x86\x92\xE6\x92\xAD\xF0\x9F\x98\x80";
    // ToUtf8 and FromUtf8 invert each other for code points of one to four UTF-8 bytes.
    EXPECT_EQ(CXmlDocument::ToUtf8(text), bytes);
    EXPECT_EQ(CXmlDocument::FromUtf8(bytes), text);
    // Surrogates held as characters: a pair is one code point, a lone one '?'.
    EXPECT_EQ(CXmlDocument::ToUtf8(std::wstring{0xD83D, 0xDE00, L'x', 0xDC00}), "\xF0\x9F\x98\x80x?");
    // Invalid sequences, overlong forms and encoded surrogates become '?';
    // a zero byte ends the text.
    EXPECT_EQ(CXmlDocument::FromUtf8(std::string("a\xFF"
                                                 "b\xE2\x86"
                                                 "c\xC0\xAF"
                                                 "d\xED\xA0\x80"
                                                 "e\0f",
                                                 15)),
              L"a?b?c??d?e");
}

TEST(XmlDocumentFile, Utf8RoundTripAndErrors) {
    kavo_test::sandbox dir;
    std::wstring path = dir.wide("doc.xml");
    CXmlDocument doc;
    doc.LoadText(L"<a t=\"\u64ad\u653e \u2192 \U0001F600\"/>\r\n");
    std::wstring status;
    // Here each code point is one wchar_t: the 13 ASCII characters take one byte each, the two
    // ideographs and the arrow three, and the emoji four, so 17 characters give 13 + 9 + 4 = 26
    // bytes.
    ASSERT_TRUE(doc.WriteUtf8File(path, status));
    EXPECT_EQ(status, L"17 wide chars to 26 bytes");
    EXPECT_EQ(kavo_test::read_file(dir.str() + "/doc.xml"),
              "<a t=\"\xE6\x92\xAD\xE6\x94\xBE \xE2\x86\x92 \xF0\x9F\x98\x80\"/>\r\n");

    CXmlDocument back;
    ASSERT_TRUE(back.ReadUtf8File(path, status));
    EXPECT_EQ(status, L"26 bytes to 17 wide chars");
    // After a successful read ErrorText starts with the read status; the text parsed cleanly, so
    // nothing follows it.
    EXPECT_EQ(back.ErrorText(), L"26 bytes to 17 wide chars");
    EXPECT_TRUE(back.IsWellFormed());
    back.FindNext(L"a");
    EXPECT_EQ(back.GetAttribute(L"t"), L"\u64ad\u653e \u2192 \U0001F600");

    // The read status leads the first parse error; a later parse starts clean.
    kavo_test::write_file(dir / "bad.xml", "<a><b>");
    ASSERT_TRUE(back.ReadUtf8File(dir.wide("bad.xml"), status));
    // The file was read, so ReadUtf8File succeeds even though the text is not well formed; the
    // parse error follows the read status after a comma.
    EXPECT_EQ(back.ErrorText(), L"6 bytes to 6 wide chars, Element 'b' at offset 3 not ended");
    EXPECT_TRUE(back.LoadText(L"<ok/>"));
    // A later LoadText clears the earlier status and error.
    EXPECT_EQ(back.ErrorText(), L"");

    // Failures leave the document as it was and say why.
    EXPECT_FALSE(back.ReadUtf8File(dir.wide("missing.xml"), status));
    EXPECT_EQ(status, L"No such file or directory");
    EXPECT_EQ(back.Text(), L"<ok/>");
    EXPECT_FALSE(back.WriteUtf8File(dir.wide("no/such/dir.xml"), status));
    EXPECT_EQ(status, L"No such file or directory");
    EXPECT_FALSE(back.ReadUtf8File(dir.wide(), status));  // a folder
    EXPECT_EQ(status, L"Is a directory");
    // A file far larger than any document of ours is not read into memory.
    std::filesystem::resize_file((kavo_test::write_file(dir / "huge.xml", "<a/>"), dir / "huge.xml"),
                                 CXmlDocument::kMaxFileBytes + 1);
    EXPECT_FALSE(back.ReadUtf8File(dir.wide("huge.xml"), status));
    EXPECT_EQ(status, L"File too large");
    // The document still holds <ok/> after every failed read.
    EXPECT_TRUE(back.FindNext(L"ok"));
}
