// The process's TBB arenas: one per count of threads and of slots kept for callers that join it,
// made on first use and kept for the life of the process (the counts asked for change only with
// the worker settings). Making one is noted with base::process, since a child forked after that
// has none of the arena's workers.
#pragma once

#include <tbb/task_arena.h>

#include <cstddef>

namespace vellox::task_arenas {

tbb::task_arena& shared_arena(std::size_t threads, unsigned reserved_for_callers);

}  // namespace vellox::task_arenas
