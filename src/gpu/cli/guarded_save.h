// A file the program saves for the user (the logits file of --kld-save, the
// M-RoPE dump), written so that a save never hurts what the name held:
//
//  - the path is resolved once, each of its folders held open as it is
//    reached and each link decided on and read through the folder that
//    holds it; the checks, the temporary file, the rename and the copied
//    attributes all go through the held folder, never the path again, so a
//    link another user swaps in afterwards (for a folder or for the file)
//    changes nothing.
//  - written to a new file in the same folder that no other user can open
//    before it is final: made unnamed (O_TMPFILE) where the file system
//    makes such files, else with no permission for anyone (a default ACL of
//    the folder masked to nothing), and given its owner, mode, ACL and
//    attributes before any other user could name it. A successful close()
//    names it "<name>.XXXXXX.partial" (six random letters; the name cut
//    short when the whole would be longer than the folder takes; on a file
//    system without unnamed files it has that name from the start, created
//    exclusively) and renames it to the name. A save destroyed before (an
//    error on the way) removes its file and leaves whatever was under the
//    name untouched. Two runs saving to one path each write their own file,
//    and the path ends up holding one of them whole.
//  - a path that is a symbolic link saves to the file the link leads to, in
//    that file's folder (nothing is created in the link's folder, and the
//    link stays); a link the system would not follow for this user (one in
//    a sticky folder anyone may write, owned by neither this user nor the
//    folder's owner) is refused, whether or not the system's rule is on, and
//    so is a path that cannot be examined (never taken for a new file).
//  - an existing file keeps its permission bits, exactly its access ACL (none
//    when it had none, whatever the folder's default ACL gives a new file),
//    the other extended attributes this process can read, and its owner and
//    group as far as the process may give them (all of them when it runs as
//    root); an attribute that cannot be copied refuses the save. One this
//    process may not write is refused, and so is one the rename could not
//    replace: another user's file in a folder with the sticky bit (/tmp), a
//    file mounted over the name, a file with the append-only or immutable
//    attribute or in a folder with one, and, since the new file is made
//    beside it, a file in a folder this process may not write. Another
//    user's file in a sticky folder is refused even to root where the
//    system's rule refuses to open it (`os::sticky_rule`: a folder anyone
//    may write, whatever fs.protected_regular says; one its group may write
//    where the setting is 2). A file a link of /proc leads to (/dev/stdout)
//    is refused when it has no folder a save could use: a deleted file, or
//    one whose folder cannot be entered. A refusal leaves no temporary file.
//
// Every refusal is found by create(), so a save checked with save_precheck()
// before a long run fails only on a write error (a full disk) or on a change
// made to the folder in the meantime.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/held_path.h"

namespace tolvex {

class GuardedSave {
 public:
  GuardedSave() = default;
  GuardedSave(const GuardedSave&) = delete;
  GuardedSave& operator=(const GuardedSave&) = delete;
  ~GuardedSave();

  // Creates the temporary file; false when it cannot be created, when the
  // file may not be written or replaced, or when the path is or leads to a
  // folder or anything else but a regular file (a rename could never put the
  // file there, or would replace a device, a pipe or a socket).
  bool create(const std::string& path);
  bool is_open() const { return file_.valid(); }
  // Appends bytes; the first failure is kept for close().
  void write(const void* data, size_t bytes);
  // A stdio stream onto the temporary file, for writers that print lines
  // (null when no file is open). It belongs to this save: close() and the
  // destructor close it.
  FILE* stream();
  // Closes the file and gives it its name; false when any write, the close
  // or the rename failed (the temporary file is then removed).
  bool close();
  // Removes the temporary file; the name keeps what it held.
  void abandon();
  // Why the last create() or close() failed: the system's reason, or what
  // the path is that a save cannot replace.
  const std::string& error() const { return error_; }

 private:
  friend bool save_precheck(const std::string& path, std::string& reason);
  void fail(int code);
  // Whether the file can be saved to what the path held: false with the
  // reason in error_ (nothing made yet).
  bool check(const os::HeldPath& held);
  // Makes the new file in the held folder and gives it its access.
  bool make(os::HeldPath& held);
  // Gives an unnamed file its temporary name (a named one has it).
  bool name_file();
  os::File file_;
  os::File folder_;  // the folder the file is saved in, held since create()
  FILE* stream_ = nullptr;
  // The file's and the temporary file's names in the folder (the latter
  // empty while the file is unnamed), the temporary name's start, the error.
  std::string name_, temp_, temp_prefix_, error_;
};

// The check a save path gets before the run that produces the file: the
// temporary file can be created beside it as the save will create it (and is
// removed again). True, or false with the reason in `reason`.
bool save_precheck(const std::string& path, std::string& reason);

}  // namespace tolvex
