#include "outputs/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash_maps.h"
#include "outputs/own_links.h"
#include "core/strfmt.h"

namespace quilvane {

NamedFile name_file(const std::string& path) {
  namespace fs = std::filesystem;
  NamedFile file;
  file.path = path;
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  const fs::path resolved = error ? fs::path() : fs::weakly_canonical(absolute, error);
  file.resolved = error ? fs::path(path).lexically_normal().string() : resolved.string();
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    file.exists = true;
    file.regular = S_ISREG(status.st_mode);
    file.directory = S_ISDIR(status.st_mode);
    file.device = status.st_dev;
    file.inode = status.st_ino;
  }
  return file;
}

bool same_file(const NamedFile& a, const NamedFile& b) {
  if (a.resolved == b.resolved) return true;
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

namespace {

// The files of a list by either identity, each key mapped to the first file
// that has it, so that a lookup finds the first earlier file that same_file
// would match without comparing against every one.
class FileIdentities {
 public:
  explicit FileIdentities(size_t count) {
    by_path_.reserve(count);
    by_inode_.reserve(count);
  }

  void add(const NamedFile& file, size_t index) {
    by_path_.emplace(file.resolved, index);
    if (file.exists) by_inode_.emplace(inode_key(file), index);
  }

  // The lowest index among the files same as `file`, or `npos`.
  size_t first_same(const NamedFile& file) const {
    size_t first = npos;
    if (auto found = by_path_.find(file.resolved); found != by_path_.end()) first = found->second;
    if (!file.exists) return first;
    if (auto found = by_inode_.find(inode_key(file)); found != by_inode_.end()) first = std::min(first, found->second);
    return first;
  }

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  using InodeKey = std::pair<uint64_t, uint64_t>;
  struct InodeHash {
    size_t operator()(const InodeKey& key) const { return static_cast<size_t>(hash_combine(key.first, key.second)); }
  };
  static InodeKey inode_key(const NamedFile& file) {
    return {static_cast<uint64_t>(file.device), static_cast<uint64_t>(file.inode)};
  }

  std::unordered_map<std::string, size_t> by_path_;
  std::unordered_map<InodeKey, size_t, InodeHash> by_inode_;
};

// The real paths of the folders outputs resolve to, by their identity:
// the outputs of a step share a few folders.
class FolderTexts {
 public:
  // The real path of the folder open as `folder`; "" where it has none.
  const std::string& of(int folder) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return none_;
    const auto [found, added] = texts_.try_emplace(
        {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}, std::string());
    if (added) {
      std::error_code error;
      const std::filesystem::path real = std::filesystem::read_symlink(strfmt("/proc/self/fd/{}", folder), error);
      // A folder removed meanwhile reads "… (deleted)": no path of its own.
      if (!error && real.is_absolute() && ::access(real.c_str(), F_OK) == 0) found->second = real.string();
    }
    return found->second;
  }

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct KeyHash {
    size_t operator()(const Key& key) const { return static_cast<size_t>(hash_combine(key.first, key.second)); }
  };
  std::unordered_map<Key, std::string, KeyHash> texts_;
  std::string none_;
};

// The folders outputs were resolved in, one descriptor each by identity:
// the outputs of one folder share it.
class SharedFolders {
 public:
  std::shared_ptr<const Descriptor> share(Descriptor folder) {
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return std::make_shared<const Descriptor>(std::move(folder));
    auto& shared = by_identity_[{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}];
    if (!shared) shared = std::make_shared<const Descriptor>(std::move(folder));
    return shared;
  }

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct KeyHash {
    size_t operator()(const Key& key) const { return static_cast<size_t>(hash_combine(key.first, key.second)); }
  };
  std::unordered_map<Key, std::shared_ptr<const Descriptor>, KeyHash> by_identity_;
};

// An output named through its one resolution, which has followed the
// caller's own links and refused another user's: the entry it leads to, by
// its folder's real path and the status it had when it was reached. The
// resolution is kept in `checked` for the call's writers.
Result<NamedFile> name_output(const std::string& path, FolderTexts& folders, SharedFolders& shared,
                              CheckedOutputs& checked) {
  QV_ASSIGN_OR_RETURN(ResolvedOutput resolved, resolve_own_output(path));
  {
    CheckedOutput output;
    if (resolved.folder) output.folder = shared.share(std::move(resolved.folder));
    if (resolved.stream) output.stream = std::make_shared<const Descriptor>(std::move(resolved.stream));
    output.name = resolved.name;
    output.path = resolved.path;
    output.error = resolved.error;
    output.exists = resolved.exists;
    output.status = resolved.status;
    output.through_proc = resolved.through_proc;
    checked.add(path, std::move(output));
  }
  const CheckedOutput& output = *checked.find(path);
  // Refused before the pipe is ever opened: opening it is itself seen by
  // its reader.
  if (!output.stream && output.exists) QV_TRY(refuse_others_pipe(output.status, output.path));
  if (!output.folder) return name_file(path);
  NamedFile file;
  file.path = path;
  const std::string& folder = folders.of(output.folder->get());
  if (folder.empty()) return name_file(path);
  file.resolved = resolved.name == "." ? folder : (folder == "/" ? folder : folder + "/") + resolved.name;
  if (output.stream) {
    file.exists = true;  // a pipe or device of the process's own
    return file;
  }
  if (resolved.exists) {
    file.exists = true;
    file.regular = S_ISREG(resolved.status.st_mode);
    file.directory = S_ISDIR(resolved.status.st_mode);
    file.device = resolved.status.st_dev;
    file.inode = resolved.status.st_ino;
  }
  return file;
}

// The kind of file an output is as its check reached it (S_IFMT bits), or
// 0 for a name where nothing is yet.
mode_t kind_of(const CheckedOutput& output) {
  struct stat status {};
  if (output.stream) return ::fstat(output.stream->get(), &status) == 0 ? status.st_mode & S_IFMT : 0;
  return output.exists ? output.status.st_mode & S_IFMT : 0;
}

Status check_demands(const CheckedOutputs& checked, const OutputDemands& demands) {
  const auto refuse = [](const std::string& path, std::string_view what, std::string_view why) {
    return CoreError::make(ErrorKind::Configuration, strfmt("the output {} is {}: {}", path, what, why));
  };
  const auto is_pipe = [&checked](const std::string& path) {
    const CheckedOutput* output = checked.find(path);
    const mode_t kind = output == nullptr ? 0 : kind_of(*output);
    return kind == S_IFIFO || kind == S_IFSOCK;
  };
  for (const std::string& path : demands.parquet)
    if (is_pipe(path))
      return refuse(path, "a pipe", "a Parquet table is written to a file it can seek in, which a pipe is not");
  for (const std::string& path : demands.indexed_bams)
    if (is_pipe(path))
      return refuse(path, "a pipe", "a sorted BAM is read back from its file to be indexed, which a pipe cannot be");
  constexpr std::string_view kNoSideFiles = "the files this step names after it cannot be made beside it";
  for (const std::string& path : demands.with_side_files) {
    const CheckedOutput* output = checked.find(path);
    if (output == nullptr) continue;
    const mode_t kind = kind_of(*output);
    if (output->stream || output->through_proc)
      return refuse(path, "an open file of the process (through /proc), not a file in a folder", kNoSideFiles);
    if (kind == S_IFCHR || kind == S_IFBLK)
      return refuse(path, "a device, not a file in a folder", kNoSideFiles);
  }
  return ok_status();
}

}  // namespace

