/*
 * Opens an engine in two stages: process-wide setup and the index load, then the known junctions
 * and the engine's own state. The index moves from the first stage into the second and ends up
 * held as const in the state, whose configuration is copied from it. A failed load returns its
 * error before any state is built.
 */
#include "run/annotation_engine.h"

#include "core/logger.h"
#include "core/memory_stats.h"
#include "core/pool.h"

namespace quilvane {

EngineState build_engine_state(EngineConfig config, std::string output_dir,
                               std::shared_ptr<const AnnotationIndex> index) {
  EngineState state;
  state.config = std::move(config);
  state.output_dir = std::move(output_dir);
  state.index = std::move(index);
  // Dereferences the index, so callers must pass a non-null one; it has to be in the state by now.
  reset_novel_registry(*state.registry, *state.index);
  return state;
}

Result<std::shared_ptr<AnnotationIndex>> start_engine(const EngineConfig& config, const std::string& annot_dir) {
  configure_allocator();  // before the pool's threads allocate
  request_global_pool(static_cast<size_t>(config.threads));
  init_logger();
  set_log_level(log_level_from_verbosity(config.verbosity));
  return load_annotation_index(annot_dir, config, read_diagnostics().chain_trace);
}

Result<EngineState> finish_engine(std::shared_ptr<AnnotationIndex> index, EngineSettings settings,
                                  const std::string& annot_dir, std::string output_dir) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const KnownJunctionSet> known_junctions,
                      load_known_junctions(*index, settings.sj_files));
  // The engine's configuration carries the chain trace as the index saw it.
  EngineConfig config = index->config;
  // The configuration had to be copied out first, since this call gives the index away.
  EngineState state = build_engine_state(std::move(config), std::move(output_dir), std::move(index));
  state.known_junctions = std::move(known_junctions);
  // Moved only now because the junction load above still had to read the list.
  state.sj_files = std::move(settings.sj_files);
  state.genome_path = std::move(settings.genome_path);
  state.annot_dir = annot_dir;
  state.clustering = std::move(settings.clustering);
  return state;
}

Result<EngineState> open_engine(EngineSettings settings, const std::string& annot_dir, std::string output_dir) {
  // Settings are only lent by const reference here, so they are still whole for the move below.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<AnnotationIndex> index, start_engine(settings.config, annot_dir));
  return finish_engine(std::move(index), std::move(settings), annot_dir, std::move(output_dir));
}

}  // namespace quilvane
