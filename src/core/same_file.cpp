/*
 * Decides whether two paths name one file, and stops a step early when its outputs clash or have
 * no folder to go to. name_file takes a snapshot of a path, its resolved text and its status, and
 * same_file compares two snapshots without going back to the disk. check_outputs_apart takes all
 * its snapshots first, then compares the outputs it keeps with the inputs and with each other.
 */
#include "core/same_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/strfmt.h"

namespace quilvane {

NamedFile name_file(const std::string& path) {
  namespace fs = std::filesystem;
  NamedFile file;
  file.path = path;
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  const fs::path resolved = error ? fs::path() : fs::weakly_canonical(absolute, error);
  // When resolving fails the path is only tidied as text, "a/../b" becoming "b", and a relative
  // one stays relative.
  file.resolved = error ? fs::path(path).lexically_normal().string() : resolved.string();
  struct stat status {};
  // stat follows links, so a link reports the device and inode of its target; any failure leaves
  // `exists` false.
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
  // Without the `exists` tests two missing files would match on their zero device and inode.
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Status check_outputs_apart(std::span<const std::string> output_paths, std::span<const std::string> input_paths) {
  std::vector<NamedFile> inputs;
  inputs.reserve(input_paths.size());
  for (const std::string& path : input_paths) inputs.push_back(name_file(path));
  std::vector<NamedFile> outputs;
  outputs.reserve(output_paths.size());
  for (const std::string& path : output_paths) outputs.push_back(name_file(path));
  const auto refuse = [](std::string text) { return CoreError::make(ErrorKind::Configuration, std::move(text)); };
  // An output is renamed into place once the work is done: a directory
  // where the file goes would fail only then.
  for (const NamedFile& output : outputs)
    if (output.directory) return refuse(strfmt("the output {} is a directory", output.path));
  // Devices such as /dev/null take any number of writers and hold nothing.
  std::erase_if(outputs, [](const NamedFile& output) { return output.exists && !output.regular; });

  for (size_t i = 0; i < outputs.size(); ++i) {
    for (const NamedFile& input : inputs) {
      if (same_file(outputs[i], input))
        return refuse(strfmt("the output {} is the same file as the input {}", outputs[i].path, input.path));
    }
    // Looking only at earlier outputs meets each pair once and never compares an output with
    // itself.
    for (size_t j = 0; j < i; ++j) {
      if (same_file(outputs[i], outputs[j]))
        return refuse(strfmt("the outputs {} and {} are the same file", outputs[j].path, outputs[i].path));
    }
  }
  return ok_status();
}

Status check_output_folders(std::span<const std::string> outputs) {
  for (const std::string& output : outputs) {
    std::string folder = std::filesystem::path(output).parent_path().string();
    if (folder.empty()) folder.assign(1, '.');  // assign: GCC 12 misreads a literal here (-Wrestrict)
    struct stat status {};
    // When stat succeeds on something other than a directory errno says nothing, so ENOTDIR is
    // supplied here.
    const int error = ::stat(folder.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    if (error != 0)
      return CoreError::make(ErrorKind::Io,
                             strfmt("{}: {} (the folder of the output {})", folder, std::strerror(error), output));
  }
  return ok_status();
}

}  // namespace quilvane
