// Writing a file under a name that others may change: a save's new file and
// its rename, a trace opened in place.
//
// A path checked and later used by its name again can be changed in between
// by anyone who may write one of its folders: a link swapped in for a folder
// or for the file sends the write where the check never looked. `hold_path`
// resolves the path once, one name at a time from folders held open, each
// link decided on and read through the folder that holds it; everything
// after it goes through the held folder and the held entry, never the path.
//
// The layer's parts: held_path.cpp (the walk), held_rules.cpp (who may
// write or replace what the walk held, the kernel's rules for sticky
// folders), held_write.cpp (a save's new file, its attributes and name, a
// trace's open, the process's shared traces).
#pragma once

#include <cstdio>
#include <string>

#include "platform/file_io.h"

namespace os {

// Why a held regular file has no folder a save could use: the name a link
// of /proc reads (/dev/stdout, /proc/self/fd/N) leads to no file of its own
// any more, or cannot be reached.
enum class Unnamed {
  no,           // named: `folder` and `name` are the file's own
  deleted,      // a file that no name leads to any more ("<name> (deleted)")
  out_of_reach, // its folder cannot be entered, or its name cannot be read
                // (a folder deeper than the system gives a name of): `error`
};

// A path resolved by `hold_path`.
struct HeldPath {
  File folder;       // the folder that holds `name`
  std::string name;  // the last name in it; "." when the path names the folder itself
  File entry;        // what the name held when the walk reached it, a link not followed; empty: nothing yet
  bool through_link = false;  // the path's last part was a link: the file is the one it leads to
  std::string shown;          // the path with its last links resolved, as a message names the file
                              // ("" for a file of /proc whose name the system does not give)
  std::string link;           // the link a refusal (Hold::link_refused) is about, its folders resolved
  // A link of /proc leads to a regular file whose own folder is not held:
  // `entry` holds the file, `folder` and `name` the link (the file can be
  // written through it, not replaced); `error` says why, for out_of_reach.
  Unnamed unnamed = Unnamed::no;
  int error = 0;
  bool exists() const { return entry.valid(); }
};

enum class Hold {
  held,
  // The path leads through a symbolic link in a folder with the sticky bit
  // that anyone may write, owned by neither this process's user nor the
  // folder's owner. The kernel refuses to follow such a link when its rule
  // for them (fs.protected_symlinks) is on; the walk refuses it with the rule
  // off as well, since such a link is the classic way to make a privileged
  // program write another user's file. Every link of the path counts, those
  // in its folders too.
  link_refused,
  failed,  // a folder cannot be reached: the system's error in last_error()
};

// Resolves `path` as the kernel would, from the working folder or the root:
// "." and ".." as the folders reached say, at most 40 links. A missing last
// name is no failure (the entry stays empty: a file to be made there); a
// path that ends in "/", "." or ".." names the folder reached ("."). A link
// in /proc (a descriptor of /proc/self/fd, /proc/self itself) is followed as
// the system follows it, to the object it stands for, whether or not its
// text can be read (a file in a folder deeper than the system names). A
// regular file at its end is then reached again by the name the link reads,
// which must lead to that same file; where it does not, or the name cannot
// be read or walked, the file is held through the link (`unnamed`).
Hold hold_path(const std::string& path, HeldPath& out);

// The status of what the name held (a link not followed), as `file_status`.
bool held_status(const HeldPath& h, FileStatus& out);
// What a held entry that is no regular file and no folder is, for a
// refusal: "it is a pipe", "it leads to a device" (through a link), ...
std::string special_file_text(const HeldPath& h);
// The longest file name the held folder takes (255 when the system does not say).
std::size_t name_max(const File& folder);

// ---------------------------------------------------------------------------
// Rules: held_rules.cpp.

// Whether this process (its effective user) may write the held entry.
bool may_write(const HeldPath& h);
// Whether this process may replace (rename over, or remove) the held entry
// in its folder. In a folder with the sticky bit (/tmp) only the owner of
// the entry, the owner of the folder, or a process with the privilege to
// override file ownership (CAP_FOWNER) may; false with EPERM otherwise. A
// folder without the bit leaves it to the folder's write permission, not
// checked here.
bool may_replace(const HeldPath& h);

// The kernel's settings for opening existing files in sticky folders
// (fs.protected_regular, fs.protected_fifos): 0, 1 or 2.
struct StickySettings {
  int regular = 0;
  int fifos = 0;
};
// Where the settings are read from. The machine's: the two files of
// /proc/sys/fs (0 where one cannot be read).
class StickySettingsSource {
 public:
  virtual ~StickySettingsSource() = default;
  virtual StickySettings read() const = 0;
};
const StickySettingsSource& machine_sticky_settings();
// The source the rule below reads from now on (the machine's unless a test
// puts another in its place); the previous one is returned. The source must
// outlive its use.
const StickySettingsSource& use_sticky_settings(const StickySettingsSource& source);

// Which of the kernel's rules for files in sticky folders refuses this
// process to open the held entry for writing, as the kernel refuses an
// open with O_CREAT: a FIFO or regular file owned by neither this process's
// user nor the folder's owner, in a folder with the sticky bit that
//  - anyone may write (the rule at 1): refused whatever the setting, 0 too:
//    another user's FIFO would hold the open for as long as they like, and
//    their file is theirs to lay out for a privileged run;
//  - its group may write (the rule at 2): refused where the machine's
//    setting for that kind of file is 2.
// Root is no exception, as the kernel makes none: the owner of a shared
// folder may replace a file of root's in it, not open it for writing.
enum class StickyRule { none, world_writable, group_writable };
StickyRule sticky_rule(const HeldPath& h);
inline bool protected_in_sticky_folder(const HeldPath& h) { return sticky_rule(h) != StickyRule::none; }

// What stands in the way of replacing an entry: the root of a mount (a file
// or folder mounted there; a rename can never replace it), and the
// attributes that forbid changing the entry's name (in a folder: any
// entry's) or content.
struct EntryAttributes {
  bool mount_root = false;
  bool append_only = false;  // chattr +a
  bool immutable = false;    // chattr +i
};
// Of the held entry, and of the folder that holds it.
bool entry_attributes(const HeldPath& h, EntryAttributes& entry, EntryAttributes& folder);

// ---------------------------------------------------------------------------
// Writing: held_write.cpp.

// A save's new file, made in the held folder `dir` open for writing and
// closed to every other user until it is given its access: unnamed
// (O_TMPFILE, `name` empty) where the file system makes such files, so that
// no one can name it at all; else named `prefix`, six random letters and
// digits, `suffix` (created exclusively, never through a link) with no
// permission for anyone, a default ACL of the folder masked to nothing.
bool create_closed_file(const File& dir, const std::string& prefix, const std::string& suffix, File& out,
                        std::string& name);
// Whether create_closed_file makes unnamed files where it can (the default),
// or always named ones (a test of that way); the previous choice returned.
bool use_unnamed_files(bool on);

// Gives the closed file `f` its access, in an order in which it never grants
// more than at the end: with `like` (the file it replaces), that file's
// owner and group as far as this process may (both with the privilege to
// give files away, CAP_CHOWN, which root normally holds; else the group,
// when the process belongs to it), exactly its access ACL (none when it had
// none), its permission bits and the other extended attributes this process
// can read (user.* always, security.* and trusted.* as far as the system
// shows them); without, what the folder `dir` gives a new file (its default
// ACL, else 0666 less the umask). False with the error, and in `failed` the
// attribute that could not be read or set when one could not: the file
// would otherwise let other users do more or less than `like` does.
bool give_access(const File& dir, const File* like, const File& f, std::string& failed);

// Names an unnamed file made by create_closed_file in `dir` (`prefix`, six
// letters, `suffix`), once it is final; its new name in `name`. A named file
// keeps its name (true).
bool name_closed_file(const File& dir, const File& f, const std::string& prefix, const std::string& suffix,
                      std::string& name);

// Opens what `h` holds for writing in place (a regular file is emptied
// first), or makes the new file there (permissions 0666 less the umask):
// never another file swapped in under the name since it was held (EAGAIN).
// A FIFO with no reader fails with ENXIO unless `wait`, which waits for one.
// A socket reached through /proc/self/fd (as /dev/stderr) is this process's
// own descriptor and is duplicated.
bool open_held_for_writing(const HeldPath& h, bool wait, File& out);

// The refusals every writer of a file the user names gives, in one wording:
//  - of a path that leads through `link`, a link the system would not follow
//    for this user (Hold::link_refused);
std::string link_refusal_text(const std::string& link);
//  - of a path `hold_path` did not hold, from the walk's `held` and
//    last_error() right after it: that link, a missing folder said plainly,
//    anything else as a name that cannot be examined (which may hold a file,
//    so is never taken for a new one);
std::string hold_refusal_text(const HeldPath& held);
//  - of a held FIFO or regular file that `sticky_rule` refuses.
std::string sticky_file_refusal(const HeldPath& held);
//  - of a held regular file whose own folder is not held (`unnamed`), where
//    a save needs that folder to put the new file in.
std::string unnamed_refusal(const HeldPath& held);

// Opens a trace the run writes as it goes (the dumps the model writes) in
// place: the path resolved once by `hold_path` (a link to a file opens that
// file; the link rule above), the file opened through its held folder (a
// regular file emptied, a new one made) and never through a name swapped
// since. Another user's FIFO or regular file in a sticky folder is refused
// as `sticky_rule` says. A FIFO no one reads yet is waited for, after the
// line "<prefix>: waiting for a reader on the FIFO <path>" on `err`. A
// device, a pipe or a socket (/dev/null, /dev/stderr) takes the trace as it
// is, and so does the file a link of /proc holds whose folder is out of
// reach. Null after the line "<prefix>: write to <path> failed: <reason>" on
// `err` when the path cannot take the trace; the stream is the caller's to
// close.
std::FILE* open_trace(const std::string& path, const char* prefix, std::FILE* err);

// The process's one open of a trace, shared by every model it makes: the
// first call for a path opens it with `open_trace` (saying a refusal on
// `err`), and every later call gets the same stream, or null without a word
// when the first open failed. `first` (when given) is set when this call
// opened it. The stream belongs to the process: callers never close it.
std::FILE* shared_trace(const std::string& path, const char* prefix, std::FILE* err, bool* first = nullptr);
// Closes and forgets the shared trace of `path` (a test that names the same
// path again wants a new open); later calls open it anew.
void close_shared_trace(const std::string& path);

}  // namespace os
