// SPDX-License-Identifier: GPL-2.0-only
// The path rule's walk (see safe_path.h).
#include "safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace model {

namespace {

constexpr int max_links = 40; // as the kernel's own walk

bool others_may_write(const struct stat &st)
{
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

bool ours(uid_t uid)
{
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
    if (!ours(st.st_uid)) {
        snprintf(why, why_size, "'%s' belongs to another user (uid %u): use a folder of root's or your own",
                 shown.c_str(), static_cast<unsigned>(st.st_uid));
        return false;
    }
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

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The folders passed so far, "/" first, each held open.
struct walk {
    std::vector<int> fds;
    std::vector<std::string> shown;

    ~walk() { drop(0); }

    void drop(size_t keep)
    {
        while (fds.size() > keep) {
            close(fds.back());
            fds.pop_back();
            shown.pop_back();
        }
    }

    bool push(int fd, std::string name, char *why, size_t why_size)
    {
        if (!passable(fd, name, why, why_size)) {
            close(fd);
            return false;
        }
        fds.push_back(fd);
        shown.push_back(static_cast<std::string &&>(name));
        return true;
    }

    bool from_root(char *why, size_t why_size)
    {
        drop(0);
        const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            snprintf(why, why_size, "'/': %s", strerror(errno));
            return false;
        }
        return push(fd, "/", why, why_size);
    }
};

} // namespace

place &place::operator=(place &&other) noexcept
{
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

bool open_place(const char *path, place &out, char *why, size_t why_size)
{
    std::string whole = path;
    if (whole.empty()) {
        snprintf(why, why_size, "an empty path names no file");
        return false;
    }
    std::string shown = whole; // the file's path as the caller knows it
    if (whole[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            snprintf(why, why_size, "%s: the working folder: %s", path, strerror(errno));
            return false;
        }
        whole = joined(cwd, whole);
    }
    std::deque<std::string> todo = components(whole);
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
            w.drop(std::max<size_t>(w.fds.size() - 1, 1));
            continue;
        }
        const std::string here = joined(w.shown.back(), name);
        const int fd = openat(w.fds.back(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 && errno == ENOENT && last) {
            out.dir = w.fds.back();
            w.fds.pop_back();
            w.shown.pop_back();
            out.name = name;
            out.shown = shown;
            return true;
        }
        if (fd < 0 || fstat(fd, &st) != 0) {
            snprintf(why, why_size, "'%s': %s", here.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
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
            target[n] = '\0';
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
            close(fd);
            out.dir = w.fds.back();
            w.fds.pop_back();
            w.shown.pop_back();
            out.name = name;
            out.shown = shown;
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            snprintf(why, why_size, "'%s': %s", here.c_str(), strerror(ENOTDIR));
            return false;
        }
        if (!w.push(fd, here, why, why_size))
            return false;
    }
    snprintf(why, why_size, "%s: not the name of a file", path);
    return false;
}

bool in_shared_folder(const place &p)
{
    struct stat st;
    return fstat(p.dir, &st) != 0 || others_may_write(st);
}

std::string wrong_file(int fd, const place &p, uid_t owner, struct stat &st)
{
    char words[160];
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_nlink != 1) {
        // A second name would be written through, or keep what a change
        // replaces.
        snprintf(words, sizeof(words), "%ju hard links to it, a file of the model has one",
                 static_cast<uintmax_t>(st.st_nlink));
        return words;
    }
    const bool shared = in_shared_folder(p);
    if ((owner == our_owner || shared) && !ours(st.st_uid)) {
        snprintf(words, sizeof(words), "a file of another user (uid %u)%s: use a file of root's or your own",
                 static_cast<unsigned>(st.st_uid), shared ? " in a folder others may write" : "");
        return words;
    }
    if (owner != any_owner && owner != our_owner && st.st_uid != owner) {
        snprintf(words, sizeof(words), "a file of uid %u, not of uid %u", static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(owner));
        return words;
    }
    return "";
}

int open_folder_for_reading(const place &p)
{
    return openat(p.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string folder_shown(const place &p)
{
    return folder_of(p.shown);
}

} // namespace model
