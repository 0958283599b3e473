// XML text of any shape: parsing must keep every record inside the text;
// on a well-formed document, edits (append, attribute, remove) must leave
// a table that indexes the new text exactly as a fresh parse of it does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui_toolkit/xml_document.h"

namespace {

struct shape {
    int32_t start, length, start_tag, end_tag, parent_start;
    bool operator==(const shape&) const = default;
};

// Records in document order; aborts on a record outside the text.
std::vector<shape> walk(const CXmlDocument& doc) {
    std::vector<shape> out;
    const auto size = static_cast<int64_t>(doc.Text().size());
    if (doc.Element(0).length != size) std::abort();
    std::vector<int32_t> todo;
    auto push_children = [&](int32_t parent) {
        std::vector<int32_t> kids;
        for (int32_t c = doc.Element(parent).first_child; c != 0; c = doc.Element(c).next) {
            if (kids.size() > static_cast<size_t>(size)) std::abort();  // a cycle
            kids.push_back(c);
        }
        todo.insert(todo.end(), kids.rbegin(), kids.rend());
    };
    push_children(0);
    while (!todo.empty()) {
        int32_t i = todo.back();
        todo.pop_back();
        const xml_element& e = doc.Element(i);
        if (e.start < 0 || e.length < e.start_tag_length || e.start_tag_length < 2 ||
            int64_t{e.start} + e.length > size || doc.Text()[static_cast<size_t>(e.start)] != L'<' ||
            (e.flags & xml_element::kReleased)) {
            std::abort();
        }
        if (e.parent != 0) {
            const xml_element& p = doc.Element(e.parent);
            if (e.start < p.start + p.start_tag_length || e.start + e.length > p.start + p.length) std::abort();
        }
        out.push_back({e.start, e.length, e.start_tag_length, e.end_tag_length,
                       e.parent == 0 ? -1 : doc.Element(e.parent).start});
        if (out.size() > static_cast<size_t>(size)) std::abort();
        push_children(i);
    }
    return out;
}

void same_as_fresh_parse(const CXmlDocument& doc) {
    CXmlDocument fresh;
    fresh.SetFlags(doc.Flags());
    fresh.LoadText(doc.Text());
    if (walk(doc) != walk(fresh)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    CXmlDocument doc;
    doc.SetFlags((mode & 1) ? CXmlDocument::kIgnoreCase : 0);
    if (mode & 2) doc.SetFlags(doc.Flags() | CXmlDocument::kNoLineBreaks);
    std::wstring text = CXmlDocument::FromUtf8(bytes);
    const bool well_formed = doc.LoadText(text);
    walk(doc);
    // Every element's attributes can be read.
    doc.Rewind();
    if (doc.FindNext()) {
        (void)doc.GetAttribute(L"a");
        doc.Enter();
        while (doc.FindNext()) (void)doc.GetAttribute(L"id");
    }
    if (!well_formed) {
        // Edits on a broken document only have to stay inside the text.
        doc.Rewind();
        if (doc.FindNext()) {
            doc.SetAttribute(L"k", L"v");
            doc.Enter();
            doc.AppendElement(L"n");
            walk(doc);
            if (doc.FindNext() || doc.Current() != 0) doc.RemoveCurrent();
            walk(doc);
        }
        return 0;
    }
    // A value taken from the input itself, quotes and all.
    std::wstring value = text.substr(0, 16);
    doc.Rewind();
    if (!doc.FindNext() || !doc.Enter()) std::abort();
    if (!doc.AppendElement(L"node")) std::abort();
    if (!doc.SetAttribute(L"id", value)) std::abort();
    if (doc.GetAttribute(L"id") != value.substr(0, value.find(L'\0'))) {
        // Values compare up to a NUL, which no reference can bring back.
        if (value.find(L'\0') == std::wstring::npos) std::abort();
    }
    same_as_fresh_parse(doc);
    std::wstring content = text.substr(text.size() / 2, 8);
    if (!doc.AppendElement(L"t", &content)) std::abort();
    same_as_fresh_parse(doc);
    // Give the first child an attribute, then remove children one by one.
    doc.Rewind();
    doc.FindNext();
    doc.Enter();
    if (doc.FindNext()) {
        doc.SetAttribute(L"x", L"<&>");
        same_as_fresh_parse(doc);
    }
    doc.Rewind();
    doc.FindNext();
    doc.Enter();
    for (int i = 0; i < 4 && doc.FindNext(); ++i) {
        doc.RemoveCurrent();
        same_as_fresh_parse(doc);
    }
    return 0;
}
