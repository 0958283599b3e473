#pragma once
// Helpers shared by the exported C functions: the bounded text copy, the
// guard that keeps exceptions inside the library, and the table of live
// handles that makes a null or closed handle harmless.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/text.h"

namespace brannock {

// Copies at most `length` units of `text`, zero-fills the rest of the
// length; no terminator when the text fills it. Nothing for a null buffer
// or a length below 1.
template <class Char>
void copy_text(std::basic_string_view<Char> text, Char* buffer, int32_t length) {
    if (!buffer || length <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(length));
    std::memset(buffer, 0, sizeof(Char) * static_cast<size_t>(length));
    std::memcpy(buffer, text.data(), sizeof(Char) * n);
}
inline void copy_w(std::wstring_view text, wchar_t* buffer, int32_t length) { copy_text(text, buffer, length); }
inline void copy_a(std::wstring_view text, char* buffer, int32_t length) {
    const std::string ansi = to_ansi(text);
    copy_text(std::string_view(ansi), buffer, length);
}

// Copies into a fixed record field of N units: cut to N - 1, always ended.
template <class Char, size_t N>
void copy_field(std::basic_string_view<Char> text, Char (&field)[N]) {
    const size_t n = std::min(text.size(), N - 1);
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), sizeof(Char) * n);
}
template <size_t N>
void copy_field(std::wstring_view text, char (&field)[N]) {
    const std::string ansi = to_ansi(text);
    copy_field(std::string_view(ansi), field);
}

// The same for a field that may sit unaligned inside a packed record: it is
// written through bytes only.
inline void copy_field_at(std::wstring_view text, void* field, size_t units) {
    const size_t n = std::min(text.size(), units - 1);
    std::memset(field, 0, sizeof(wchar_t) * units);
    std::memcpy(field, text.data(), sizeof(wchar_t) * n);
}

// Text arguments: null counts as empty.
inline std::wstring arg_w(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }
inline std::wstring arg_a(const char* text) { return text ? to_wide(text) : std::wstring(); }
// A path or file name argument: bytes that are not text in the ANSI code
// page stay as they are, so a name that is not UTF-8 still finds its file.
inline std::wstring arg_name_a(const char* text) { return text ? ansi_to_name(text) : std::wstring(); }

// Runs `body`; any exception becomes `fail`.
template <class R, class F>
R guarded(R fail, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fail;
    }
}
template <class F>
void guarded_void(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Live objects behind opaque handles. An export takes a shared reference
// under the table's lock, so a concurrent close only frees the object when
// the last user is done with it; a handle not in the table (never issued,
// or closed) finds nothing.
template <class T>
class handle_table {
public:
    void* Add(std::shared_ptr<T> object) {
        void* key = object.get();
        std::lock_guard lock(mutex_);
        objects_[key] = std::move(object);
        return key;
    }
    std::shared_ptr<T> Get(const void* key) {
        if (!key) return nullptr;
        std::lock_guard lock(mutex_);
        auto it = objects_.find(key);
        return it == objects_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> Remove(const void* key) {
        if (!key) return nullptr;
        std::lock_guard lock(mutex_);
        auto it = objects_.find(key);
        if (it == objects_.end()) return nullptr;
        auto object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    std::mutex mutex_;
    std::map<const void*, std::shared_ptr<T>> objects_;
};

// Runs `body` on the live object behind `h`; `fail` for a dead handle or
// an exception.
template <class T, class R, class F>
R with_handle(handle_table<T>& table, const void* h, R fail, F&& body) noexcept {
    return guarded(fail, [&]() -> R {
        auto object = table.Get(h);
        return object ? static_cast<R>(body(*object)) : fail;
    });
}
template <class T, class F>
void with_handle_void(handle_table<T>& table, const void* h, F&& body) noexcept {
    guarded_void([&] {
        if (auto object = table.Get(h)) body(*object);
    });
}

}  // namespace brannock
