// The read rescue's jobs: one indexed reader per (rescue BAM, reference),
// cheap record filters first (flags, quality, clip length, a site within the
// shift), then per site entry the cap, the word test, the length and
// low-complexity tests and last the edit distance.
#include "fusion/rescue/fusion_rescue.h"

#include <htslib/sam.h>

#include <algorithm>
#include <array>

#include "core/pool.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/alignment_input.h"

namespace quilvane {

namespace {

// Finds reads whose soft clip continues into a fusion partner's sequence, one job per task. A job
// opens its own file, header and index, walks the records of one reference and hands each to
// RescueJob, which appends the accepted ones. RescueJob holds the job's state: the sites split by
// side, reads taken per target, and reused string buffers. The site index is shared between jobs
// and only read, while each job fills its own outcome, which is merged after the parallel loop.
struct FileFree {
  void operator()(htsFile* file) const { hts_close(file); }
};
struct HeaderFree {
  void operator()(sam_hdr_t* header) const { sam_hdr_destroy(header); }
};
struct IndexFree {
  void operator()(hts_idx_t* index) const { hts_idx_destroy(index); }
};
struct IteratorFree {
  void operator()(hts_itr_t* iterator) const { hts_itr_destroy(iterator); }
};
struct RecordFree {
  void operator()(bam1_t* record) const { bam_destroy1(record); }
};

// Members are destroyed in reverse order: index, then header, then the file they were loaded from.
// An instance owns all three, so an early return while opening releases whatever was already
// acquired.
struct IndexedBam {
  std::unique_ptr<htsFile, FileFree> file;
  std::unique_ptr<sam_hdr_t, HeaderFree> header;
  std::unique_ptr<hts_idx_t, IndexFree> index;
};

Result<IndexedBam> open_indexed_bam(const std::string& path, std::string_view genome) {
  auto refuse = [&](std::string_view reason) {
    return CoreError::make(ErrorKind::Configuration, strfmt("cannot open rescue BAM {}: {}", path, reason));
  };
  IndexedBam bam;
  Result<htsFile*> opened = open_alignment_input(path, genome);
  if (!opened.ok()) {
    const CoreError& error = opened.error();
    // Only these two kinds pass their own text on to the user; other failures get a general
    // reason.
    if (error.kind == ErrorKind::NotRegularFile || error.kind == ErrorKind::Configuration) {
      // The path is named once, before the reason.
      const std::string prefix = path + ": ";
      const std::string_view text = error.text;
      return refuse(text.substr(0, prefix.size()) == prefix ? text.substr(prefix.size()) : text);
    }
    return refuse("the file cannot be opened");
  }
  bam.file.reset(opened.value());
  bam.header.reset(sam_hdr_read(bam.file.get()));
  if (!bam.header) return refuse("its header cannot be read");
  bam.index.reset(load_alignment_index(bam.file.get(), path));
  if (!bam.index) return refuse("its index (\".bai\" or \".csi\") cannot be loaded");
  return bam;
}

// Upper case only: a lower-case base yields -1 and breaks a word, which is why examine_clip raises
// the clip to upper case first.
int base_code(char base) {
  switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
  }
}

char complement(char base) {
  switch (base) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return base;
  }
}

// Site lists of one chromosome and side, sorted by position, for one binary
// search per record instead of a lookup per shift.
struct SideSites {
  // Points into the lists of the ChromosomeSites it was built from, which must stay alive and
  // unchanged for as long as this is used.
  std::vector<std::pair<int64_t, const std::vector<SiteEntry>*>> sites;

