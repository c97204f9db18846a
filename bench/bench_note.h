// The lines a benchmark prints besides its runs (parts of a figure, ratios, what it could not do) go to
// the error stream, so that the output stream holds only the reporter's text: JSON stays JSON.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <iostream>

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void benchNote(const char* format, ...) {
    // What the reporter has written so far comes first.
    std::cout.flush();
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
