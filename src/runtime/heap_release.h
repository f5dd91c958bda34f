#pragma once
// Giving freed memory back to the system. The process keeps what it frees for reuse (start-up
// raises the allocator's trim threshold for bulk transfers), so the resident size would not fall
// after a background pass removes many records at once, or after a large reply has been sent;
// such work calls `request_heap_release` afterwards.

namespace quor::runtime {

// Asks for the allocator's free pages to be returned to the kernel. Callers are background
// passes and the ends of large replies; it never makes its caller wait for the release.
void request_heap_release();

}  // namespace quor::runtime
