/*
 * Turns a stage's failure tally into one warning line and stays silent when nothing was counted.
 */
#include "fusion/common/fusion_common.h"

#include "core/logger.h"

namespace quilvane {

void warn_failures(std::string_view stage, std::string_view what, const FailureTally& failures) {
  if (failures.count == 0) return;
  log_warn("[Fusion] Warning: {}: {} {} failed (first: {})", stage, failures.count, what, failures.first);
}

}  // namespace quilvane
