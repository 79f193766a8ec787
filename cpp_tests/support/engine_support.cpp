/*
 * Loads an annotation directory into an engine state, and can then add known junctions to that
 * state while its index has a single owner. Failures come back as error results rather than
 * exceptions.
 */
#include "engine_support.h"

#include <memory>
#include <utility>

namespace quilvane {

Result<EngineState> load_engine_state(const std::string& annot_dir, EngineConfig config, std::string output_dir) {
  const bool chain_trace = read_diagnostics().chain_trace;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<AnnotationIndex> index,
                      load_annotation_index(annot_dir, std::move(config), chain_trace));
  // The config was moved into the loader, so the engine's copy is taken from the index, and it
  // must be taken before the index is moved away below.
  EngineConfig engine_config = index->config;
  return build_engine_state(std::move(engine_config), std::move(output_dir), std::move(index));
}

// Takes the state by value, so callers move theirs in; a copy kept elsewhere would share the index
// and be refused with a Configuration error.
Result<EngineState> with_known_junctions(EngineState state, const std::vector<std::string>& paths) {
  if (paths.empty()) return state;
  if (state.index.use_count() != 1) return CoreError::make(ErrorKind::Configuration, "the index is shared");
  // The index was created non-const by load_engine_state and nobody else holds it.
  auto& index = const_cast<AnnotationIndex&>(*state.index);
  QV_ASSIGN_OR_RETURN(state.known_junctions, load_known_junctions(index, paths));
  return state;
}

}  // namespace quilvane
