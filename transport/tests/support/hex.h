#pragma once
// Byte images written out by hand in tests.
#include <cstdint>
#include <string>
#include <vector>

namespace wire_test {

// Bytes from hex text; spaces are ignored.
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char ch : text)
        if (ch != ' ') digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace wire_test
