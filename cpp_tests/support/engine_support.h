// Engine states for the C++ tests: an annotation directory loaded the way
// open_engine loads it, without the process-wide pool and logger set-up that
// open_engine also does, and known junctions added to a loaded state.
#pragma once

#include <string>
#include <vector>

#include "run/annotation_engine.h"

namespace quilvane {

Result<EngineState> load_engine_state(const std::string& annot_dir, EngineConfig config, std::string output_dir);

// The state with the junction tables loaded into its index, which nobody else
// may hold yet (it takes the short-read splice sites). An empty list returns
// the state as it is.
Result<EngineState> with_known_junctions(EngineState state, const std::vector<std::string>& paths);

}  // namespace quilvane
