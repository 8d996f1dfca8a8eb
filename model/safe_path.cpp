// SPDX-License-Identifier: GPL-2.0-only
// The path rule's walk (see safe_path.h).
#include "safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace model {

namespace {

constexpr int max_links = 40; // as the kernel's own walk

bool others_may_write(const struct stat &st)
{
    // Write permission for the group counts unless the group is gid 0: mode 0775 with gid 1000 is
    // open to others, with gid 0 it is not.
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

bool ours(uid_t uid)
{
    // The effective uid counts, so in a set-uid run "ours" means the program's owner and not the
    // user who started it.
    return uid == 0 || uid == geteuid();
}

// A folder the walk may pass, by the rule; false with the line.
bool passable(int fd, const std::string &shown, char *why, size_t why_size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        snprintf(why, why_size, "'%s': %s", shown.c_str(), strerror(errno));
        return false;
    }
    // The owner is tested before the mode, because an owner can change the mode at will.
    if (!ours(st.st_uid)) {
        snprintf(why, why_size, "'%s' belongs to another user (uid %u): use a folder of root's or your own",
                 shown.c_str(), static_cast<unsigned>(st.st_uid));
        return false;
    }
    // The sticky bit lets a folder like /tmp (mode 1777) pass, since others cannot rename or
    // remove entries there that are not theirs. What they add is caught by the owner tests on
    // folders and links, and by wrong_file on the file.
    if (!others_may_write(st) || (st.st_mode & S_ISVTX))
        return true;
    if (st.st_mode & S_IWOTH)
        snprintf(why, why_size, "'%s' is writable by other users (chmod go-w '%s', or use another folder)",
                 shown.c_str(), shown.c_str());
    else
        snprintf(why, why_size,
                 "'%s' is writable by its group (gid %u) (chmod g-w '%s', or use another folder)",
                 shown.c_str(), static_cast<unsigned>(st.st_gid), shown.c_str());
    return false;
}

// /proc's links to a process's open pipes, sockets and the like, as
// /dev/stderr leads to one, read as "pipe:[4711]": no folder holds a file of
// that name, so the walk would only end in a puzzling ENOENT.
bool names_no_file(int folder, const char *target)
{
    struct statfs fs;
    // The fstatfs confirms that the link lies in procfs, so an ordinary link whose target happens
    // to contain ":[" is still walked.
    return target[0] != '/' && strstr(target, ":[") != nullptr && fstatfs(folder, &fs) == 0 &&
           fs.f_type == PROC_SUPER_MAGIC;
}

// Splits "/var//log/./x" into var, log, x. A ".." is kept, because where it leads depends on the
// links before it and only the walk can tell.
std::deque<std::string> components(const std::string &path)
{
    std::deque<std::string> out;
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at && path.compare(at, end - at, ".") != 0)
            out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string joined(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "log" gives ".", "/log" gives "/", and "/a/log" gives "/a".
std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The folder reached so far, held open, and the path of each folder on
// the way there, "/" first.
struct walk {
    int fd = -1;
    std::vector<std::string> shown;

    ~walk()
    {
        if (fd >= 0)
            close(fd);
    }

    // Moves on to `next`, opened from the folder held, if it passes.
    bool enter(int next, std::string name, char *why, size_t why_size)
    {
        // next belongs to this function from the call on: closed on a refusal, otherwise held as
        // fd until the next move. Callers must not close it.
        if (!passable(next, name, why, why_size)) {
            close(next);
            return false;
        }
        if (fd >= 0)
            close(fd);
        fd = next;
        shown.push_back(static_cast<std::string &&>(name));
        return true;
    }

    bool from_root(char *why, size_t why_size)
    {
        // An absolute link target also restarts the walk here, so the trail gathered so far is
        // dropped.
        shown.clear();
        const int next = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            snprintf(why, why_size, "'/': %s", strerror(errno));
            return false;
        }
        return enter(next, "/", why, why_size);
    }

    // "..": the folder the held one was entered from (held to the rule
    // again: only root or the caller can have moved it), or "/" itself.
    bool up(char *why, size_t why_size)
    {
        if (shown.size() == 1)
            return true;
        const int next = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            snprintf(why, why_size, "'%s/..': %s", shown.back().c_str(), strerror(errno));
            return false;
        }
        // Two entries come off because enter() puts one back: from "/", "/a", "/a/b" the trail
        // shrinks to "/", and then "/a" is pushed again.
        shown.pop_back();
        std::string name = shown.back();
        shown.pop_back();
        return enter(next, static_cast<std::string &&>(name), why, why_size);
    }

