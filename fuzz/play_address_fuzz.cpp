// Play addresses as the service reads them from a play request (the bytes
// widened one by one, as the request's text is): any text must parse, and
// the pieces must agree with each other and with the verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/play_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text;
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
    const play_address a = play_address::parse(text);

    if (a.given() != text) std::abort();
    const bool trimmed = !text.empty() && text.back() == L'/';
    if (a.text() != (trimmed ? text.substr(0, text.size() - 1) : text)) std::abort();
    if (!a.info_hash().empty() && (!is_hex40(a.info_hash()) || a.text().find(a.info_hash()) == std::wstring::npos))
        std::abort();
    if (!text.ends_with(a.name())) std::abort();
    if (!a.has_fields() && !a.name().empty()) std::abort();
    // Well formed means every piece is there.
    if (!a.error() && (!a.qvtp() || !a.has_fields() || a.info_hash().empty())) std::abort();
    if (a.error() == play_address_errc::empty && !text.empty()) std::abort();

    // The scheme is never doubled, whatever the server text.
    const std::wstring url = a.ResServerUrl(L"qvtp://127.0.0.1:1/");
    if (!url.starts_with(a.scheme() + L"://127.0.0.1:1/")) std::abort();
    if (!url.ends_with(a.rest())) std::abort();
    return 0;
}
