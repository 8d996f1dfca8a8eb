// SPDX-License-Identifier: GPL-2.0-only
// The folder of a path the lab writes to, reached as if someone hostile
// owned its folders: no symbolic link among them is followed, and every
// name inside is then opened relative to the folder's descriptor, so that
// a folder renamed or a link planted meanwhile sends nothing elsewhere.
//
// openat2(2) with RESOLVE_NO_SYMLINKS does it in one call. Where the
// kernel lacks it (before Linux 5.6, and under qemu-user), each folder is
// opened in turn with O_NOFOLLOW, and each must be root's or the caller's
// and writable by nobody else unless it is sticky (/tmp), since a folder
// another user may change could be changed between two of those opens.
#pragma once

#include <fcntl.h>
#include <stddef.h>

#include <string>

#ifndef O_PATH
#define O_PATH 010000000 // as on x86 and MIPS, for C libraries that lack it
#endif

namespace model {

// A name in a folder held open (O_PATH).
struct place {
    int dir = -1;      // the folder
    std::string name;  // the last component, never empty, "." or ".."
    std::string shown; // the whole path, for messages

    place() = default;
    place(const place &) = delete;
    place &operator=(const place &) = delete;
    place &operator=(place &&other) noexcept;
    ~place();
};

// Opens the folder of `path` (relative paths from `base`, a folder's
// descriptor or AT_FDCWD), following no link. False, with a line naming
// the path and why, on anything else.
bool open_place(int base, const char *path, place &out, char *why, size_t why_size);

// The folder itself, opened for reading (to sync it or list it); -1 with
// errno when it cannot be.
int open_folder_for_reading(const place &p);

} // namespace model
