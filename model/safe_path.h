// SPDX-License-Identifier: GPL-2.0-only
// The one rule for a path that swadm-sim or the in-process model writes,
// possibly as root beside other local users:
//
// - every folder from / down belongs to root or the caller (the effective
//   uid) and no one else may write it: not other users, and not a group
//   other than root's;
// - a folder that others may write but that is sticky (/tmp) may be passed
//   through: the next name must then belong to root or the caller, and a
//   file kept there directly is checked for that on its descriptor;
// - a symbolic link, the last name's too, is followed only when it belongs
//   to root or the caller, and where it leads is held to the same rule;
// - anything else is refused, before anything is made, with one line that
//   names the folder and the fix.
//
// The folder that holds the last name is kept open, so that every later
// step works relative to it: a folder that passed cannot be swapped by
// another user. No folder is made here: a missing one is refused.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#ifndef O_PATH
#define O_PATH 010000000 // as on x86 and MIPS, for C libraries that lack it
#endif

namespace model {

// A name in a folder held open (O_PATH).
struct place {
    int dir = -1;      // the folder
    std::string name;  // the last component, never empty, "." or ".."
    std::string shown; // the path of the file, for messages

    place() = default;
    place(const place &) = delete;
    place &operator=(const place &) = delete;
    place(place &&other) noexcept { *this = static_cast<place &&>(other); }
    place &operator=(place &&other) noexcept;
    ~place();
};

// Walks `path` by the rule above (a relative path from the working folder,
// whose own folders are held to it too) to the folder of its last name,
// following the links the rule allows, the last name's included unless
// `follow_last` is false. True with `out` set; the name there may not
// exist yet. False, with one line in `why`, on anything else.
bool open_place(const char *path, place &out, char *why, size_t why_size, bool follow_last = true);

// Others may write the place's folder (it passed as sticky): a file there
// must belong to root or the caller.
bool in_shared_folder(const place &p);

// What is wrong with the file open on `fd` as `what` ("a lock") that the
// model keeps at `p`, in words that follow its path ("a directory, not a
// lock"), or "" when nothing: it must be a regular file with one link,
// owned by `owner` (any_owner: anyone; our_owner: root or the caller), and
// in a shared folder by root or the caller whatever `owner` says. `st` is
// its status.
constexpr uid_t any_owner = static_cast<uid_t>(-1);
constexpr uid_t our_owner = static_cast<uid_t>(-2);
std::string wrong_file(int fd, const place &p, uid_t owner, const char *what, struct stat &st);

// What a file of `mode` is, when it is not a regular file ("a FIFO",
// "a directory", ...), or null.
const char *file_kind(mode_t mode);

// The folder itself, opened for reading (to sync it or list it); -1 with
// errno when it cannot be.
int open_folder_for_reading(const place &p);

// The path of the place's folder, for messages.
std::string folder_shown(const place &p);

} // namespace model