  // The lists within `shift` of `position`, in increasing shift order.
  bool any_near(int64_t position, int64_t shift) const {
    // The first site at or above the low bound decides: if it lies past the high bound, no other
    // site can be inside.
    auto it = std::lower_bound(sites.begin(), sites.end(), position - shift,
                               [](const auto& site, int64_t value) { return site.first < value; });
    return it != sites.end() && it->first <= position + shift;
  }
  const std::vector<SiteEntry>* at(int64_t position) const {
    auto it = std::lower_bound(sites.begin(), sites.end(), position,
                               [](const auto& site, int64_t value) { return site.first < value; });
    return it != sites.end() && it->first == position ? it->second : nullptr;
  }
};

// Two word hits among the first (or last) n bases of `bases`.
bool passes_word_test(std::string_view bases, bool from_start, size_t window, const WordSet& words) {
  const size_t n = std::min(bases.size(), window);
  const std::string_view scanned = from_start ? bases.substr(0, n) : bases.substr(bases.size() - n);
  int hits = 0;
  uint32_t code = 0;
  // A word needs 12 readable bases in a row, and overlapping words count separately, so 13
  // matching bases in a row already make two hits. Fewer than 13 scanned bases can never pass.
  size_t run = 0;
  for (char base : scanned) {
    const int value = base_code(base);
    if (value < 0) {
      run = 0;
      code = 0;
      continue;
    }
    code = ((code << 2) | static_cast<uint32_t>(value)) & 0xFFFFFFu;
    if (++run >= kWordLength && words.contains(code) && ++hits == 2) return true;
  }
  return false;
}

class RescueJob {
 public:
  RescueJob(const FusionParams& params, const ChromosomeSites& sites, std::string dataset)
      : params_(params), dataset_(std::move(dataset)) {
    // The map is ordered by side and then position, so appending keeps each side sorted for the
    // binary searches. Sites with look_right set serve clips after the alignment's end, the others
    // clips before its start.
    for (const auto& [key, list] : sites) (key.first ? right_ : left_).sites.emplace_back(key.second, &list);
  }

