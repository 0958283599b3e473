#pragma once
// Indices that do not mix: a piece index and a block index are different
// types, built only explicitly from an integer, so swapped arguments do not
// compile. `.value()` gives the integer back where it leaves the engine
// (the C exports stay int32_t) or indexes a table.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

template <class Tag, class T = int32_t>
class strong_index {
public:
    using value_type = T;

    constexpr strong_index() = default;
    constexpr explicit strong_index(T v) : v_(v) {}

    constexpr T value() const { return v_; }
    // For tables indexed by it; callers check the range first.
    constexpr size_t slot() const { return static_cast<size_t>(v_); }

    constexpr auto operator<=>(const strong_index&) const = default;

    constexpr strong_index& operator++() {
        ++v_;
        return *this;
    }
    constexpr strong_index operator++(int) {
        strong_index was = *this;
        ++v_;
        return was;
    }

private:
    T v_ = 0;
};

template <class Tag, class T>
struct std::hash<strong_index<Tag, T>> {
    size_t operator()(strong_index<Tag, T> i) const noexcept { return std::hash<T>{}(i.value()); }
};

using piece_index = strong_index<struct piece_index_tag>;
using block_index = strong_index<struct block_index_tag>;

// The point of the types: neither an integer nor the other index turns
// into one by itself.
static_assert(!std::is_convertible_v<int32_t, piece_index>);
static_assert(!std::is_convertible_v<piece_index, int32_t>);
static_assert(!std::is_convertible_v<block_index, piece_index>);
static_assert(!std::is_convertible_v<piece_index, block_index>);
