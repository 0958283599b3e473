#pragma once
// Code pages: UTF-8 natively, anything else through iconv. The ANSI code
// page of every deliverable is KAVO_ACP (an iconv name such as CP936), or
// UTF-8 when it is unset or names no code page iconv knows; it is read
// again at each call.
#include <string>
#include <string_view>

namespace kavo::platform {

std::string ansi_code_page();
bool is_utf8_name(std::string_view code_page);

// Whole input (NULs included). Undecodable bytes become U+FFFD; wide
// characters the code page lacks become '?'.
std::wstring decode(std::string_view bytes, std::string_view code_page);
std::string encode(std::wstring_view text, std::string_view code_page);

std::wstring utf8_decode(std::string_view bytes);
std::string utf8_encode(std::wstring_view text);

// UTF-16 for bytes that leave the process in the 16-bit layout. Unpaired
// surrogates become U+FFFD.
std::u16string utf16_encode(std::wstring_view text);
std::wstring utf16_decode(std::u16string_view text);

// Names that compare without case (keys of INI files and of the registry).
bool same_name_nocase(std::wstring_view a, std::wstring_view b);

}  // namespace kavo::platform
