#pragma once
// One open key of the registry store (HKEY_LOCAL_MACHINE by default).
// Key names are '\'-separated and compare without case.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/store.h"

class mini_registry {
public:
    enum class root { local_machine, classes_root };

    explicit mini_registry(root r = root::local_machine) : root_(r) {}
    virtual ~mini_registry() { Close(); }
    mini_registry(const mini_registry&) = delete;
    mini_registry& operator=(const mini_registry&) = delete;

    // Opens the key; with `write` a missing key is created.
    [[nodiscard]] bool Open(std::wstring_view subkey, bool write);
    void Close();
    bool IsOpen() const { return !key_.empty(); }

    void EnumValueNames(std::vector<std::wstring>& names);
    void EnumKeyNames(std::vector<std::wstring>& names);

    // Any value type is read as text; empty when missing.
    std::wstring QueryString(std::wstring_view name);
    [[nodiscard]] bool SetString(std::wstring_view name, std::wstring_view value);
    bool QueryDword(std::wstring_view name, uint32_t& value);
    [[nodiscard]] bool SetDword(std::wstring_view name, uint32_t value);
    bool QueryBinary(std::wstring_view name, std::vector<uint8_t>& value);
    [[nodiscard]] bool SetBinary(std::wstring_view name, std::span<const uint8_t> value);
    [[nodiscard]] bool DeleteValue(std::wstring_view name);
    // Deletes a sub-key of the open key with everything below it.
    [[nodiscard]] bool DeleteKey(std::wstring_view subkey);

private:
    bool Set(std::wstring_view name, kavo::platform::registry::value v);

    root root_;
    std::wstring key_;  // full path of the open key; empty when none
    bool write_ = false;
};