  // Tests one record; a rescued read is appended to `out`.
  void examine(const bam1_t* record, std::vector<RescuedRead>& out) {
    const uint16_t flag = record->core.flag;
    if ((flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0) return;
    if (record->core.qual < params_.rescue_min_mapq) return;
    const uint32_t* cigar = bam_get_cigar(record);
    const uint32_t n_cigar = record->core.n_cigar;
    if (n_cigar == 0) return;
    // Only the outermost CIGAR operation is looked at, so a soft clip behind a hard clip counts as
    // length 0.
    const uint64_t leading = bam_cigar_op(cigar[0]) == BAM_CSOFT_CLIP ? bam_cigar_oplen(cigar[0]) : 0;
    const uint64_t trailing =
        bam_cigar_op(cigar[n_cigar - 1]) == BAM_CSOFT_CLIP ? bam_cigar_oplen(cigar[n_cigar - 1]) : 0;
    const uint64_t min_clip = params_.rescue_min_clip;
    if (leading < min_clip && trailing < min_clip) return;
    // Converts to 1-based inclusive coordinates, the form used for the site positions. With pos 99
    // and 50M2D48M, start is 100 and end is 199, since the deletion also consumes reference.
    const int64_t start = record->core.pos + 1;
    int64_t end = record->core.pos;
    for (uint32_t i = 0; i < n_cigar; ++i)
      if ((bam_cigar_type(bam_cigar_op(cigar[i])) & 2) != 0) end += bam_cigar_oplen(cigar[i]);
    const int64_t shift = params_.rescue_shift;
    const bool right = trailing >= min_clip && right_.any_near(end, shift);
    const bool left = leading >= min_clip && left_.any_near(start, shift);
    if (!right && !left) return;
    // A read with a supplementary alignment is already split, and rescue is for unsplit reads. The
    // tag is searched only for records near a site.
    if (const uint8_t* sa = bam_aux_get(record, "SA"); sa != nullptr && *sa == 'Z') return;

    const int32_t length = record->core.l_qseq;
    const uint8_t* packed = bam_get_seq(record);
    // The stored sequence can be empty or shorter than the CIGAR implies. The length checks below
    // keep the substring offsets from wrapping in that case.
    sequence_.resize(static_cast<size_t>(std::max(length, 0)));
    for (int32_t i = 0; i < length; ++i) sequence_[static_cast<size_t>(i)] = seq_nt16_str[bam_seqi(packed, i)];
    std::optional<const SiteEntry*> hit;
    if (right && trailing <= sequence_.size())
      hit = examine_clip(std::string_view(sequence_).substr(sequence_.size() - trailing), right_, end);
    // The left clip is tried only if the right one found nothing, so a record is rescued at most
    // once.
    if (!hit && left && leading <= sequence_.size())
      hit = examine_clip(std::string_view(sequence_).substr(0, leading), left_, start);
    if (!hit) return;
    const SiteEntry& entry = **hit;
    // Counting happens here, after acceptance; passes() reads the same counter to enforce the cap.
    ++rescued_[entry.target_index];
    RescuedRead read;
    read.dataset = dataset_;
    read.read_name = utf8_lossy(bam_get_qname(record));
    read.blocks = record_blocks(record);
    read.target_index = entry.target_index;
    read.five_prime_side = entry.five_prime_side;
    out.push_back(std::move(read));
  }

 private:
  std::optional<const SiteEntry*> examine_clip(std::string_view raw, const SideSites& side, int64_t position) {
    clip_.assign(raw.begin(), raw.end());
    for (char& base : clip_)
      if (base >= 'a' && base <= 'z') base = static_cast<char>(base - 'a' + 'A');
    // Both orientations are prepared once per clip, as the entries tried below may ask for either.
    reverse_.assign(clip_.rbegin(), clip_.rend());
    for (char& base : reverse_) base = complement(base);
    const int64_t shift = params_.rescue_shift;
    // All shifts are tried for named entries before any unnamed one, so a named entry at the far
    // end of the range wins over an unnamed one at the exact position. Within a pass the lowest
    // position comes first, and the first entry to pass is taken.
    for (bool unnamed : {false, true})
      for (int64_t k = -shift; k <= shift; ++k) {
        const std::vector<SiteEntry>* list = side.at(position + k);
        if (list == nullptr) continue;
        for (const SiteEntry& entry : *list)
          if (entry.unnamed == unnamed && passes(entry)) return &entry;
      }
    return std::nullopt;
  }

  bool passes(const SiteEntry& entry) {
    // The cap belongs to this job's BAM and reference, so a target can gather more reads across
    // jobs. Using find() avoids adding a counter for targets that never pass.
    auto count = rescued_.find(entry.target_index);
    if (count != rescued_.end() && count->second >= params_.rescue_max_reads) return false;
    const std::string& bases = entry.site_minus_strand ? reverse_ : clip_;
    const size_t clip_length = bases.size();
    // Only half the window is scanned, on the side given by window_at_start. This cheap test
    // spares most unrelated clips the quadratic edit distance.
    if (!passes_word_test(bases, entry.window_at_start, params_.rescue_window / 2, *entry.partner_words)) return false;
    const std::string& partner = *entry.partner_sequence;
    // The compared length is limited by the window, the clip and the partner sequence; a partner
    // that is too short is refused like a short clip.
    const size_t m = std::min<size_t>({params_.rescue_window, clip_length, partner.size()});
    if (m < params_.rescue_min_clip) return false;
    size_t a = 0, t = 0;
    for (char base : bases) {
      a += base == 'A';
      t += base == 'T';
    }
    // The share is taken over the whole clip, not just the compared part. In a clip of 20 bases,
    // 15 A's are refused and 13 pass.
    if (static_cast<double>(std::max(a, t)) > 0.7 * static_cast<double>(clip_length)) return false;
    // Twice the shift may be skipped on the partner side, and the partner piece is made longer by
    // the same amount, so a full m bases can remain after the skip. With m 30 and a shift of 5, up
    // to 40 partner bases are compared.
    const size_t free_bases = static_cast<size_t>(2 * params_.rescue_shift);
    const size_t p = std::min(partner.size(), m + free_bases);
    std::string read_side, partner_side;
    if (entry.window_at_start) {
      read_side.assign(bases, 0, m);
      partner_side.assign(partner, 0, p);
    } else {
      // Reversing both sides brings their ends to the front, because rescue_edit_distance gives
      // free bases only at the partner's start.
      read_side.assign(bases.rbegin(), bases.rbegin() + static_cast<std::ptrdiff_t>(m));
      partner_side.assign(partner.rbegin(), partner.rbegin() + static_cast<std::ptrdiff_t>(p));
    }
    const uint32_t distance = rescue_edit_distance(read_side, partner_side, free_bases);
    // The allowance grows with the compared length: at a fraction of 0.1, 35 bases allow 3 edits
    // but not 4.
    return static_cast<double>(distance) <= params_.rescue_max_edit_fraction * static_cast<double>(m);
  }

  // The alignment split at its skipped reference stretches.
  static FusionBlocks record_blocks(const bam1_t* record) {
    FusionBlocks blocks;
    const uint32_t* cigar = bam_get_cigar(record);
    int64_t cur = record->core.pos + 1;
    int64_t block_start = cur;
    for (uint32_t i = 0; i < record->core.n_cigar; ++i) {
      const int op = bam_cigar_op(cigar[i]);
      const int64_t length = bam_cigar_oplen(cigar[i]);
      // These operations consume no reference, so they neither move the position nor end a block.
      // Deletions do move it but stay inside the block.
      if (op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD) continue;
      if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CEQUAL || op == BAM_CDIFF) {
        cur += length;
        continue;
      }
      // A skipped stretch closes the block and opens the next one behind it. With pos 99,
      // 50M100N50M gives 100..149 and 250..299.
      blocks.emplace_back(block_start, cur - 1);
      cur += length;
      block_start = cur;
    }
    blocks.emplace_back(block_start, cur - 1);
    return blocks;
  }

