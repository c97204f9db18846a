// How the process's heap gives memory back.
#pragma once

namespace heap {

// Fixes the sizes at which the allocator maps large blocks on their own and returns a heap's free top to
// the system. By default both grow each time a large block is freed, after which every thread's heap may
// keep free pages of up to twice that block's size resident; a program whose many threads each once
// parsed or decoded something large then holds tens of MiB it does not use. Call first thing in main.
void keepSmall();

}  // namespace heap
