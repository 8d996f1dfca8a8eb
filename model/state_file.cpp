// SPDX-License-Identifier: GPL-2.0-only
// The state file: its text format, and changes made under a lock and kept
// durably.
#include "state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "file_lock.h"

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

// How a setting of each kind of IP175C_STATE_FIELDS reads, and what it may
// be, for the refusal of a value.
constexpr char range_HEX32[] = "a number from 0 to 0xffffffff";
constexpr char range_ON_OFF[] = "on or off";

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

// The settings' words, "portmask, vlan, ...", for a refusal.
std::string setting_list()
{
    std::string known;
    for (const char *w : setting_words)
        known += (known.empty() ? "" : ", ") + std::string(w);
    return known;
}

// A register line "mii ADDR REG VALUE": "" when it reads, else why not.
std::string read_mii(char *const words[4], switch_state &s)
{
    uint32_t addr, reg, value;
    char why[160];
    if (!parse_u32(words[1], addr) || !parse_u32(words[2], reg) || !parse_u32(words[3], value))
        return "ADDR, REG and VALUE are numbers (0x for hexadecimal)";
    if (addr >= mii_addresses || !has_device(addr)) {
        snprintf(why, sizeof(why), "no device at MII address %s (0 to %u, %u to %u)", words[1],
                 IP175C_LAN_PHYS - 1, IP175C_SWITCH_FIRST, mii_addresses - 1);
        return why;
    }
    if (reg >= mii_registers) {
        snprintf(why, sizeof(why), "register %s is not from 0 to %u", words[2], mii_registers - 1);
        return why;
    }
    if (value > 0xffff) {
        snprintf(why, sizeof(why), "value %s is not from 0 to 0xffff", words[3]);
        return why;
    }
    s.mii[addr][reg] = static_cast<uint16_t>(value);
    return "";
}

