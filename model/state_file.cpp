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
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "safe_path.h"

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

// The first line of every state file this model writes, and of its
// temporary files: what marks a temporary file as one of ours.
constexpr char state_head[] = "# swadm-sim: state of the modelled switch behind eth0\n";

// A state path opened for a change or a read: the folder and name of the
// file it stands for, and that file's status when it exists.
struct held {
    place p;
    bool exists = false;
    struct stat st {};
};

// A link of the caller's or root's is followed: another user's could send
// root's writes anywhere. In a sticky, world-writable folder (/tmp) the
// link must also be the caller's or the folder owner's, as the kernel's
// protected_symlinks has it.
bool followed_link(const place &p, const struct stat &link, char *why, size_t why_size)
{
    struct stat dir;
    const bool sticky = fstat(p.dir, &dir) == 0 && (dir.st_mode & S_ISVTX) &&
                        (dir.st_mode & S_IWOTH);
    if ((link.st_uid != geteuid() && link.st_uid != 0) ||
        (sticky && link.st_uid != geteuid() && link.st_uid != dir.st_uid)) {
        snprintf(why, why_size, "%s: a symbolic link of another user (uid %u), not followed",
                 p.shown.c_str(), static_cast<unsigned>(link.st_uid));
        return false;
    }
    return true;
}

