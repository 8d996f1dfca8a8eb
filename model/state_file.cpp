// SPDX-License-Identifier: GPL-2.0-only
// The state file: its text format, and changes made under a lock and kept
// durably.
#include "state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace model {

namespace {

bool parse_u32(const char *text, uint32_t &value)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || n > UINT32_MAX || text[0] == '-')
        return false;
    value = static_cast<uint32_t>(n);
    return true;
}

// How a setting of each kind of IP175C_STATE_FIELDS reads.
bool read_HEX32(const char *text, uint32_t &value)
{
    return parse_u32(text, value);
}

bool read_ON_OFF(const char *text, bool &value)
{
    if (strcmp(text, "on") == 0)
        value = true;
    else if (strcmp(text, "off") == 0)
        value = false;
    else
        return false;
    return true;
}

// The settings, by their place in IP175C_STATE_FIELDS: a state file sets
// each at most once, as every writer writes it.
constexpr const char *setting_words[] = {
#define SETTING_WORD(member, word, kind, power_on) word,
    IP175C_STATE_FIELDS(SETTING_WORD)
#undef SETTING_WORD
};
constexpr unsigned setting_count = sizeof(setting_words) / sizeof(setting_words[0]);
static_assert(setting_count < 32, "the settings seen are kept in 32 bits");

enum class line_is { fine, bad, repeated };

bool read_mii(char *const words[4], switch_state &s)
{
    uint32_t addr, reg, value;
    if (!parse_u32(words[1], addr) || !parse_u32(words[2], reg) || !parse_u32(words[3], value))
        return false;
    if (addr >= mii_addresses || reg >= mii_registers || value > 0xffff || !has_device(addr))
        return false;
    s.mii[addr][reg] = static_cast<uint16_t>(value);
    return true;
}

// A setting's line, the settings seen so far marked in `seen`.
line_is read_setting(char *const words[2], switch_state &s, uint32_t &seen)
{
    unsigned index = 0;
#define READ_SETTING(member, word, kind, power_on)                                   \
    if (strcmp(words[0], word) == 0) {                                           \
        if (seen & (1u << index))                                                \
            return line_is::repeated;                                            \
        seen |= 1u << index;                                                     \
        return read_##kind(words[1], s.member) ? line_is::fine : line_is::bad;   \
    }                                                                            \
    ++index;
    IP175C_STATE_FIELDS(READ_SETTING)
#undef READ_SETTING
    return line_is::bad;
}

// One line, comments and the newline already cut off, split in words.
line_is apply_line(char *line, switch_state &s, uint32_t &seen)
{
    char *words[5];
    int n = 0;
    for (char *w = strtok(line, " \t\r"); w != nullptr; w = strtok(nullptr, " \t\r")) {
        if (n == 5)
            return line_is::bad;
        words[n++] = w;
    }
    if (n == 0)
        return line_is::fine;
    if (strcmp(words[0], "mii") == 0 && n == 4)
        return read_mii(words, s) ? line_is::fine : line_is::bad;
    return n == 2 ? read_setting(words, s, seen) : line_is::bad;
}

const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a state path stands for: symbolic links followed to the end, even
// to a target that does not exist yet, so that the target is what gets
// replaced and the link stays.
bool resolve(const char *path, std::string &out, char *why, size_t why_size)
{
    out = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        // As the kernel's protected_symlinks: a link in a sticky,
        // world-writable directory (/tmp) is followed only when it is the
        // caller's own or the directory owner's, so that another user
        // cannot plant one that sends the state over a file of the caller.
        struct stat dir;
        if (stat(directory_of(out).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) &&
            (dir.st_mode & S_IWOTH) && st.st_uid != geteuid() && st.st_uid != dir.st_uid) {
            snprintf(why, why_size,
                     "%s: a symbolic link of another user in a sticky directory, not followed",
                     out.c_str());
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(out.c_str(), target, sizeof(target) - 1);
        if (n < 0) {
            snprintf(why, why_size, "%s: %s", out.c_str(), strerror(errno));
            return false;
        }
        target[n] = '\0';
        if (target[0] == '/') {
            out = target;
        } else {
            const size_t slash = out.rfind('/');
            out = (slash == std::string::npos ? std::string() : out.substr(0, slash + 1)) + target;
        }
    }
    snprintf(why, why_size, "%s: %s", path, strerror(ELOOP));
    return false;
}

