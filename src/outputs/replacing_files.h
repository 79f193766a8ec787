// Files replaced beside their places: the outputs of one step written under
// temporary names and renamed over their targets together (ReplacingFiles,
// ReplacingWriter), with the earlier files kept while a set is renamed and
// put back by a call's own rollback alone. The names a writer makes, the
// records of its private folders and the collection of what a killed
// writer left are writer_leftovers'.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "outputs/own_links.h"
#include "outputs/same_file.h"
#include "core/text_io.h"
#include "outputs/directory_lock.h"

namespace quilvane {

// The files of one step, replaced together: each is written under a
// temporary name in a folder of the set's own beside its target (made by
// the call, open only to its process), so that no one else can swap,
// remove or link what it writes, and commit() renames them over their
// targets only once every one has been written, closed and flushed to the
// disk, so a step that fails, is killed or loses power before that leaves
// the earlier set whole. The temporary files not renamed are removed on
// destruction; a killed process leaves them in its folder, which the next
// set of the caller's that writes into the same folder clears where its
// writer is gone and the caller's record names it (writer_leftovers). A
// temporary file takes, at the commit, the earlier file's owner and group
// where the process may set them, and its permission bits (0777 only), by
// its descriptor (a new output has the bits of any file the process
// creates); a hard link to the earlier file keeps the earlier bytes.
class ReplacingFiles {
 public:
  ReplacingFiles();
  ~ReplacingFiles();
  ReplacingFiles(ReplacingFiles&& other) noexcept;
  ReplacingFiles& operator=(ReplacingFiles&& other) noexcept;
  ReplacingFiles(const ReplacingFiles&) = delete;
  ReplacingFiles& operator=(const ReplacingFiles&) = delete;

  // Creates the temporary file of `path` (empty) and returns a descriptor
  // open for writing on it, which the set owns until the commit or its
  // destruction: a writer writes through it or through a duplicate of it,
  // and errors name `path`. The name is resolved once (follow_own_links'
  // rule at every link on the way) and its folder worked on through a
  // descriptor from then on. A device or a pipe is opened as is, without
  // waiting, and written in place (a named pipe no process reads fails at
  // once: "{path}: a named pipe that no process reads"); a symbolic link
  // has the file it points to replaced, the link kept, and a link that
  // points nowhere yet has that file created (a relative link read from
  // the link's folder). What the caller's gone writers left in the folder
  // is put right first, once per set, by the caller's records alone
  // (recover_staged_sets); the set's private folder is recorded before its
  // first file is made.
  Result<int> add(const std::string& path);
  // The outputs as the call's check resolved them: `add` of a path the
  // check named works from that resolution (its folder, its entry's name,
  // what the entry was then) and never walks the path again; one whose
  // folder the check did not reach fails as that folder did. Only a path no
  // check named is resolved when added. A later check's resolutions are
  // taken in place of those of the same paths. Every folder the outputs lie
  // in is locked here, before any file, shared (DirectoryLock::share: where
  // it is a directory replaced as a whole), in the one order of
  // DirectoryLock::take_in_order, after those `counts_as_locked` names, and
  // held until the set goes; a folder that comes before a lock the set holds
  // is only tried, never waited on. A folder of an output added later
  // without the check is locked when added, by the same rule.
  [[nodiscard]] Status take_resolutions(CheckedOutputs checked);
  // A lock the call holds already (exclusive or shared): a folder of the
  // set that is that directory is not locked again.
  void counts_as_locked(const DirectoryLock& lock);
  // The same by the directory's place in the lock order (that of a lock
  // the call has moved on since).
  void counts_as_locked(FolderOrder place) { locked_.push_back(place); }
  // The same opened as text; its errors name `path`.
  Result<TextWriter> add_text(const std::string& path, size_t buffer_size = TextWriter::kDefaultBufferSize);
  // Renames every file, in the order added; the writers must be closed.
  // Each file is flushed to the disk first, and each folder after the
  // renames. Each earlier target is kept in the set's private folder (a
  // hard link, or a copy where the file system refuses links) and replaced
  // by one rename, so it is never missing. All or nothing: when a step
  // fails, the targets renamed before it that still hold this set's file get
  // their earlier files back (or are removed where there was none); a
  // target that another writer has replaced since keeps that writer's file. An
  // earlier file that cannot be put back is moved beside its output under a
  // kept name, which the error gives.
  Status commit();
  // `error` with every temporary name of the set shown as the path it was
  // added for, so that a failed write names the file by its place.
  CoreError shown_in_place(CoreError error) const;