// A setting's line, the settings seen so far marked in `seen`: "" when it
// reads, else why not.
std::string read_setting(char *const words[], int n, switch_state &s, uint32_t &seen)
{
    unsigned index = 0;
    char why[200];
#define READ_SETTING(member, word, kind, power_on)                                         \
    if (strcmp(words[0], word) == 0) {                                                 \
        if (n != 2) {                                                                  \
            snprintf(why, sizeof(why), "%s takes one value, %s", word, range_##kind);  \
            return why;                                                                \
        }                                                                              \
        if (seen & (1u << index)) {                                                    \
            snprintf(why, sizeof(why), "%s is set again", word);                       \
            return why;                                                                \
        }                                                                              \
        seen |= 1u << index;                                                           \
        if (read_##kind(words[1], s.member))                                           \
            return "";                                                                 \
        snprintf(why, sizeof(why), "%s %.40s: the value is not %s", word, words[1],     \
                 range_##kind);                                                        \
        return why;                                                                    \
    }                                                                                  \
    ++index;
    IP175C_STATE_FIELDS(READ_SETTING)
#undef READ_SETTING
    snprintf(why, sizeof(why), "\"%.40s\" is no setting (%s, mii)", words[0], setting_list().c_str());
    return why;
}

// One line, comments and the newline already cut off, split in words: ""
// when it reads, else why not.
std::string apply_line(char *line, switch_state &s, uint32_t &seen)
{
    char *words[5];
    int n = 0;
    for (char *w = strtok(line, " \t\r"); w != nullptr; w = strtok(nullptr, " \t\r")) {
        if (n == 5)
            return "more words than any line has";
        words[n++] = w;
    }
    if (n == 0)
        return "";
    if (strcmp(words[0], "mii") == 0)
        return n == 4 ? read_mii(words, s) : "a register line is \"mii ADDR REG VALUE\"";
    return read_setting(words, n, s, seen);
}

// The first line of every state file this model writes, and of its
// temporary files: what marks a temporary file as one of ours.
constexpr char state_head[] = "# swadm-sim: state of the modelled switch behind eth0\n";

// The state's place during one step, with its file's status when it
// exists.
struct held {
    const place &p;
    bool exists = false;
    struct stat st {};
};

// Reads the whole file into text, with its status. A missing file is
// `exists = false`; a link there (put in since the walk) is not followed;
// a file that is not one the model keeps is refused without reading it (a
// FIFO would block, a device never end), and so is one over the size limit.
bool read_whole(held &h, std::string &text, char *why, size_t why_size)
{
    const char *path = h.p.shown.c_str();
    h.exists = false;
    const int fd = openat(h.p.dir, h.p.name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        snprintf(why, why_size, "%s: %s", path,
                 errno == ELOOP ? "a symbolic link, not followed" : strerror(errno));
        return false;
    }
    h.exists = true;
    const std::string wrong = wrong_file(fd, h.p, any_owner, "a state file", h.st);
    bool ok = wrong.empty();
    if (!ok)
        snprintf(why, why_size, "%s: %s", path, wrong.c_str());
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

bool load_held(held &h, switch_state &s, char *why, size_t why_size)
{
    std::string text;
    if (!read_whole(h, text, why, why_size))
        return false;
    if (!h.exists) {
        s = power_on_state();
        return true;
    }
    char inner[320];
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
// digits): a state's, made and renamed under the lock, and a new lock's.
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

// Calls remove(folder, name, context) for each temporary name of the
// state's in its folder.
void for_each_temp(const place &p, void (*remove)(int, const char *, void *), void *context)
{
    const int dirfd = open_folder_for_reading(p);
    DIR *dir = dirfd < 0 ? nullptr : fdopendir(dirfd);
    if (dir == nullptr) {
        if (dirfd >= 0)
            close(dirfd);
        return;
    }
    while (const dirent *e = readdir(dir))
        if (is_temp_name(p.name, e->d_name))
            remove(dirfd, e->d_name, context);
    closedir(dir);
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
    for_each_temp(
        h.p,
        [](int dirfd, const char *name, void *context) {
            const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat opened, named;
            if (fd >= 0 && is_our_temp(fd, *static_cast<uid_t *>(context)) && fstat(fd, &opened) == 0 &&
                fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
                unlinkat(dirfd, name, 0);
            if (fd >= 0)
                close(fd);
        },
        &owner);
}

// The lock's second name, left by a run killed between make_lock's link
// and its unlink: a temporary name of the state's that leads to the lock
// open on `lock_st`.
void remove_lock_twin(const place &p, const struct stat &lock_st)
{
    for_each_temp(
        p,
        [](int dirfd, const char *name, void *context) {
            const struct stat &lock = *static_cast<const struct stat *>(context);
            struct stat named;
            if (fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
                named.st_dev == lock.st_dev && named.st_ino == lock.st_ino)
                unlinkat(dirfd, name, 0);
        },
        const_cast<struct stat *>(&lock_st));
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

// A folder can be synced: it opens for reading.
bool sync_folder(const place &p)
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

// Writes a temporary file beside the state, fsyncs it, renames it over the
// state and fsyncs the folder, so that a crash leaves the old state or
// the new one, never a mix or nothing. The new file keeps the old one's
// owner and mode.
saved save_held(const held &h, const switch_state &s, char *why, size_t why_size)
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
    if (!sync_folder(h.p)) {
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

// Opens FILE.lock following no link; with `make`, made with the state's
// owner and lock_mode when it is missing (without, a missing lock is -1
// with ENOENT and nothing in `why`). It must be a regular file of the
// state's owner with one link (the second name of a killed make_lock is
// removed first): a lock of another owner could be held by that owner for
// ever, and another name of it would be a file of someone's given the
// lock's mode.
int open_lock(const held &h, bool make, std::string &shown, char *why, size_t why_size)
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
        if (!make)
            return -1;
        // (ENOENT: its temporary name went, taken for a killed run's.)
        fd = make_lock(h, name, uid, gid, mode);
        if (fd < 0 && errno != EEXIST && errno != ENOENT)
            break;
    }
    struct stat st;
    std::string wrong;
    if (fd < 0)
        wrong = errno == ELOOP ? "a symbolic link, not followed" : strerror(errno);
    else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 2)
        remove_lock_twin(h.p, st);
    if (fd >= 0 && (wrong = wrong_file(fd, h.p, any_owner, "a lock", st)).empty()) {
        if (st.st_uid != uid)
            wrong = "a lock of another owner than the state's, not taken";
        else if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)
            wrong = strerror(errno);
    }
    if (wrong.empty())
        return fd;
    snprintf(why, why_size, "%s: %s", shown.c_str(), wrong.c_str());
    if (fd >= 0)
        close(fd);
    errno = EINVAL;
    return -1;
}

// The exclusive lock of a state file: FILE.lock beside it, kept (removing it
// would let two processes lock two different files).
int lock_exclusive(const held &h, const sigset_t *wake, char *why, size_t why_size)
{
    std::string shown;
    const int fd = open_lock(h, true, shown, why, why_size);
    if (fd < 0)
        return -1;
    if (take_lock(fd, shown.c_str(), wake) != 0) {
        snprintf(why, why_size, "%s: %s", shown.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The state file's status before the lock is taken: the lock is made with
// the state's owner.
void look(held &h)
{
    h.exists = fstatat(h.p.dir, h.p.name.c_str(), &h.st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One change under one hold of the lock, from the check of what is there
// to the rename: loads, calls change, saves when the state changed or
// `always`.
saved change_held(const place &p, void (*change)(switch_state &, void *), void *context,
                  bool always, const sigset_t *wake, char *why, size_t why_size)
{
    held h{p};
    look(h);
    const int lock = lock_exclusive(h, wake, why, why_size);
    if (lock < 0)
        return saved::lost;
    switch_state s;
    saved result = saved::lost;
    if (load_held(h, s, why, why_size)) {
        // A killed run's temporary file goes on every change, made or not.
        remove_stale_temps(h);
        const switch_state before = s;
        change(s, context);
        result = s == before && !always ? saved::yes : save_held(h, s, why, why_size);
    }
    close(lock);
    return result;
}

void set_to(switch_state &s, void *context)
{
    s = *static_cast<const switch_state *>(context);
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
            snprintf(why, why_size, "line %u is too long (at most %zu bytes)", number,
                     sizeof(line) - 1);
            return false;
        }
        memcpy(line, start, n);
        line[n] = '\0';
        line[strcspn(line, "#")] = '\0';
        const std::string wrong = apply_line(line, s, seen);
        if (!wrong.empty()) {
            snprintf(why, why_size, "line %u: %s", number, wrong.c_str());
            return false;
        }
    }
    // An empty file is a switch just powered on; any other file is a state
    // file only when it sets a setting, as every writer does (a file of
    // comments is not one, and is never written over). A setting it does not
    // set, one added since it was written, keeps its power-on value.
    if (len > 0 && seen == 0) {
        snprintf(why, why_size, "not a state file: it sets none of %s", setting_list().c_str());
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

bool check_state(const place &p, char *why, size_t why_size)
{
    held h{p};
    switch_state s;
    if (!load_held(h, s, why, why_size))
        return false;
    const char *file = p.shown.c_str();
    struct stat dst;
    // In a sticky folder only the file's owner, the folder's or root may
    // rename over the file (each change does).
    if (fstat(p.dir, &dst) == 0 && (dst.st_mode & S_ISVTX) && geteuid() != 0 &&
        dst.st_uid != geteuid() && h.exists && h.st.st_uid != geteuid()) {
        snprintf(why, why_size,
                 "%s: cannot keep the state there: a file of another user in a sticky folder",
                 file);
        return false;
    }
    // A lock there must be one; a missing one is made by the first change.
    std::string shown;
    const int lock = open_lock(h, false, shown, why, why_size);
    if (lock >= 0)
        close(lock);
    else if (errno != ENOENT)
        return false;
    // A folder that cannot be synced is refused before anything runs.
    const int dir = open_folder_for_reading(p);
    if (dir < 0) {
        snprintf(why, why_size, "%s: cannot keep the state there: %s", folder_shown(p).c_str(),
                 strerror(errno));
        return false;
    }
    close(dir);
    // A file can be made beside it, with the state's owner and mode, and
    // the folder synced: the folder takes writes (permissions, a read-only
    // mount, a full inode table). The file has no name where the file
    // system allows (O_TMPFILE), so that a kill leaves nothing; else it
    // goes at once.
    std::string probe;
    int fd = openat(p.dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        fd = make_temp(p, probe);
    bool ok = fd >= 0;
    if (ok) {
        ok = take_owner_and_mode(fd, h);
        const int err = errno;
        close(fd);
        if (!probe.empty())
            unlinkat(p.dir, probe.c_str(), 0);
        if (!ok)
            snprintf(why, why_size, "%s: a change would not keep its owner (uid %u): %s", file,
                     static_cast<unsigned>(h.st.st_uid), strerror(err));
    }
    if (fd < 0 || (ok && !(ok = sync_folder(p))))
        snprintf(why, why_size, "%s: cannot keep the state there: %s", folder_shown(p).c_str(),
                 strerror(errno));
    return ok;
}

bool load_state(const place &p, switch_state &s, char *why, size_t why_size)
{
    held h{p};
    return load_held(h, s, why, why_size);
}

saved save_state(const place &p, const switch_state &s, char *why, size_t why_size)
{
    switch_state to = s;
    return change_held(p, set_to, &to, true, nullptr, why, why_size);
}

saved update_state(const place &p, void (*change)(switch_state &, void *), void *context,
                   const sigset_t *wake, char *why, size_t why_size)
{
    return change_held(p, change, context, false, wake, why, why_size);
}

} // namespace model
