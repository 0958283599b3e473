#pragma once
// The error value of this tree: a std::error_code (a category, which says
// whose list of codes it is, and a named code of that list, 0 for success)
// plus, for parsers, the byte offset in their input where they stopped.
//
// A component lists its codes as an enum with 0 left for success, makes a
// category for it with `table_category` and declares the enum an error code
// enum, so that a code compares equal to its enumerator:
//
//     enum class http_reply_errc { head_incomplete = 4, ... };
//     template <> struct std::is_error_code_enum<http_reply_errc> : std::true_type {};
//     std::error_code make_error_code(http_reply_errc e);  // next to the enum
//
//     kavo::error e = res.last_error();
//     if (e == http_reply_errc::head_incomplete) wait_for_more(e.position);
//
// Tests assert on these codes rather than on the English of messages; a
// test reads a message or a log line only where that text is what the user
// or the operator sees.
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavo {

struct error {
    static constexpr size_t npos = static_cast<size_t>(-1);

    std::error_code code;
    // Where in the input the failure was found; npos when not a parse.
    size_t position = npos;

    error() = default;
    error(std::error_code c, size_t at = npos) : code(c), position(at) {}
    template <class E, std::enable_if_t<std::is_error_code_enum_v<E>, int> = 0>
    error(E e, size_t at = npos) : code(make_error_code(e)), position(at) {}

    explicit operator bool() const { return static_cast<bool>(code); }
    bool has_position() const { return position != npos; }
    // "<category>: <message>", and " at byte N" for a parse.
    std::string message() const;
    // The message, or "no error": what a failed test check prints.
    friend std::ostream& operator<<(std::ostream& os, const error& e);

    friend bool operator==(const error& a, const error& b) { return a.code == b.code && a.position == b.position; }
    // Compares the code only: `e == some_errc::x` whatever the position.
    template <class E, std::enable_if_t<std::is_error_code_enum_v<E>, int> = 0>
    friend bool operator==(const error& a, E e) {
        return a.code == make_error_code(e);
    }
};

// A category whose messages come from a table of (code, text); a code not
// in the table reads "unknown error N". Made once per enum, as a function
// local static, and compared by address like every std::error_category.
class table_category final : public std::error_category {
public:
    // One row of the table: a code of a component's enum (or a bare number)
    // and its text, so tables name codes rather than numbers.
    struct row {
        template <class E, std::enable_if_t<std::is_enum_v<E> || std::is_integral_v<E>, int> = 0>
        row(E c, const char* t) : code(static_cast<int>(c)), text(t) {}
        int code;
        const char* text;
    };
    table_category(const char* name, std::initializer_list<row> messages) : name_(name) {
        for (const row& r : messages) messages_.emplace_back(r.code, r.text);
    }

    const char* name() const noexcept override { return name_; }
    std::string message(int code) const override;

private:
    const char* name_;
    std::vector<std::pair<int, const char*>> messages_;
};

}  // namespace kavo
