// SPDX-License-Identifier: GPL-2.0-only
#include "request_log.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safe_path.h"

namespace model {

std::string log_line(unsigned long code, const char (&name)[IFNAMSIZ], const uint32_t *words)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "{\"code\": %" PRIu32 ", \"name\": \"", static_cast<uint32_t>(code));
    std::string out = buf;
    // The field as the kernel reads it: up to the first NUL, at most 15 bytes.
    for (unsigned i = 0; i < IFNAMSIZ - 1 && name[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\", \"words\": ";
    if (words == nullptr) {
        out += "null";
    } else {
        for (unsigned i = 0; i < 10; ++i) {
            snprintf(buf, sizeof(buf), "%s%" PRIu32, i == 0 ? "[" : ", ", words[i]);
            out += buf;
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

namespace {

constexpr int log_flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The log's name in its folder, and what is there now (exists false when
// nothing): only a regular file passes.
bool log_place(const char *path, place &p, bool &exists, char *why, size_t why_size)
{
    if (!open_place(AT_FDCWD, path, p, why, why_size))
        return false;
    struct stat st;
    exists = fstatat(p.dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        snprintf(why, why_size, "%s: %s", path, strerror(errno));
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        snprintf(why, why_size, "%s: %s, not a log file", path,
                 S_ISLNK(st.st_mode)    ? "a symbolic link"
                 : S_ISFIFO(st.st_mode) ? "a FIFO"
                 : S_ISDIR(st.st_mode)  ? "a directory"
                                        : "not a regular file");
        return false;
    }
    return true;
}

} // namespace

bool check_log_path(const char *path, char *why, size_t why_size)
{
    place p;
    bool exists;
    return log_place(path, p, exists, why, why_size);
}

int open_log(const char *path, char *why, size_t why_size)
{
    place p;
    bool exists;
    if (!log_place(path, p, exists, why, why_size))
        return -1;
    const int fd = openat(p.dir, p.name.c_str(), log_flags | (exists ? 0 : O_CREAT), 0666);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Writes wait for the disk as usual.
        fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
        return fd;
    }
    snprintf(why, why_size, "%s: %s", path, fd < 0 ? strerror(errno) : "not a regular file");
    if (fd >= 0)
        close(fd);
    return -1;
}

bool append_log_line(int fd, const std::string &line, char *why, size_t why_size)
{
    ssize_t n;
    do
        n = write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size()))
        return true;
    if (n < 0) {
        snprintf(why, why_size, "%s", strerror(errno));
        return false;
    }
    // Appended at the end: the line began n bytes before where it stopped.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < n || ftruncate(fd, end - n) != 0)
        snprintf(why, why_size, "only %zd of %zu bytes could be written, and not cut off: %s",
                 n, line.size(), strerror(errno));
    else
        snprintf(why, why_size, "only %zd of %zu bytes could be written, and were cut off again",
                 n, line.size());
    return false;
}

} // namespace model
