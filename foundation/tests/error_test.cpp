// The tree's error value: its message, how it prints in a failed check,
// and how it compares.
#include "foundation/error.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// second has no entry in the category table, so it shows the "unknown error" fallback.
enum class sample_errc { first = 1, second = 2 };

const std::error_category& sample_category() {
    static const kavo::table_category category("sample", {{sample_errc::first, "the first fault"}});
    return category;
}

// Found by argument-dependent lookup when std::error_code is built from a sample_errc.
std::error_code make_error_code(sample_errc e) { return {static_cast<int>(e), sample_category()}; }

}  // namespace

// Lets a bare enumerator stand wherever a std::error_code is expected, as the rows below do.
template <>
struct std::is_error_code_enum<sample_errc> : std::true_type {};

namespace {

TEST(Error, MessagesAndPrinting) {
    struct row {
        kavo::error e;
        const char* text;
    } rows[] = {
        {{}, "no error"},
        {sample_errc::first, "sample: the first fault"},
        {{sample_errc::first, 17}, "sample: the first fault at byte 17"},
        {sample_errc::second, "sample: unknown error 2"},
    };
    for (const row& r : rows) {
        std::ostringstream out;
        out << r.e;
        EXPECT_EQ(out.str(), r.text);
        // message() is checked only for set errors; the empty error is checked only through
        // printing, as "no error".
        if (r.e) {
            EXPECT_EQ(r.e.message(), r.text);
        }
    }
}

TEST(Error, ComparesWholeOrByCode) {
    // Carries position 3, so it differs from the same code with no position.
    const kavo::error at(sample_errc::first, 3);
    EXPECT_TRUE(at == sample_errc::first) << "against a code, the position does not count";
    EXPECT_FALSE(at == sample_errc::second);
    EXPECT_FALSE(at == kavo::error(sample_errc::first)) << "against an error, it does";
    EXPECT_TRUE(at == kavo::error(sample_errc::first, 3));
    EXPECT_FALSE(kavo::error());
}

}  // namespace
