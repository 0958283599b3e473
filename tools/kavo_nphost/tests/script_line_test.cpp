// kavo_nphost's script lines: how a line becomes a call, a property read or
// a property write with typed arguments, and which lines it cannot read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kavo_nphost/np_browser.h"

namespace {

namespace nph = kavo::nphost;

// An object with one method "M" (answers its arguments as text, or false
// for "Fail") and one property "P".
struct recorder : NPObject {
    // The value of the property "P": GetProperty reads it and SetProperty replaces it. It starts
    // as "initial", so the first read of "P" in the rows sees that.
    std::string property = "initial";
};

// Turns an identifier back into its name through the host's table and frees the host's copy with
// memfree. A null text gives an empty name, which matches none of "M", "Fail" or "P".
std::string NameOf(NPIdentifier id) {
    NPUTF8* text = nph::BrowserFuncs().utf8fromidentifier(id);
    std::string name = text != nullptr ? text : "";
    nph::BrowserFuncs().memfree(text);
    return name;
}

// The host's createobject calls this, so each object the tests make is a recorder. Deallocate
// deletes it once releaseobject drops the last reference.
NPObject* Allocate(NPP, NPClass*) { return new recorder; }
void Deallocate(NPObject* o) { delete static_cast<recorder*>(o); }
// "Fail" is claimed as a method but Invoke answers false for it, so the line "Fail" becomes an
// error and not a property read.
bool HasMethod(NPObject*, NPIdentifier id) { return NameOf(id) == "M" || NameOf(id) == "Fail"; }
bool Invoke(NPObject*, NPIdentifier id, const NPVariant* args, uint32_t n, NPVariant* result) {
    if (NameOf(id) != "M") return false;
    std::string text;
    // Each argument adds "s:" and its characters for a string, else the variant's own text, then
    // ";". For example, the arguments "x" and 2 give "s:x;2;".
    for (uint32_t i = 0; i < n; ++i) {
        const NPVariant& a = args[i];
        if (a.type == NPVariantType_String)
            text += "s:" + std::string(a.value.stringValue.UTF8Characters, a.value.stringValue.UTF8Length);
        else
            text += nph::variant(a).Text();  // numbers, flags and nulls own nothing to release
        text += ";";
    }
    // The result's bytes belong to the caller.
    auto* chars = static_cast<NPUTF8*>(nph::BrowserFuncs().memalloc(static_cast<uint32_t>(text.size())));
    text.copy(chars, text.size());
    // The result string holds the allocated bytes with their length and no terminator;
    // RunScriptLine prints it quoted.
    StringVariant(chars, static_cast<uint32_t>(text.size()), result);
    return true;
}
bool HasProperty(NPObject*, NPIdentifier id) { return NameOf(id) == "P"; }
bool GetProperty(NPObject* o, NPIdentifier id, NPVariant* result) {
    if (NameOf(id) != "P") return false;
    const std::string& p = static_cast<recorder*>(o)->property;
    auto* chars = static_cast<NPUTF8*>(nph::BrowserFuncs().memalloc(static_cast<uint32_t>(p.size())));
    p.copy(chars, p.size());
    StringVariant(chars, static_cast<uint32_t>(p.size()), result);
    return true;
}
bool SetProperty(NPObject* o, NPIdentifier id, const NPVariant* v) {
    // Only strings are stored, so "P = 5" answers false and shows as "error".
    if (NameOf(id) != "P" || v->type != NPVariantType_String) return false;
    static_cast<recorder*>(o)->property.assign(v->value.stringValue.UTF8Characters, v->value.stringValue.UTF8Length);
    return true;
}

NPClass g_class = {NP_CLASS_STRUCT_VERSION,
                   Allocate,
                   Deallocate,
                   nullptr,
                   HasMethod,
                   Invoke,
                   nullptr,
                   HasProperty,
                   GetProperty,
                   SetProperty,
                   nullptr,
                   nullptr,
                   nullptr};

// The rows run in order on one object, so the write of "changed" is seen by the read after it.
TEST(ScriptLine, CallsReadsAndWrites) {
    const NPNetscapeFuncs f = nph::BrowserFuncs();
    NPObject* o = f.createobject(nullptr, &g_class);
    struct row {
        const char* line;
        const char* outcome;
    };
    const row rows[] = {
        {"M", "\"\""},
        {"M \"a b\", 12, -3, 1.5, true, null, undefined", "\"s:a b;12;-3;1.5;true;null;void;\""},
        {"M(\"x\" 2)", "\"s:x;2;\""},
        {"M \"with \\\"quotes\\\" and \\\\\"", "\"s:with \\\"quotes\\\" and \\\\;\""},
        {"M 4294967296", "\"4.29497e+09;\""},  // beyond int32: a double
        {"P", "\"initial\""},
        {"P = \"changed\"", "void"},
        {"P", "\"changed\""},
        {"P = 5", "error"},
        {"Fail", "error"},
        {"Nothing", "error"},
    };
    for (const row& r : rows) {
        std::string error;
        // No plug-in instance is needed here: the object's class functions are called directly.
        const auto out = nph::RunScriptLine(nullptr, o, r.line, &error);
        ASSERT_TRUE(out.has_value()) << r.line << ": " << error;
        EXPECT_EQ(out->ok ? out->text : "error", r.outcome) << r.line;
    }
    f.releaseobject(o);
    // After the only reference is released, no object made by the host remains.
    EXPECT_EQ(nph::LiveObjects(), 0);
}

TEST(ScriptLine, UnreadableLines) {
    const NPNetscapeFuncs f = nph::BrowserFuncs();
    NPObject* o = f.createobject(nullptr, &g_class);
    // These are the empty and blank lines, a quoted name, an open string, a bare word as an
    // argument, text after the parentheses, an assignment with no value or two values, and a line
    // with no name.
    for (const char* line : {"", "  ", "\"M\"", "M \"open", "M abc", "M(1) 2", "P =", "P = 1 2", "= 3"}) {
        std::string error;
        EXPECT_FALSE(nph::RunScriptLine(nullptr, o, line, &error).has_value()) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
    f.releaseobject(o);
}

}  // namespace