// The file a state path stands for. No link among its folders is followed;
// its last name, when it is a link that followed_link allows, is followed
// to the file it names (which gets replaced; the link stays), even one that
// does not exist yet.
bool resolve(const char *path, place &p, char *why, size_t why_size)
{
    if (!open_place(AT_FDCWD, path, p, why, why_size))
        return false;
    for (int hops = 0; hops < 40; ++hops) {
        const int fd = openat(p.dir, p.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            return true;
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            snprintf(why, why_size, "%s: %s", p.shown.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            return false;
        }
        char target[PATH_MAX];
        ssize_t n = 0;
        if (S_ISLNK(st.st_mode) && followed_link(p, st, why, why_size))
            n = readlinkat(fd, "", target, sizeof(target) - 1);
        const int err = errno;
        close(fd);
        if (!S_ISLNK(st.st_mode))
            return true;
        if (n <= 0) {
            if (n < 0)
                snprintf(why, why_size, "%s: %s", p.shown.c_str(), strerror(err));
            return false;
        }
        target[n] = '\0';
        const size_t slash = p.shown.rfind('/');
        const std::string shown = target[0] == '/' || slash == std::string::npos
                                      ? std::string(target)
                                      : p.shown.substr(0, slash + 1) + target;
        place next;
        if (!open_place(p.dir, target, next, why, why_size))
            return false;
        next.shown = shown;
        p = std::move(next);
    }
    snprintf(why, why_size, "%s: %s", path, strerror(ELOOP));
    return false;
}

// Reads the whole file into text, with its status. A missing file is
// `exists = false`; a link there (put in after resolve) is not followed; a
// file that is not regular is refused without reading it (a FIFO would
// block, a device never end), and so is one over the size limit.
bool read_whole(held &h, std::string &text, char *why, size_t why_size)
{
    const char *path = h.p.shown.c_str();
    h.exists = false;
    const int fd =
        openat(h.p.dir, h.p.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        snprintf(why, why_size, "%s: %s", path, strerror(errno));
        return false;
    }
    h.exists = true;
    struct stat &st = h.st;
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

bool load_resolved(held &h, switch_state &s, char *why, size_t why_size)
{
    std::string text;
    if (!read_whole(h, text, why, why_size))
        return false;
    if (!h.exists) {
        s = power_on_state();
        return true;
    }
    char inner[192];
    if (!parse_state(text.data(), text.size(), s, inner, sizeof(inner))) {
        snprintf(why, why_size, "%s: %s", h.p.shown.c_str(), inner);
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

// Who a change leaves the state to: its owner and mode when it exists,
// else the caller, with the mode a new file gets.
void owner_and_mode(const held &h, uid_t &uid, gid_t &gid, mode_t &mode)
{
    if (h.exists) {
        uid = h.st.st_uid;
        gid = h.st.st_gid;
        mode = h.st.st_mode & 07777;
        return;
    }
    uid = geteuid();
    gid = getegid();
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
}

// Temporary files are FILE.swadm-sim-partial.HHHHHHHHHHHHHHHH (16 hex
// digits), made and renamed under the lock.
const char temp_infix[] = ".swadm-sim-partial.";
constexpr size_t temp_digits = 16;

bool is_temp_name(const std::string &file, const char *name)
{
    const size_t len = file.size() + sizeof(temp_infix) - 1;
    return strlen(name) == len + temp_digits && strncmp(name, file.c_str(), file.size()) == 0 &&
           strncmp(name + file.size(), temp_infix, sizeof(temp_infix) - 1) == 0 &&
           strspn(name + len, "0123456789abcdef") == temp_digits;
}

// One of ours, left by a run killed on its way (kill -9): a regular file
// with one link, of the caller or of the state's owner, and empty or
// starting as every state file this model writes. Anything else that
// only looks like one is a file of the user's, and stays.
bool is_our_temp(int fd, uid_t owner)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != geteuid() && st.st_uid != owner) ||
        st.st_size > static_cast<off_t>(max_state_bytes))
        return false;
    char head[sizeof(state_head) - 1];
    const ssize_t n = pread(fd, head, sizeof(head), 0);
    return (n == 0 && st.st_size == 0) ||
           (n == static_cast<ssize_t>(sizeof(head)) && memcmp(head, state_head, sizeof(head)) == 0);
}

// The temporary files of ours found while the lock is held go: each is
// checked through the descriptor it was opened by, and removed only if
// that name still leads to the same file.
void remove_stale_temps(const held &h)
{
    uid_t owner;
    gid_t group;
    mode_t mode;
    owner_and_mode(h, owner, group, mode);
    const int dirfd = open_folder_for_reading(h.p);
    DIR *dir = dirfd < 0 ? nullptr : fdopendir(dirfd);
    if (dir == nullptr) {
        if (dirfd >= 0)
            close(dirfd);
        return;
    }
    while (const dirent *e = readdir(dir)) {
        if (!is_temp_name(h.p.name, e->d_name))
            continue;
        const int fd = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                                    O_CLOEXEC);
        struct stat opened, named;
        if (fd >= 0 && is_our_temp(fd, owner) && fstat(fd, &opened) == 0 &&
            fstatat(dirfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
            unlinkat(dirfd, e->d_name, 0);
        if (fd >= 0)
            close(fd);
    }
    closedir(dir);
}

// A new temporary file beside the state, mode 0600 until it is complete:
// its descriptor, and its name in `temp`; -1 with errno.
int make_temp(const place &p, std::string &temp)
{
    static uint64_t counter;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    for (int tries = 0; tries < 100; ++tries) {
        // splitmix64 of the time, the process and a counter: names that
        // do not repeat; O_EXCL makes sure.
        uint64_t z = static_cast<uint64_t>(now.tv_nsec) ^
                     (static_cast<uint64_t>(getpid()) << 32) ^ (++counter * 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        char digits[temp_digits + 1];
        snprintf(digits, sizeof(digits), "%016" PRIx64, z);
        temp = p.name + temp_infix + digits;
        const int fd = openat(p.dir, temp.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives a temporary file the owner and mode that the state keeps.
bool take_owner_and_mode(int fd, const held &h)
{
    uid_t uid;
    gid_t gid;
    mode_t mode;
    owner_and_mode(h, uid, gid, mode);
    if ((uid != geteuid() || gid != getegid()) && fchown(fd, uid, gid) != 0)
        return false;
    return fchmod(fd, mode) == 0;
}

// A directory can be synced: it opens for reading.
bool sync_directory(const place &p)
{
    const int dir = open_folder_for_reading(p);
    if (dir < 0)
        return false;
    const bool ok = fsync(dir) == 0;
    const int err = errno;
    close(dir);
    errno = err;
    return ok;
}

std::string folder_shown(const place &p)
{
    const size_t slash = p.shown.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.shown.substr(0, slash);
}

// Writes a temporary file beside the state, fsyncs it, renames it over the
// state and fsyncs the directory, so that a crash leaves the old state or
// the new one, never a mix or nothing. The new file keeps the old one's
// owner and mode.
saved save_resolved(const held &h, const switch_state &s, char *why, size_t why_size)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    if (mem == nullptr) {
        snprintf(why, why_size, "%s", strerror(errno));
        return saved::lost;
    }
    fputs(state_head, mem);
    write_state(s, mem);
    fclose(mem);

    remove_stale_temps(h);
    std::string temp;
    const int fd = make_temp(h.p, temp);
    if (fd < 0) {
        snprintf(why, why_size, "%s: %s", folder_shown(h.p).c_str(), strerror(errno));
        free(text);
        return saved::lost;
    }
    bool ok = write_all(fd, text, len) && take_owner_and_mode(fd, h) && fsync(fd) == 0;
    free(text);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(h.p.dir, temp.c_str(), h.p.dir, h.p.name.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(h.p.dir, temp.c_str(), 0);
        snprintf(why, why_size, "%s: %s", h.p.shown.c_str(), strerror(err));
        return saved::lost;
    }
    if (!sync_directory(h.p)) {
        snprintf(why, why_size, "%s: %s", folder_shown(h.p).c_str(), strerror(errno));
        return saved::not_synced;
    }
    return saved::yes;
}

// The lock's mode: read and write for each class that may write the state,
// nothing for the others, so that no one who cannot change the state can
// hold the lock (flock needs only a descriptor).
mode_t lock_mode(mode_t state_mode)
{
    mode_t mode = 0600;
    if (state_mode & S_IWGRP)
        mode |= 0060;
    if (state_mode & S_IWOTH)
        mode |= 0006;
    return mode;
}

// A new lock, made whole under a temporary name (owner and mode first)
// and linked into place, so that no run ever opens it with another owner:
// its descriptor, -1 with errno (EEXIST: another run made it first).
int make_lock(const held &h, const std::string &name, uid_t uid, gid_t gid, mode_t mode)
{
    std::string temp;
    int fd = make_temp(h.p, temp);
    if (fd < 0)
        return -1;
    if ((uid != geteuid() || gid != getegid()) && fchown(fd, uid, gid) != 0)
        (void)!fchown(fd, uid, static_cast<gid_t>(-1)); // a group not ours stays ours
    bool ok = fchmod(fd, mode) == 0 && linkat(h.p.dir, temp.c_str(), h.p.dir, name.c_str(), 0) == 0;
    const int err = errno;
    unlinkat(h.p.dir, temp.c_str(), 0);
    if (!ok) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Opens FILE.lock following no link, made with the state's owner and
// lock_mode when it is missing. One of another owner than the state's is
// refused: its owner could hold it for ever.
int open_lock(const held &h, std::string &shown, char *why, size_t why_size)
{
    const std::string name = h.p.name + ".lock";
    shown = h.p.shown + ".lock";
    uid_t uid;
    gid_t gid;
    mode_t mode;
    owner_and_mode(h, uid, gid, mode);
    mode = lock_mode(mode);
    int fd = -1;
    // Made by another run between the two steps: opened as it is.
    for (int tries = 0; fd < 0 && tries < 10; ++tries) {
        fd = openat(h.p.dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            break;
        // (ENOENT: its temporary name went, taken for a killed run's.)
        fd = make_lock(h, name, uid, gid, mode);
        if (fd < 0 && errno != EEXIST && errno != ENOENT)
            break;
    }
    struct stat st;
    const char *wrong = nullptr;
    if (fd < 0 && errno == ELOOP)
        wrong = "a symbolic link, not followed";
    else if (fd < 0 || fstat(fd, &st) != 0)
        wrong = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        wrong = kind_of(st.st_mode);
    else if (st.st_uid != uid)
        wrong = "a lock of another owner than the state's, not taken";
    else if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)
        wrong = strerror(errno);
    if (wrong == nullptr)
        return fd;
    snprintf(why, why_size, "%s: %s", shown.c_str(), wrong);
    if (fd >= 0)
        close(fd);
    return -1;
}

// The process /proc/locks shows holding the lock on `fd`, or 0.
long lock_holder(int fd)
{
    struct stat st;
    FILE *f = fstat(fd, &st) == 0 ? fopen("/proc/locks", "re") : nullptr;
    char line[256];
    long holder = 0;
    while (f != nullptr && holder == 0 && fgets(line, sizeof(line), f) != nullptr) {
        char kind[16];
        long pid;
        unsigned maj, min;
        unsigned long long ino;
        if (strstr(line, "->") == nullptr &&
            sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &maj, &min, &ino) == 5 &&
            strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == st.st_ino)
            holder = pid;
    }
    if (f != nullptr)
        fclose(f);
    return holder;
}

// Waits for the lock: a short while quietly, then, with one line saying who
// holds it, for as long as it takes (a signal in `wake` ends the wait and
// the process).
int wait_for_lock(int fd, const std::string &shown)
{
    struct timespec pause = {0, 1000000};
    for (long waited = 0; waited < lock_quiet_wait_ms; waited += pause.tv_nsec / 1000000) {
        nanosleep(&pause, nullptr);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (pause.tv_nsec < 32000000)
            pause.tv_nsec *= 2;
    }
    const long holder = lock_holder(fd);
    if (holder != 0)
        fprintf(stderr, "%s: %s: waiting for the lock, which process %ld holds\n", waiter_name,
                shown.c_str(), holder);
    else
        fprintf(stderr, "%s: %s: waiting for the lock, held by a process this /proc does not show\n",
                waiter_name, shown.c_str());
    int r;
    do
        r = flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    return r;
}

// The exclusive lock of a state file: FILE.lock beside it, kept (removing it
// would let two processes lock two different files). While it waits, the
// signals in `wake` (blocked by the caller) are let through, so that one of
// them ends the process then, before it has changed anything.
int lock_exclusive(const held &h, const sigset_t *wake, char *why, size_t why_size)
{
    std::string shown;
    const int fd = open_lock(h, shown, why, why_size);
    if (fd < 0)
        return -1;
    int r = flock(fd, LOCK_EX | LOCK_NB);
    if (r != 0 && errno == EWOULDBLOCK) {
        sigset_t kept;
        if (wake != nullptr)
            sigprocmask(SIG_UNBLOCK, wake, &kept);
        r = wait_for_lock(fd, shown);
        const int err = errno;
        if (wake != nullptr)
            sigprocmask(SIG_SETMASK, &kept, nullptr);
        errno = err;
    }
    if (r != 0) {
        snprintf(why, why_size, "%s: %s", shown.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The state path resolved and its file's status, before the lock is taken:
// the lock is made with the state's owner.
bool open_held(const char *path, held &h, char *why, size_t why_size)
{
    if (!resolve(path, h.p, why, why_size))
        return false;
    h.exists = fstatat(h.p.dir, h.p.name.c_str(), &h.st, AT_SYMLINK_NOFOLLOW) == 0;
    return true;
}

// One change under one hold of the lock, from the check of what is there
// to the rename: loads, calls change, saves when the state changed or
// `always`.
saved change_held(const char *path, void (*change)(switch_state &, void *), void *context,
                  bool always, const sigset_t *wake, char *why, size_t why_size)
{
    held h;
    if (!open_held(path, h, why, why_size))
        return saved::lost;
    const int lock = lock_exclusive(h, wake, why, why_size);
    if (lock < 0)
        return saved::lost;
    switch_state s;
    saved result = saved::lost;
    if (load_resolved(h, s, why, why_size)) {
        const switch_state before = s;
        change(s, context);
        result = s == before && !always ? saved::yes : save_resolved(h, s, why, why_size);
    }
    close(lock);
    return result;
}

void set_to(switch_state &s, void *context)
{
    s = *static_cast<const switch_state *>(context);
}

} // namespace

const char *waiter_name = "swadm-sim";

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
    held h;
    switch_state s;
    if (!open_held(path, h, why, why_size) || !load_resolved(h, s, why, why_size))
        return false;
    const char *file = h.p.shown.c_str();
    struct stat dst;
    // In a sticky directory only the file's owner, the directory's or root
    // may rename over the file (each change does).
    if (fstat(h.p.dir, &dst) == 0 && (dst.st_mode & S_ISVTX) && geteuid() != 0 &&
        dst.st_uid != geteuid() && h.exists && h.st.st_uid != geteuid()) {
        snprintf(why, why_size,
                 "%s: cannot keep the state there: a file of another user in a sticky directory",
                 file);
        return false;
    }
    // A directory that cannot be synced is refused before the lock is made
    // there.
    const int dir = open_folder_for_reading(h.p);
    if (dir < 0) {
        snprintf(why, why_size, "%s: cannot keep the state there: %s", folder_shown(h.p).c_str(),
                 strerror(errno));
        return false;
    }
    close(dir);
    const int lock = lock_exclusive(h, nullptr, why, why_size);
    if (lock < 0)
        return false;
    remove_stale_temps(h);
    // A file can be made beside it, with the state's owner and mode, and
    // the directory synced: the directory exists, takes writes
    // (permissions, a read-only mount, a full inode table) and can be read.
    std::string probe;
    const int fd = make_temp(h.p, probe);
    bool ok = fd >= 0;
    if (ok) {
        ok = take_owner_and_mode(fd, h);
        const int err = errno;
        close(fd);
        unlinkat(h.p.dir, probe.c_str(), 0);
        if (!ok)
            snprintf(why, why_size, "%s: a change would not keep its owner (uid %u): %s", file,
                     static_cast<unsigned>(h.st.st_uid), strerror(err));
    }
    if (fd < 0 || (ok && !(ok = sync_directory(h.p))))
        snprintf(why, why_size, "%s: cannot keep the state there: %s", folder_shown(h.p).c_str(),
                 strerror(errno));
    close(lock);
    return ok;
}

bool load_state(const char *path, switch_state &s, char *why, size_t why_size)
{
    held h;
    return resolve(path, h.p, why, why_size) && load_resolved(h, s, why, why_size);
}

saved save_state(const char *path, const switch_state &s, char *why, size_t why_size)
{
    switch_state to = s;
    return change_held(path, set_to, &to, true, nullptr, why, why_size);
}

saved update_state(const char *path, void (*change)(switch_state &, void *), void *context,
                   const sigset_t *wake, char *why, size_t why_size)
{
    return change_held(path, change, context, false, wake, why, why_size);
}

} // namespace model
