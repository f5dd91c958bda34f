/*
 * Builds the two retryable run errors, which share QUOR_CAPABILITY_EXECUTION_FAILED and differ
 * only in message.
 */
#include "services/interop/run_results.h"

#include "services/common/errors.h"

namespace quor::runtime::interop {

v1::Error error_run_failed() {
  return error_new("QUOR_CAPABILITY_EXECUTION_FAILED", "capability execution failed", true);
}

v1::Error error_run_cut_short() {
  return error_new("QUOR_CAPABILITY_EXECUTION_FAILED",
                   "capability execution ended without a final result", true);
}

}  // namespace quor::runtime::interop
