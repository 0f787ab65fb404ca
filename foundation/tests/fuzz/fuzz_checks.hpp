#pragma once
// What every fuzz target asserts, reported with the promise that broke before the program aborts, so
// a finding says what went wrong and not only where. Every target includes this (cmake/fuzz.cmake
// puts this folder on its include path).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "foundation/error.hpp"

namespace fuzz {

// Stops the run when a promise does not hold.
inline void require(bool holds, std::string_view promise) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: broken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
    std::abort();
}

// A refusal tells the caller why.
inline void require_reason(const fdn::Error& error, std::string_view what) {
    if (!error.text.empty()) return;
    std::fprintf(stderr, "fuzz: %.*s refused without a reason\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// The input as text.
inline std::string_view text_of(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
