#pragma once
// Giving freed memory back to the system. The process keeps what it frees for reuse (start-up
// raises the allocator's trim threshold for bulk transfers), so the resident size would not fall
// after a background pass removes many records at once; such a pass calls this afterwards.

#include <malloc.h>

namespace quor::runtime {

// Returns the allocator's free pages, in every arena, to the kernel. Takes each arena's lock
// briefly and costs time in proportion to the heap, so it follows a removal, never a request.
inline void release_free_heap() { malloc_trim(0); }

}  // namespace quor::runtime
