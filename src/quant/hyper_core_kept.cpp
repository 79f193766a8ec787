// The read fits kept with the database: the chains of observed.parquet and
// the read hypergraph of the last fit settings, made once and shared by the
// steps that fit reads until the database changes or its handle is freed.
#include <sys/stat.h>

#include <chrono>

#include "core/logger.h"
#include "quant/hyper_core.h"

namespace quilvane {

FileStamp stamp_of(const std::string& path) {
  struct stat info;
  FileStamp stamp;
  if (::stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<int64_t>(info.st_size);
  stamp.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return stamp;
}

Result<KeptReadFits> kept_read_fits(const PostDB& db) {
  KeptReadFits kept;
  QV_ASSIGN_OR_RETURN(kept.lock_, db.derived.lock());
  std::shared_ptr<DerivedData>& data = db.derived.data();
  // The loaded results' file, whatever a run put at the name since.
  QV_ASSIGN_OR_RETURN(const std::string observed, results_file(db, "observed.parquet"));
  const FileStamp stamp = stamp_of(observed);
  if (!data || data->observed != stamp || !stamp.exists) {
    // Whatever was kept belongs to another file: nothing of it stays.
    data.reset();
    const auto started = std::chrono::steady_clock::now();
    QV_ASSIGN_OR_RETURN(std::optional<ReadChains> chains, load_read_chains(observed));
    auto fresh = std::make_shared<DerivedData>();
    fresh->observed = stamp;
    fresh->chains = std::move(chains);
    if (fresh->chains)
      log_debug("[Post] Read hypergraph: chains of {} reads ({} distinct) read in {} ms",
                fresh->chains->read_chain.size(), fresh->chains->chain_count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count());
    data = std::move(fresh);
  }
  kept.data_ = data.get();
  return kept;
}

Result<ReadHypergraph*> KeptReadFits::hypergraph(const PostDB& db, const FitParams& params) {
  FitParams plain = params;
  plain.use_alternative_ends = false;
  if (data_->hypergraph && data_->fit_params && *data_->fit_params == plain) return data_->hypergraph.get();
  // One hypergraph is kept: the settings asked for last.
  data_->hypergraph.reset();
  data_->fit_params.reset();
  QV_ASSIGN_OR_RETURN(ReadHypergraph fitted, fit_read_classes(db, *data_->chains, AlternativeEndMap(), plain));
  data_->hypergraph = std::make_unique<ReadHypergraph>(std::move(fitted));
  data_->fit_params = plain;
  return data_->hypergraph.get();
}

AlternativeEndsSet::AlternativeEndsSet(ReadHypergraph& hypergraph, const AlternativeEndMap& ends)
    : hypergraph_(hypergraph) {
  hypergraph_.params.use_alternative_ends = true;
  for (CandidateModel& model : hypergraph_.models) set_alternative_ends(model, ends);
}

AlternativeEndsSet::~AlternativeEndsSet() {
  hypergraph_.params.use_alternative_ends = false;
  for (CandidateModel& model : hypergraph_.models) {
    model.use_alternative_ends = false;
    model.five_site.reset();
    model.three_site.reset();
  }
}

}  // namespace quilvane
