#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken promise of the code under test: printed, then a crash the fuzzer keeps the input for.
#define FUZZ_REQUIRE(cond, what)                                                          \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: %s (%s)\n", __FILE__, __LINE__, what, #cond);    \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
