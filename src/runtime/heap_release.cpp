#include "runtime/heap_release.h"

#include <malloc.h>

namespace quor::runtime {

void request_heap_release() { malloc_trim(0); }

}  // namespace quor::runtime