    // The place of `name` in the folder held, which it takes over.
    void finish(place &out, const std::string &name, const std::string &file)
    {
        // Setting fd to -1 keeps ~walk from closing the folder that out now owns. out should hold
        // no folder on entry, as its dir is overwritten without a close.
        out.dir = fd;
        fd = -1;
        out.name = name;
        out.shown = file;
    }
};

} // namespace

place &place::operator=(place &&other) noexcept
{
    // A self-move must be left alone, or the folder would be closed and then kept. Setting
    // other.dir to -1 leaves one owner for the descriptor.
    if (this != &other) {
        if (dir >= 0)
            close(dir);
        dir = other.dir;
        other.dir = -1;
        name = static_cast<std::string &&>(other.name);
        shown = static_cast<std::string &&>(other.shown);
    }
    return *this;
}

place::~place()
{
    if (dir >= 0)
        close(dir);
}

// Walks the path one name at a time, opening each entry from the folder already held, so that
// renaming a folder behind the walk cannot redirect it. On success out holds the last folder and
// the name in it; the file itself may be missing and is left for the caller to open.
bool open_place(const char *path, place &out, char *why, size_t why_size, bool follow_last)
{
    std::string whole = path;
    if (whole.empty()) {
        snprintf(why, why_size, "an empty path names no file");
        return false;
    }
    std::string shown = whole; // the file's path as the caller knows it
    // A relative path is walked from "/" as well, so the folders above the working folder are held
    // to the rule too, while shown keeps the path as it was given.
    if (whole[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            snprintf(why, why_size, "%s: the working folder: %s", path, strerror(errno));
            return false;
        }
        whole = joined(cwd, whole);
    }
    std::deque<std::string> todo = components(whole);
    // The last character has to be looked at because components() drops a trailing slash: "logs/"
    // would otherwise pass as a file named logs.
    if (todo.empty() || whole.back() == '/' || todo.back() == "..") {
        snprintf(why, why_size, "%s: not the name of a file", path);
        return false;
    }
    walk w;
    if (!w.from_root(why, why_size))
        return false;
    for (int links = 0; !todo.empty();) {
        const std::string name = todo.front();
        todo.pop_front();
        const bool last = todo.empty();
        if (name == "..") {
            if (!w.up(why, why_size))
                return false;
            continue;
        }
        const std::string here = joined(w.shown.back(), name);
        // O_PATH with O_NOFOLLOW opens the entry itself, even a link, without reading it or
        // waiting on a FIFO. The fstat and readlinkat that follow then speak of this one entry,
        // whatever happens to its name.
        const int fd = openat(w.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // A missing last name is a success, so that a caller can make the file; a missing folder
        // on the way is an error.
        if (fd < 0 && errno == ENOENT && last) {
            w.finish(out, name, shown);
            return true;
        }
        if (fd < 0 || fstat(fd, &st) != 0) {
            snprintf(why, why_size, "'%s': %s", here.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            return false;
        }
        // Without follow_last, a link as the last name is not followed but handed back below like
        // a file, for the caller to judge.
        if (S_ISLNK(st.st_mode) && (follow_last || !last)) {
            char target[PATH_MAX];
            // n rises above 0 only if the owner and count tests pass and the link is read. Each
            // refusal writes its own line, and the one test after the close covers them all.
            ssize_t n = -1;
            if (!ours(st.st_uid))
                snprintf(why, why_size,
                         "'%s' is a symbolic link of another user (uid %u), not followed: name a "
                         "path of root's or your own",
                         here.c_str(), static_cast<unsigned>(st.st_uid));
            else if (++links > max_links)
                snprintf(why, why_size, "'%s': %s", here.c_str(), strerror(ELOOP));
            else if ((n = readlinkat(fd, "", target, sizeof(target) - 1)) <= 0)
                snprintf(why, why_size, "'%s': %s", here.c_str(),
                         n < 0 ? strerror(errno) : "an empty symbolic link");
            close(fd);
            if (n <= 0)
                return false;
            // readlinkat adds no NUL, which is why it was given one byte less than the buffer
            // holds.
            target[n] = '\0';
            if (names_no_file(w.fd, target)) {
                snprintf(why, why_size,
                         "'%s' is /proc's link to %s, which has no name to open: name a file",
                         here.c_str(), target);
                return false;
            }
            std::deque<std::string> ahead = components(target);
            if (last && (ahead.empty() || target[n - 1] == '/' || ahead.back() == "..")) {
                snprintf(why, why_size, "'%s' leads to '%s', not the name of a file", here.c_str(),
                         target);
                return false;
            }
            // The file's path from here on is where the link leads.
            if (last)
                shown = target[0] == '/' ? std::string(target) : joined(folder_of(shown), target);
            todo.insert(todo.begin(), ahead.begin(), ahead.end());
            if (target[0] == '/' && !w.from_root(why, why_size))
                return false;
            continue;
        }
        if (last) {
            // This descriptor served only for the look at the entry. The caller opens the name
            // again with the flags it needs, and should check what it then gets, as with
            // wrong_file.
            close(fd);
            w.finish(out, name, shown);
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            snprintf(why, why_size, "'%s': %s", here.c_str(), strerror(ENOTDIR));
            return false;
        }
        if (!w.enter(fd, here, why, why_size))
            return false;
    }
    snprintf(why, why_size, "%s: not the name of a file", path);
    return false;
}

bool in_shared_folder(const place &p)
{
    struct stat st;
    // A folder that cannot be examined counts as shared, the stricter answer. The sticky bit is no
    // excuse here, unlike in passable(): /tmp may be walked through, yet is shared.
    return fstat(p.dir, &st) != 0 || others_may_write(st);
}

const char *file_kind(mode_t mode)
{
    // Null stands for a regular file, so a caller has to rule that out before printing the result.
    return S_ISREG(mode)                      ? nullptr
           : S_ISDIR(mode)                    ? "a directory"
           : S_ISCHR(mode) || S_ISBLK(mode)   ? "a device"
           : S_ISFIFO(mode)                   ? "a FIFO"
           : S_ISSOCK(mode)                   ? "a socket"
           : S_ISLNK(mode)                    ? "a symbolic link"
                                              : "not a regular file";
}

std::string wrong_file(int fd, const place &p, uid_t owner, const char *what, struct stat &st)
{
    char words[200];
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    const char *kind = file_kind(st.st_mode);
    // A shared folder tightens the owner test even for any_owner: run as uid 1000, a file of uid
    // 1001 is refused in /tmp but accepted in a folder only root can write. p must be the place fd
    // was opened from.
    const bool shared = in_shared_folder(p);
    if (kind != nullptr)
        snprintf(words, sizeof(words), "%s, not %s", kind, what);
    else if (st.st_nlink > 1)
        // A second name would be written through, or keep what a change
        // replaces. (No name at all is a state that a change replaced
        // since it was opened: read, it is still the state it was.)
        snprintf(words, sizeof(words), "%ju hard links to it, %s has one",
                 static_cast<uintmax_t>(st.st_nlink), what);
    else if ((owner == our_owner || shared) && !ours(st.st_uid))
        snprintf(words, sizeof(words), "a file of another user (uid %u)%s, not taken for %s",
                 static_cast<unsigned>(st.st_uid), shared ? " in a folder others may write" : "",
                 what);
    else if (owner != any_owner && owner != our_owner && st.st_uid != owner)
        snprintf(words, sizeof(words), "a file of uid %u, not of uid %u, not taken for %s",
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner), what);
    else
        return "";
    return words;
}

int open_folder_for_reading(const place &p)
{
    // p.dir was opened with O_PATH, which allows neither reading nor fsync; opening "." from it
    // gives a usable descriptor of the same folder, for the caller to close.
    return openat(p.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string folder_shown(const place &p)
{
    return folder_of(p.shown);
}

} // namespace model
