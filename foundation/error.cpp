/*
 * Builds the readable text of an error value, and looks up the messages of table-based categories.
 */
#include "foundation/error.h"

#include <ostream>

namespace kavo {

std::string error::message() const {
    std::string text = std::string(code.category().name()) + ": " + code.message();
    if (has_position()) text += " at byte " + std::to_string(position);
    return text;
}

std::ostream& operator<<(std::ostream& os, const error& e) { return os << (e ? e.message() : "no error"); }

std::string table_category::message(int code) const {
    // A linear search in table order, so when a code appears twice the first row's text wins.
    for (const auto& [value, text] : messages_) {
        if (value == code) return text;
    }
    return "unknown error " + std::to_string(code);
}

}  // namespace kavo
