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

// File names are any bytes. The name forms keep a byte that is not part of
// valid UTF-8 as U+DC80..U+DCFF in wide text (a lone low surrogate that no
// valid text holds), so a name goes to wide text and back unchanged; the
// UTF-16 pair keeps those code units as they are. shown_name turns them
// into U+FFFD for people to read.
std::wstring name_decode(std::string_view bytes);
std::string name_encode(std::wstring_view text);
std::u16string name_to_utf16(std::wstring_view text);
std::wstring name_from_utf16(std::u16string_view text);
std::wstring shown_name(std::wstring_view text);

// Names that compare without case (keys of INI files and of the registry).
bool same_name_nocase(std::wstring_view a, std::wstring_view b);

}  // namespace kavo::platform
