// Files and folders: existence, whole-file read and write, delete, folder
// creation, enumeration with a wildcard, and a streaming writer.
//
// Contracts:
//  - Every write replaces the target whole: the bytes go to a temporary file in
//    the target's own folder, which is flushed and then renamed over the target.
//    A crash at any moment leaves either the old file or the new one under the
//    real name, never a half-written one (at worst a stray ".<name>.tmp-*" file
//    beside it). By default the flush reaches the disk (fsync), so this holds
//    across a power cut too; Flush::ToSystem stops at the operating system,
//    for bulk writes whose contents are verified again anyway (about a
//    millisecond saved per file).
//  - Failures are thrown as IoError whose text names the path and the system's
//    reason ("Could not write \"/x/y\": No space left on device"). Callers that
//    report failures as texts use what() as the description.
//  - Nothing here keeps state; the functions may be called from any thread (the
//    hashing worker pool reads files off the main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#pragma GCC visibility push(default)

namespace kt {

struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Flush { ToDisk, ToSystem };

class Files {
 public:
  using Path = std::filesystem::path;

  // A regular file (or a link to one); folders do not count.
  static bool Exists(const Path& path);
  static bool DirectoryExists(const Path& path);

  static std::string ReadAllText(const Path& path);
  static std::vector<std::uint8_t> ReadAllBytes(const Path& path);

  // The folder must exist; see the file comment for how the file is replaced.
  static void WriteAllBytes(const Path& path, std::span<const std::uint8_t> bytes, Flush flush = Flush::ToDisk);
  static void WriteAllText(const Path& path, std::string_view text, Flush flush = Flush::ToDisk);
  // For files that hold a key or a password: readable by the owner only (0600)
  // from the moment the file exists, whatever the old file's mode was.
  static void WriteOwnerOnlyText(const Path& path, std::string_view text);

  // Deletes a file. A missing file is not an error; a folder is.
  static void Delete(const Path& path);

  // Creates the folder and any missing parents; an existing folder is fine.
  static void CreateDirectories(const Path& path);

  // The regular files directly inside `folder` whose names match `wildcard`
  // ("*" any run, "?" one character, "[...]" a set), sorted by name. Hidden
  // files match only a pattern that starts with ".". A missing folder is an error.
  static std::vector<Path> Enumerate(const Path& folder, std::string_view wildcard = "*");

  // The first symbolic link among the components of `path` below `root` (the
  // root itself and the folders above it are not looked at), or an empty path.
  // `path` must be `root` or lie under it; a path that does not is its own answer.
  static Path FindLinkBelow(const Path& root, const Path& path);

  // The folder part of a path as text ("a/b/c.txt" -> "a/b"); empty when none.
  static std::string DirectoryName(std::string_view path);

  // True for a name that stays inside the folder it is joined to: not empty, not
  // "." or "..", no "/" or "\\" (so neither absolute nor nested), no NUL.
  static bool IsPlainFileName(std::string_view name);
};

// Writes one file as a stream of chunks with the same replace-whole guarantee:
// the temporary file is opened on the first Write (or by Commit, for an empty
// file), and only Commit puts it under the target's name. Destroying the writer
// without Commit removes the temporary file. Not copyable.
class AtomicFileWriter {
 public:
  // `mode` is the new file's permission bits before the umask.
  explicit AtomicFileWriter(std::filesystem::path target, Flush flush = Flush::ToDisk, unsigned mode = 0666);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(std::span<const std::uint8_t> bytes);
  // Flushes, closes and renames over the target. Throws IoError; after a
  // failure the temporary file is gone and the target is untouched.
  void Commit();
  // Removes the temporary file; the target is untouched.
  void Discard() noexcept;

  const std::filesystem::path& target() const { return target_; }
  std::uint64_t size() const { return size_; }

 private:
  void Open();
  std::filesystem::path target_;
  Flush flush_;
  unsigned mode_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

}  // namespace kt
#pragma GCC visibility pop
