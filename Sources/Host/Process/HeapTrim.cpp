/*
 * Thin wrappers that call glibc's malloc_trim and mallopt(M_ARENA_MAX).
 */
#include "Host/Process/HeapTrim.hpp"

#include <malloc.h>

namespace host {

void returnFreedHeapMemory() { malloc_trim(0); }

void useOneHeapArena() { mallopt(M_ARENA_MAX, 1); }

}  // namespace host