// Reads the whole file into text. A missing file is `exists = false`; a file
// that is not regular is refused without reading it (a FIFO would block, a
// device never end), and so is one over the size limit.
bool read_whole(const char *path, std::string &text, bool &exists, char *why, size_t why_size)
{
    exists = false;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        snprintf(why, why_size, "%s: %s", path, strerror(errno));
        return false;
    }
    exists = true;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        snprintf(why, why_size, "%s: %s", path, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(why, why_size, "%s: %s, not a state file", path, kind_of(st.st_mode));
        ok = false;
    } else if (st.st_nlink > 1) {
        // Each change replaces the file by rename: the other names would
        // keep the old state, and writers through them would lose writes.
        snprintf(why, why_size, "%s: %ju hard links to it, a state file must have one", path,
                 static_cast<uintmax_t>(st.st_nlink));
        ok = false;
    }
    text.clear();
    char buf[4096];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(why, why_size, "%s: %s", path, strerror(errno));
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<size_t>(n) > max_state_bytes) {
            snprintf(why, why_size, "%s: larger than %zu bytes, not a state file", path,
                     max_state_bytes);
            ok = false;
        } else {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

bool load_resolved(const std::string &file, switch_state &s, char *why, size_t why_size)
{
    std::string text;
    bool exists;
    if (!read_whole(file.c_str(), text, exists, why, why_size))
        return false;
    if (!exists) {
        s = power_on_state();
        return true;
    }
    char inner[192];
    if (!parse_state(text.data(), text.size(), s, inner, sizeof(inner))) {
        snprintf(why, why_size, "%s: %s", file.c_str(), inner);
        return false;
    }
    return true;
}

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Temporary files are FILE.partial.XXXXXX, made and renamed under the lock:
// one found there while the lock is held was left by a run that was killed
// on its way (kill -9), and goes.
std::string temp_prefix(const std::string &file)
{
    return file + ".partial.";
}

void remove_stale_temps(const std::string &file)
{
    const std::string prefix = temp_prefix(file);
    const size_t slash = prefix.rfind('/');
    const std::string name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    const int dirfd = open(directory_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return;
    DIR *dir = fdopendir(dirfd);
    if (dir == nullptr) {
        close(dirfd);
        return;
    }
    while (const dirent *e = readdir(dir)) {
        const size_t len = strlen(e->d_name);
        if (len != name.size() + 6 || strncmp(e->d_name, name.c_str(), name.size()) != 0)
            continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirfd, e->d_name, 0);
    }
    closedir(dir);
}

// A directory can be synced: it opens for reading.
bool sync_directory(const std::string &file)
{
    const int dir = open(directory_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool ok = fsync(dir) == 0;
    const int err = errno;
    close(dir);
    errno = err;
    return ok;
}

// Writes a temporary file beside `file`, fsyncs it, renames it over `file`
// and fsyncs the directory, so that a crash leaves the old state or the new
// one, never a mix or nothing.
saved save_resolved(const std::string &file, const switch_state &s, char *why, size_t why_size)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    if (mem == nullptr) {
        snprintf(why, why_size, "%s", strerror(errno));
        return saved::lost;
    }
    fputs("# swadm-sim: state of the modelled switch behind eth0\n", mem);
    write_state(s, mem);
    fclose(mem);

    remove_stale_temps(file);
    std::string temp = temp_prefix(file) + "XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        snprintf(why, why_size, "%s: %s", directory_of(file).c_str(), strerror(errno));
        free(text);
        return saved::lost;
    }
    struct stat st;
    mode_t mode = 0;
    if (stat(file.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text, len) && fsync(fd) == 0;
    free(text);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        snprintf(why, why_size, "%s: %s", file.c_str(), strerror(err));
        return saved::lost;
    }
    if (!sync_directory(file)) {
        snprintf(why, why_size, "%s: %s", directory_of(file).c_str(), strerror(errno));
        return saved::not_synced;
    }
    return saved::yes;
}