Result<CheckedOutputs> check_outputs_apart(std::span<const std::string> output_paths,
                                           std::span<const std::string> input_paths, const OutputDemands& demands) {
  std::vector<NamedFile> inputs;
  inputs.reserve(input_paths.size());
  for (const std::string& path : input_paths) inputs.push_back(name_file(path));
  // Each output is resolved once; another user's link at its name is never
  // written through.
  std::vector<NamedFile> outputs;
  outputs.reserve(output_paths.size());
  FolderTexts folders;
  SharedFolders shared;
  CheckedOutputs checked;
  for (const std::string& path : output_paths) {
    QV_ASSIGN_OR_RETURN(NamedFile output, name_output(path, folders, shared, checked));
    outputs.push_back(std::move(output));
  }
  const auto refuse = [](std::string text) { return CoreError::make(ErrorKind::Configuration, std::move(text)); };
  // An output is renamed into place once the work is done: a directory
  // where the file goes would fail only then.
  for (const NamedFile& output : outputs)
    if (output.directory) return refuse(strfmt("the output {} is a directory", output.path));
  QV_TRY(check_demands(checked, demands));
  // Devices such as /dev/null take any number of writers and hold nothing.
  std::erase_if(outputs, [](const NamedFile& output) { return output.exists && !output.regular; });

  // A cluster directory's pruning names tens of thousands of outputs: each
  // is looked up among the inputs and the earlier outputs by its identities.
  FileIdentities input_identities(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) input_identities.add(inputs[i], i);
  FileIdentities earlier_outputs(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (const size_t input = input_identities.first_same(outputs[i]); input != FileIdentities::npos)
      return refuse(strfmt("the output {} is the same file as the input {}", outputs[i].path, inputs[input].path));
    if (const size_t earlier = earlier_outputs.first_same(outputs[i]); earlier != FileIdentities::npos)
      return refuse(strfmt("the outputs {} and {} are the same file", outputs[earlier].path, outputs[i].path));
    earlier_outputs.add(outputs[i], i);
  }
  return checked;
}

Status check_output_folders(std::span<const std::string> outputs) {
  for (const std::string& output : outputs) {
    std::string folder = std::filesystem::path(output).parent_path().string();
    if (folder.empty()) folder.assign(1, '.');  // assign: GCC 12 misreads a literal here (-Wrestrict)
    struct stat status {};
    const int error = ::stat(folder.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    if (error != 0)
      return CoreError::make(ErrorKind::Io,
                             strfmt("{}: {} (the folder of the output {})", folder, std::strerror(error), output));
  }
  return ok_status();
}

}  // namespace quilvane
