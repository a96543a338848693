// TVLReplacementFile: the new file a save writes. It lives in the target's
// folder (so putting it in place is atomic) and stays invisible until
// Commit: on Linux it has no name at all (O_TMPFILE) and is linked in at
// commit, so a killed save leaves nothing behind. Where the file system
// refuses unnamed files, a hidden ".NAME.vlsave-XXXXXX" file is written and
// renamed instead; it is removed again unless committed. A save killed
// outright in the moment between naming the new file and renaming it over
// the old one leaves it complete under the hidden name; the next save of the
// same target removes such files that no live save holds.
//
// A symbolic link as the target, even one that names a missing file, is
// followed: the file it names is written, the link stays.
#pragma once

#include <memory>
#include <string>

#include "imaging/Stream.h"

class TVLReplacementFile {
 public:
  // Throws std::system_error with the system's reason when the file cannot be made.
  // AllowUnnamed false always takes the named way (for tests of it).
  explicit TVLReplacementFile(const std::string& target, bool AllowUnnamed = true);
  ~TVLReplacementFile();
  TVLReplacementFile(const TVLReplacementFile&) = delete;
  TVLReplacementFile& operator=(const TVLReplacementFile&) = delete;

  TVLFileStream& Stream() { return *fStream; }
  // The file that Commit replaces (the target with its links followed).
  const std::string& Target() const { return fTarget; }
  bool Unnamed() const { return fTemp.empty(); }

  // Flushes the new file to disk and puts it in the target's place with the
  // old file's permissions (a new file's when there was none). False, with
  // the reason in error, when that fails; the old file is then untouched.
  // Sync false skips the waits for the disk, for outputs that can be made
  // again from files that stay (a page exported from a TIFF file).
  bool Commit(std::string& error, bool Sync = true);

  // The file a symbolic link chain ends at (the name itself when it is no link).
  static std::string FollowLinks(const std::string& name);

 private:
  bool LinkIn(std::string& error);
  std::string fTarget, fTemp;
  std::unique_ptr<TVLFileStream> fStream;
  bool fCommitted = false;
};
