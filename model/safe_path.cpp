// SPDX-License-Identifier: GPL-2.0-only
// Folders opened following no link (see safe_path.h).
#include "safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace model {

namespace {

// As <linux/openat2.h>, which older toolchains lack.
struct open_how_args {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t resolve_no_symlinks = 0x04;

int openat2_no_symlinks(int base, const char *path, int flags)
{
#ifdef SYS_openat2
    open_how_args how{static_cast<uint64_t>(flags), 0, resolve_no_symlinks};
    return static_cast<int>(syscall(SYS_openat2, base, path, &how, sizeof(how)));
#else
    (void)base, (void)path, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// A folder the walk may pass: root's or the caller's, and writable by no
// one else (other users, or a group of neither) unless it is sticky.
bool trusted_folder(int fd, const std::string &shown, char *why, size_t why_size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        snprintf(why, why_size, "%s: %s", shown.c_str(), strerror(errno));
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(why, why_size, "%s: a folder of another user (uid %u), not used", shown.c_str(),
                 static_cast<unsigned>(st.st_uid));
        return false;
    }
    const bool others_write = (st.st_mode & S_IWOTH) ||
                              ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getegid());
    if (others_write && !(st.st_mode & S_ISVTX)) {
        snprintf(why, why_size, "%s: a folder other users may write, not sticky, not used",
                 shown.c_str());
        return false;
    }
    return true;
}

// The walk of the folders one by one, for kernels without openat2.
int open_folders_one_by_one(int base, const std::string &folders, char *why, size_t why_size)
{
    std::string shown = folders[0] == '/' ? "/" : ".";
    int fd = folders[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                               : openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t at = 0; fd >= 0 && trusted_folder(fd, shown, why, why_size);) {
        at = folders.find_first_not_of('/', at);
        if (at == std::string::npos)
            return fd;
        const size_t end = std::min(folders.find('/', at), folders.size());
        const std::string part = folders.substr(at, end - at);
        shown = folders.substr(0, end);
        at = end;
        if (part == ".")
            continue;
        const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        struct stat st;
        close(fd);
        fd = next;
        if (fd < 0 && fstatat(base, shown.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            snprintf(why, why_size, "%s: a symbolic link among the folders, not followed",
                     shown.c_str());
            return -1;
        }
        if (fd < 0)
            snprintf(why, why_size, "%s: %s", shown.c_str(), strerror(err));
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

place &place::operator=(place &&other) noexcept
{
    if (this != &other) {
        if (dir >= 0)
            close(dir);
        dir = other.dir;
        other.dir = -1;
        name = std::move(other.name);
        shown = std::move(other.shown);
    }
    return *this;
}

place::~place()
{
    if (dir >= 0)
        close(dir);
}

bool open_place(int base, const char *path, place &out, char *why, size_t why_size)
{
    const std::string whole = path;
    const size_t slash = whole.rfind('/');
    const std::string folders =
        slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        snprintf(why, why_size, "%s: not the name of a file", path);
        return false;
    }
    int fd = openat2_no_symlinks(base, folders.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOSYS)
        fd = open_folders_one_by_one(base, folders, why, why_size);
    else if (fd < 0 && errno == ELOOP)
        snprintf(why, why_size, "%s: a symbolic link among the folders, not followed",
                 folders.c_str());
    else if (fd < 0)
        snprintf(why, why_size, "%s: %s", folders.c_str(), strerror(errno));
    if (fd < 0)
        return false;
    place p;
    p.dir = fd;
    p.name = name;
    p.shown = whole;
    out = std::move(p);
    return true;
}

int open_folder_for_reading(const place &p)
{
    return openat(p.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace model
