#pragma once

namespace host {

// Gives the pages of freed heap memory back to the system. A run that built large
// state on a worker thread (a decoder, a model's buffers, a long transcript's
// working copies) leaves it in that thread's allocator arena, which the C library
// otherwise keeps for the rest of the process's life: a day of runs would ratchet
// the application's resident memory up by the largest run on every worker.
void returnFreedHeapMemory();

// Keeps every thread's heap memory in the one main arena. The C library otherwise
// gives busy threads arenas of their own and never trims their tops, so each worker
// that once ran a large job (a long transcript's summary, a decoder) would keep that
// job's peak for the process's life. Thread caches keep small allocations uncontended.
// Call first thing in a long-running process, before any thread starts.
void useOneHeapArena();

// Does the same as returnFreedHeapMemory when it goes out of scope, however the scope is left; declared first
// in a run, it trims after everything else of the run is gone.
class HeapTrimOnExit {
public:
    HeapTrimOnExit() = default;
    HeapTrimOnExit(const HeapTrimOnExit&) = delete;
    HeapTrimOnExit& operator=(const HeapTrimOnExit&) = delete;
    ~HeapTrimOnExit() { returnFreedHeapMemory(); }
};

}  // namespace host
