#include "platform/ui/com.h"

#include <string>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IInPlaceControl = {0x6b0d4c2e, 0x61d4, 0x4f2a, {0x9c, 0x35, 0x1e, 0x7a, 0x52, 0x0b, 0x8d, 0x41}};

bool ParseGuid(const wchar_t* text, GUID* out) {
    if (text == nullptr || out == nullptr) return false;
    std::wstring t(text);
    if (!t.empty() && t.front() == L'{') {
        if (t.back() != L'}') return false;
        t = t.substr(1, t.size() - 2);
    }
    if (t.size() != 36 || t[8] != L'-' || t[13] != L'-' || t[18] != L'-' || t[23] != L'-') return false;
    auto hex = [&](size_t pos, size_t n, uint64_t* v) {
        *v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            wchar_t c = t[i];
            int d = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
            if (d < 0) return false;
            *v = (*v << 4) | static_cast<uint64_t>(d);
        }
        return true;
    };
    uint64_t a, b, c, d, e;
    if (!hex(0, 8, &a) || !hex(9, 4, &b) || !hex(14, 4, &c) || !hex(19, 4, &d) || !hex(24, 12, &e)) return false;
    out->Data1 = static_cast<uint32_t>(a);
    out->Data2 = static_cast<uint16_t>(b);
    out->Data3 = static_cast<uint16_t>(c);
    out->Data4[0] = static_cast<uint8_t>(d >> 8);
    out->Data4[1] = static_cast<uint8_t>(d);
    for (int i = 0; i < 6; ++i) out->Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
    return true;
}

