#include "frame/app/allocator.h"

#include <malloc.h>

namespace tavix::app {
namespace {

// Blocks mapped on their own from this size on; smaller ones, a page's
// buffers among them, come from the heaps, which is faster.
constexpr int kMapAtLeast = 4 << 20;

}  // namespace

void SetUpAllocator() { (void)mallopt(M_MMAP_THRESHOLD, kMapAtLeast); }

}  // namespace tavix::app