  const FusionParams& params_;
  std::string dataset_;
  SideSites right_, left_;
  std::unordered_map<uint64_t, uint64_t> rescued_;  // target -> reads taken in this job
  std::string sequence_, clip_, reverse_;
};

// After `failed` the reads are empty, as nothing was examined. After `read_error` the reads
// gathered before the bad record are kept.
struct JobOutcome {
  std::vector<RescuedRead> reads;
  bool failed = false;
  bool read_error = false;
  std::string failure;
};

JobOutcome run_rescue_job(const RescueTask& task, const FusionParams& params, const SiteIndex& sites) {
  JobOutcome outcome;
  const auto& [dataset, path] = (*params.rescue_bams)[task.bam_index];
  // The outcome is captured by reference, so the explicit move is what avoids a copy on return.
  auto fail = [&](std::string reason) {
    outcome.failed = true;
    outcome.failure = path + ": " + std::move(reason);
    return std::move(outcome);
  };
  // A reference without sites ends here, before the cost of opening the file, and is not a
  // failure.
  auto chromosome = sites.find(task.reference);
  if (chromosome == sites.end()) return outcome;
  Result<IndexedBam> bam = open_indexed_bam(path, params.genome_fasta.value_or(""));
  if (!bam.ok()) return fail(bam.error().text);
  std::unique_ptr<hts_itr_t, IteratorFree> iterator(
      sam_itr_querys(bam->index.get(), bam->header.get(), task.reference.c_str()));
  if (!iterator) return fail(strfmt("reference {} cannot be queried", task.reference));
  std::unique_ptr<bam1_t, RecordFree> record(bam_init1());
  RescueJob job(params, chromosome->second, dataset);
  int status = 0;
  // One record buffer is reused for every read, so examine() must copy what it keeps. The iterator
  // returns -1 at the regular end and lower values on an error.
  while ((status = sam_itr_next(bam->file.get(), iterator.get(), record.get())) >= 0)
    job.examine(record.get(), outcome.reads);
  if (status < -1) {
    outcome.read_error = true;
    outcome.failure = strfmt("{}: a record of {} cannot be read", path, task.reference);
  }
  return outcome;
}

}  // namespace

