// What every feature module shares: its one exported entry point returns a table of plain C functions whose
// first field is the version of that table's layout. The program checks the version before it calls anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QUILVARET_MODULE_EXPORT __attribute__((visibility("default")))