  // A folder the set writes into (defined with the set).
  struct Folder;

 private:
  void discard();
  void remove_set_folders_when_empty();

  struct Staged {
    Folder* folder = nullptr;  // where the target lies; none for one written in place
    std::string name;          // the target's entry in `folder`
    std::string temporary;     // the file's name in the folder's private folder
    std::string path;          // as added
    std::string target;        // the file replaced, as text: `path`, or the file it links to
    // The set's descriptor of the temporary; -1 once a text writer holds the
    // only one, so that a set of thousands of files holds no descriptor each.
    int fd = -1;
    struct stat written {};  // the file created, told apart from another writer's
    bool in_place = false;  // a device or a pipe, written as is
    bool renamed = false;
    std::string kept_name;  // the earlier target kept during the commit, in the private folder; empty where none
    struct stat kept {};    // the file kept under that name
  };
  Folder* folder_of(ResolvedOutput& resolved);
  Status lock_folder(Folder& folder);
  Status keep_earlier(Staged& file);
  // Takes this call's file out of the target again: false only where the
  // earlier file could not be put back (it stays under its kept name).
  bool take_back(Staged& file);
  // Moves what stays under the file's kept name beside its output, for the
  // caller to take; where it is then, as text.
  std::string leave_to_caller(Staged& file);
  Status roll_back(size_t renamed_count, Status status);
  // `name` beside the target, as text.
  static std::string within_folder(const Staged& file, const std::string& name);
  static std::string temporary_text(const Staged& file);

  struct Folders;

  std::vector<Staged> files_;
  std::unique_ptr<Folders> folders_;
  CheckedOutputs checked_;
  // The directories the set holds locked or that the call does, by their
  // place in the one order of the locks (the folder itself).
  std::vector<FolderOrder> locked_;
};

// Writes a file under a temporary name beside `path` and renames it over
// `path` on commit(), so a reader finds either the earlier file or the whole
// new one, never a part. Until commit() succeeds the temporary file is
// removed on every failure and when the writer is destroyed.
class ReplacingWriter {
 public:
  ReplacingWriter() = default;
  ~ReplacingWriter();
  ReplacingWriter(ReplacingWriter&& other) noexcept;
  ReplacingWriter& operator=(ReplacingWriter&& other) noexcept;
  ReplacingWriter(const ReplacingWriter&) = delete;
  ReplacingWriter& operator=(const ReplacingWriter&) = delete;

  static Result<ReplacingWriter> create(const std::string& path,
                                        size_t buffer_size = TextWriter::kDefaultBufferSize);
  // The same from the resolution of `path` by the call's check.
  static Result<ReplacingWriter> create(const std::string& path, CheckedOutputs checked,
                                        size_t buffer_size = TextWriter::kDefaultBufferSize);

  Status write(std::string_view text);
  // Flushes, closes and renames, each checked.
  Status commit();
  const std::string& path() const { return path_; }

 private:
  void discard();

  ReplacingFiles files_;  // declared first: the writer closes before its file is removed
  TextWriter writer_;
  std::string path_;
};

// Gives the new file or directory open as `fd`, which replaces one of status
// `earlier`, the earlier owner and group where the process may set them (a
// group it cannot set gets the bits others have), then the earlier
// permission bits within `bits`, with `while_written` added. Returns the
// bits it is to have in the end. Best effort: a file system that refuses
// either leaves the new one as created.
mode_t take_owner_and_mode(int fd, const struct stat& earlier, mode_t bits, mode_t while_written = 0);

}  // namespace quilvane
