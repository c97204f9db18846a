// Symbol visibility for the quilvaret_mls shared library: everything is hidden unless marked MLS_API.
#pragma once

#if defined(QUILVARET_MLS_BUILD)
#define MLS_API __attribute__((visibility("default")))
#else
#define MLS_API
#endif
