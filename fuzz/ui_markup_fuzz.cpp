// Layout files and markup text of any bytes: the layout reader never
// crashes and either gives a tree or says where it broke; the text markup
// always turns into markup pango accepts (tags balanced, text escaped).
#include <pango/pango.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ui/duilib/UIMarkup.h"
#include "platform/ui/duilib/UIRender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    DuiLib::CMarkup xml;
    bool ok = xml.LoadFromBytes(bytes);
    if (ok != (xml.GetRoot() != nullptr)) std::abort();
    if (!ok && xml.GetLastErrorMessage().empty()) std::abort();

    std::wstring text = DuiLib::FromUtf8(bytes);
    std::string markup = DuiLib::HtmlToPangoMarkup(text.c_str(), nullptr);
    if (!pango_parse_markup(markup.data(), static_cast<int>(markup.size()), 0, nullptr, nullptr, nullptr, nullptr))
        std::abort();
    return 0;
}
