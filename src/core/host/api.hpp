// Symbols of velkor_core that the modules link against.  nanobind's own
// namespace is hidden, and GCC would hide every function taking its types;
// VELKOR_API exports them from the one shared library.
#pragma once

#if defined(__GNUC__) && !defined(_WIN32)
#define VELKOR_API __attribute__((visibility("default")))
#else
#define VELKOR_API
#endif
