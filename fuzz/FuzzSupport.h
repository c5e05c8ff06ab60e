#pragma once

// Shared by the fuzz targets (each includes it once): the input as text, a check that stops the
// run on a broken property (libFuzzer keeps the input that made it fail), and the sanitizer
// settings every run gets.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view Text(const uint8_t *data, size_t size) {
    return std::string_view(reinterpret_cast<const char *>(data), size);
}

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond);                 \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

} // namespace fuzz

// Reports of undefined behaviour come with the stack that led there.
extern "C" const char *__ubsan_default_options() {
    return "print_stacktrace=1";
}
