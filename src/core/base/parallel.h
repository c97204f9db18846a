// Work spread over a fixed set of worker threads, for batches of independent steps that are costly
// together (reading a database's lines, opening a backlog of envelopes).
#pragma once

#include <cstddef>
#include <functional>

namespace parallel {

// Runs body(i) for every i in [0, count) and returns when all have run; the first failure is rethrown
// once every part has stopped. Fewer than minCount steps, a call from inside a batch, or a machine with
// one processor run them in order on the calling thread. The calling thread takes part.
void forEach(size_t count, const std::function<void(size_t)>& body, size_t minCount);

// Ends the worker threads once the batch running now is done (a later batch makes them again), so that
// each thread frees what libraries keep per thread before the process's own clean-up at exit.
void stopWorkers();

}  // namespace parallel
