// The process's allocator settings, made once at start.
#pragma once

namespace tavix::app {

// Keeps the largest blocks (a platform answer, an import's whole-run lists)
// out of the allocator's heaps: each of 4 MiB or more is mapped on its own
// and goes back to the system when freed. The allocator's own default raises
// that size up to 32 MiB as large blocks are freed, after which they come
// from the heaps, and the heaps keep the room they took after the run.
void SetUpAllocator();

}  // namespace tavix::app