// The exclusive lock of a state file: FILE.lock beside it, kept (removing it
// would let two processes lock two different files). While it waits, the
// signals in `wake` (blocked by the caller) are let through, so that one of
// them ends the process then, before it has changed anything.
int lock_exclusive(const std::string &file, const sigset_t *wake, char *why, size_t why_size)
{
    const std::string lock = file + ".lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        snprintf(why, why_size, "%s: %s", lock.c_str(), strerror(errno));
        return -1;
    }
    int r = flock(fd, LOCK_EX | LOCK_NB);
    if (r != 0 && errno == EWOULDBLOCK) {
        sigset_t held;
        if (wake != nullptr)
            sigprocmask(SIG_UNBLOCK, wake, &held);
        do
            r = flock(fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        const int err = errno;
        if (wake != nullptr)
            sigprocmask(SIG_SETMASK, &held, nullptr);
        errno = err;
    }
    if (r != 0) {
        snprintf(why, why_size, "%s: %s", lock.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void write_state(const switch_state &s, FILE *out)
{
#define WRITE_SETTING(member, word, kind, power_on) \
    fprintf(out, IP175C_FORMAT_##kind, word, IP175C_SHOWN_##kind(s.member));
    IP175C_STATE_FIELDS(WRITE_SETTING)
#undef WRITE_SETTING
    for (uint32_t at = 0; ip175c_next_changed(&s, &at); ++at)
        fprintf(out, IP175C_STATE_MII, at / mii_registers, at % mii_registers,
                s.mii[at / mii_registers][at % mii_registers]);
}

bool parse_state(const char *text, size_t len, switch_state &s, char *why, size_t why_size)
{
    s = power_on_state();
    uint32_t seen = 0;
    unsigned number = 1;
    for (size_t at = 0; at < len; ++number) {
        const char *start = text + at;
        const char *nl = static_cast<const char *>(memchr(start, '\n', len - at));
        const size_t n = nl == nullptr ? len - at : static_cast<size_t>(nl - start);
        at += n + (nl != nullptr);
        char line[256];
        if (memchr(start, '\0', n) != nullptr) {
            snprintf(why, why_size, "line %u holds a NUL byte", number);
            return false;
        }
        if (n >= sizeof(line)) {
            snprintf(why, why_size, "line %u is too long", number);
            return false;
        }
        memcpy(line, start, n);
        line[n] = '\0';
        line[strcspn(line, "#")] = '\0';
        const line_is got = apply_line(line, s, seen);
        if (got != line_is::fine) {
            snprintf(why, why_size, got == line_is::bad ? "line %u is not a state line"
                                                        : "line %u sets a setting again",
                     number);
            return false;
        }
    }
    // An empty file is a switch just powered on; any other file is a state
    // file only when it sets a setting, as every writer does (a file of
    // comments is not one, and is never written over). A setting it does not
    // set, one added since it was written, keeps its power-on value.
    if (len > 0 && seen == 0) {
        char known[96] = "";
        for (const char *w : setting_words)
            snprintf(known + strlen(known), sizeof(known) - strlen(known), "%s%s",
                     known[0] != '\0' ? ", " : "", w);
        snprintf(why, why_size, "not a state file: it sets none of %s", known);
        return false;
    }
    return true;
}

bool read_state(FILE *in, switch_state &s, char *why, size_t why_size)
{
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
        text.append(buf, n);
        if (text.size() > max_state_bytes) {
            snprintf(why, why_size, "larger than %zu bytes", max_state_bytes);
            return false;
        }
    }
    if (ferror(in)) {
        snprintf(why, why_size, "read error: %s", strerror(errno));
        return false;
    }
    return parse_state(text.data(), text.size(), s, why, why_size);
}

bool check_state_path(const char *path, char *why, size_t why_size)
{
    std::string file;
    switch_state s;
    if (!resolve(path, file, why, why_size) || !load_resolved(file, s, why, why_size))
        return false;
    const std::string dir = directory_of(file);
    struct stat dst, fst;
    // In a sticky directory only the file's owner, the directory's or root
    // may rename over the file (each change does).
    if (stat(dir.c_str(), &dst) == 0 && (dst.st_mode & S_ISVTX) && geteuid() != 0 &&
        dst.st_uid != geteuid() && stat(file.c_str(), &fst) == 0 && fst.st_uid != geteuid()) {
        snprintf(why, why_size,
                 "%s: cannot keep the state there: a file of another user in a sticky directory",
                 file.c_str());
        return false;
    }
    const int lock = lock_exclusive(file, nullptr, why, why_size);
    if (lock < 0)
        return false;
    remove_stale_temps(file);
    // A file can be made beside it and the directory synced: the directory
    // exists, takes writes (permissions, a read-only mount, a full inode
    // table) and can be read.
    std::string probe = temp_prefix(file) + "XXXXXX";
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        close(fd);
        unlink(probe.c_str());
        ok = sync_directory(file);
    }
    if (!ok)
        snprintf(why, why_size, "%s: cannot keep the state there: %s", dir.c_str(),
                 strerror(errno));
    close(lock);
    return ok;
}

bool load_state(const char *path, switch_state &s, char *why, size_t why_size)
{
    std::string file;
    return resolve(path, file, why, why_size) && load_resolved(file, s, why, why_size);
}

saved save_state(const char *path, const switch_state &s, char *why, size_t why_size)
{
    std::string file;
    if (!resolve(path, file, why, why_size))
        return saved::lost;
    const int lock = lock_exclusive(file, nullptr, why, why_size);
    if (lock < 0)
        return saved::lost;
    const saved result = save_resolved(file, s, why, why_size);
    close(lock);
    return result;
}

saved update_state(const char *path, void (*change)(switch_state &, void *), void *context,
                   const sigset_t *wake, char *why, size_t why_size)
{
    std::string file;
    if (!resolve(path, file, why, why_size))
        return saved::lost;
    const int lock = lock_exclusive(file, wake, why, why_size);
    if (lock < 0)
        return saved::lost;
    switch_state s;
    saved result = saved::lost;
    if (load_resolved(file, s, why, why_size)) {
        const switch_state before = s;
        change(s, context);
        result = s == before ? saved::yes : save_resolved(file, s, why, why_size);
    }
    close(lock);
    return result;
}

} // namespace model