// Packs only the first 12 bases and ignores the rest, in the same bit order as passes_word_test. A
// word with C in second place and A elsewhere gives 1 << 20.
std::optional<uint32_t> word_code(std::string_view bases) {
  if (bases.size() < kWordLength) return std::nullopt;
  uint32_t code = 0;
  for (size_t i = 0; i < kWordLength; ++i) {
    const int value = base_code(bases[i]);
    if (value < 0) return std::nullopt;
    code = (code << 2) | static_cast<uint32_t>(value);
  }
  return code;
}

uint32_t rescue_edit_distance(std::string_view read_side, std::string_view partner_side, size_t free_partner_bases) {
  const size_t columns = partner_side.size() + 1;
  std::vector<uint32_t> previous(columns), current(columns);
  // The first row prices skipped partner bases: with 4 free, skipping 4 costs 0 and skipping 6
  // costs 2.
  for (size_t j = 0; j < columns; ++j)
    previous[j] = static_cast<uint32_t>(j > free_partner_bases ? j - free_partner_bases : 0);
  for (size_t i = 1; i <= read_side.size(); ++i) {
    // Read bases get no such discount: leaving out the first i of them costs i, so the whole read
    // side must be accounted for.
    current[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j < columns; ++j) {
      const uint32_t diagonal = previous[j - 1] + (read_side[i - 1] != partner_side[j - 1] ? 1u : 0u);
      current[j] = std::min({diagonal, previous[j] + 1, current[j - 1] + 1});
    }
    std::swap(previous, current);
  }
  // After the last swap `previous` holds the final row, and its minimum lets the partner end
  // anywhere. ACGT against GGACGTTT with 2 free bases gives 0. An empty read side also gives 0.
  return *std::min_element(previous.begin(), previous.end());
}

Result<std::vector<std::string>> open_rescue_bam(const std::string& path, std::string_view genome) {
  // The file is opened with its index although only names are returned, so a BAM that the jobs
  // could not query is reported here. Everything is closed again on return.
  QV_ASSIGN_OR_RETURN(IndexedBam bam, open_indexed_bam(path, genome));
  std::vector<std::string> names;
  const int count = sam_hdr_nref(bam.header.get());
  names.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) names.push_back(utf8_lossy(sam_hdr_tid2name(bam.header.get(), i)));
  return names;
}

std::vector<std::vector<RescuedRead>> rescue_reads_from_bams(const std::vector<RescueTask>& tasks,
                                                             const FusionParams& params, const SiteIndex& sites,
                                                             RescueFailures* failures) {
  // One slot per task is allocated up front, so jobs write without locking and results keep task
  // order whichever job ends first. Without rescue BAMs the slots stay empty, and the caller still
  // gets one list per task.
  std::vector<JobOutcome> outcomes(tasks.size());
  if (params.rescue_bams && !tasks.empty())
    global_pool().parallel_for(0, tasks.size(), 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) outcomes[i] = run_rescue_job(tasks[i], params, sites);
    });
  std::vector<std::vector<RescuedRead>> lists;
  lists.reserve(tasks.size());
  // Failures are tallied here on one thread, in task order, so the tally needs no locking.
  for (JobOutcome& outcome : outcomes) {
    if (failures != nullptr && outcome.failed) failures->jobs.add(outcome.failure);
    if (failures != nullptr && outcome.read_error) failures->read_errors.add(outcome.failure);
    lists.push_back(std::move(outcome.reads));
  }
  return lists;
}

}  // namespace quilvane
