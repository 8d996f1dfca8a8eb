// SPDX-License-Identifier: GPL-2.0-only
#include "request_log.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errno_names.h"
#include "file_lock.h"
#include "ip175c_ioctl.h"

namespace model {

namespace {

// The name of a request_cmd value, or null. A switch on the header's
// enumeration, so that a command added there and not here fails the build
// (-Wswitch, warnings as errors).
const char *command_name(uint32_t value)
{
    // The cast takes whatever 32 bits the caller's record began with, so a value outside the
    // enumeration matches no case and reaches the null below.
    switch (static_cast<IP175C_vlan_ioctl_cmds>(value)) {
// #name gives the enumerator's own spelling, so the logged string and the header's name cannot
// drift apart.
#define COMMAND(name) \
    case name:        \
        return #name;
        COMMAND(Set_VLAN_Port)
        COMMAND(Enable_IGMP_Snoop)
        COMMAND(Disable_VLAN)
        COMMAND(Switch_Reset)
        COMMAND(Set_Lan_Mii)
        COMMAND(Get_Lan_Mii)
        COMMAND(VODX)
#undef COMMAND
    }
    return nullptr;
}

// O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
// should a FIFO have taken the name since its kind was looked at. O_CREAT is left out, so that
// check_log makes nothing; open_log adds it.
constexpr int log_flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The log open on fd, checked on its descriptor: true, with the sink set.
bool take_log(int fd, const place &p, log_sink &sink, char *why, size_t why_size)
{
    struct stat st;
    // The test goes to the open descriptor and not to the name, so it holds for the very file that
    // will be written. fd is this function's from here on: closed on a refusal, otherwise handed
    // to the sink.
    const std::string wrong = wrong_file(fd, p, our_owner, "a log file", st);
    if (!wrong.empty()) {
        snprintf(why, why_size, "%s: %s", p.shown.c_str(), wrong.c_str());
        close(fd);
        return false;
    }
    // Writes wait for the disk as usual.
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    // One descriptor can both write and lock, since this run's own open gave it a description
    // nobody else was handed. cut_back needs no look at the kind: wrong_file lets only a regular
    // file through.
    sink.fd = sink.lock = fd;
    sink.owned = sink.cut_back = true;
    sink.shown = p.shown;
    return true;
}

} // namespace

std::string log_line(uint32_t n, unsigned long code, const char (&name)[IFNAMSIZ],
                     const uint32_t *words, int64_t result)
{
    char buf[64];
    // The code is cut to its low 32 bits, the same cut made before the driver is given it.
    snprintf(buf, sizeof(buf), "{\"n\": %" PRIu32 ", \"code\": %" PRIu32 ", \"name\": \"", n,
             static_cast<uint32_t>(code));
    std::string out = buf;
    // The field as the kernel reads it: up to the first NUL, at most 15 bytes.
    for (unsigned i = 0; i < IFNAMSIZ - 1 && name[i] != '\0'; ++i) {
        // Without the unsigned cast a byte such as 0xe9 would be negative where char is signed,
        // and print as ffffffe9.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    const char *cmd = words == nullptr ? nullptr : command_name(words[0]);
    out += "\", \"cmd\": ";
    out += cmd == nullptr ? "null" : "\"" + std::string(cmd) + "\"";
    out += ", \"words\": ";
    if (words == nullptr) {
        out += "null";
    } else {
        for (unsigned i = 0; i < 10; ++i) {
            snprintf(buf, sizeof(buf), "%s%" PRIu32, i == 0 ? "[" : ", ", words[i]);
            out += buf;
        }
        out += ']';
    }
    // The kernel's negative errno is written as the caller sees it: -19 becomes result -1 with
    // errno "ENODEV", or the bare number 19 if errno_name had no name for it.
    const char *err = result < 0 ? errno_name(static_cast<int>(-result)) : nullptr;
    if (result >= 0)
        snprintf(buf, sizeof(buf), ", \"result\": %" PRId64 ", \"errno\": null}\n", result);
    else if (err != nullptr)
        snprintf(buf, sizeof(buf), ", \"result\": -1, \"errno\": \"%s\"}\n", err);
    else
        snprintf(buf, sizeof(buf), ", \"result\": -1, \"errno\": %" PRId64 "}\n", -result);
    // The closing newline is already in buf; append_log_line adds none.
    return out + buf;
}

log_sink::~log_sink()
{
    // A destructor has nobody to tell, so a failed close is dropped here. A caller that must know
    // calls close_log first, which leaves nothing for this call to do.
    char why[8];
    close_log(*this, why, sizeof(why));
}

bool check_log(const char *path, place &p, log_sink &sink, char *why, size_t why_size)
{
    if (!open_place(path, p, why, why_size))
        return false;
    struct stat st;
    if (fstatat(p.dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT means a log still to be made. The sink then stays empty, which is how
        // open_log knows that it has work to do.
        if (errno != ENOENT) {
            snprintf(why, why_size, "%s: %s", p.shown.c_str(), strerror(errno));
            return false;
        }
        // Made by open_log, once everything is checked.
        if (faccessat(p.dir, ".", W_OK | X_OK, 0) == 0)
            return true;
        snprintf(why, why_size, "%s: cannot be made in '%s': %s", p.shown.c_str(),
                 folder_shown(p).c_str(), strerror(errno));
        return false;
    }
    // (A FIFO or a device is not opened: a FIFO would stop the run until
    // someone reads it.)
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, why_size, "%s: %s, not a log file", p.shown.c_str(), file_kind(st.st_mode));
        return false;
    }
    const int fd = openat(p.dir, p.name.c_str(), log_flags);
    if (fd < 0) {
        // ELOOP here means that a link took the name after the look-up above; strerror's text
        // about too many links would mislead.
        snprintf(why, why_size, "%s: %s", p.shown.c_str(),
                 errno == ELOOP ? "a symbolic link, not a log file" : strerror(errno));
        return false;
    }
    return take_log(fd, p, sink, why, why_size);
}

bool open_log(const place &p, log_sink &sink, char *why, size_t why_size)
{
    if (sink.fd >= 0)
        return true;
    // Without O_EXCL, a log that another run made since check_log is shared, after passing the
    // same checks in take_log.
    const int fd = openat(p.dir, p.name.c_str(), log_flags | O_CREAT, 0666);
    if (fd < 0) {
        snprintf(why, why_size, "%s: %s", p.shown.c_str(), strerror(errno));
        return false;
    }
    return take_log(fd, p, sink, why, why_size);
}

bool use_log_descriptor(int fd, log_sink &sink, char *why, size_t why_size)
{
    // F_GETFL fails on a number that is not open, so this one call tests that and fetches the
    // flags.
    const int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (flags < 0 || fstat(fd, &st) != 0) {
        snprintf(why, why_size, "descriptor %d is not open", fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        snprintf(why, why_size, "descriptor %d is a directory, not a log", fd);
        return false;
    }
    // The access mode is a field and not a set of flags: O_RDONLY is 0, so it has to be masked out
    // and compared.
    if ((flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY) {
        snprintf(why, why_size, "descriptor %d is not open for writing", fd);
        return false;
    }
    if (S_ISREG(st.st_mode) && !(flags & O_APPEND)) {
        snprintf(why, why_size,
                 "descriptor %d is a file not opened for appending (open it with %d>>FILE)", fd, fd);
        return false;
    }
    sink.fd = sink.lock = fd;
    // Not owned: close_log leaves this descriptor open for whoever passed it in.
    sink.owned = false;
    sink.cut_back = S_ISREG(st.st_mode);
    sink.shown = "descriptor " + std::to_string(fd);
    if (sink.cut_back) {
        // A description of its own to lock: runs given one shared
        // description (one shell's 3>>FILE) would each hold a lock on it.
        char self[32];
        snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
        const int own = open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct stat same;
        // The device and inode prove that /proc led back to the same file. Otherwise the lock
        // stays on fd itself, which still keeps out runs that opened the log on their own.
        if (own >= 0 && fstat(own, &same) == 0 && same.st_dev == st.st_dev &&
            same.st_ino == st.st_ino)
            sink.lock = own;
        else if (own >= 0)
            close(own);
    }
    return true;
}

bool append_log_line(const log_sink &sink, const std::string &line, const sigset_t *wake,
                     char *why, size_t why_size)
{
    // The lock spans the size taken below, the writes and the cut. Were it released earlier,
    // another run's line could land after start and be cut off with this one.
    if (take_lock(sink.lock, sink.shown.c_str(), wake) != 0) {
        snprintf(why, why_size, "%s: cannot lock it: %s", sink.shown.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    const off_t start = sink.cut_back && fstat(sink.fd, &st) == 0 ? st.st_size : -1;
    size_t done = 0;
    int err = 0;
    while (done < line.size()) {
        const ssize_t n = write(sink.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so it is reported as EIO; going round again might
        // never end.
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = done == line.size();
    // err was saved because ftruncate may change errno. For example, if 50 bytes of a 120-byte
    // line reach a log of 1000 bytes, the file is cut back to 1000; a pipe has start at -1 and
    // keeps the 50.
    if (!ok && done == 0)
        snprintf(why, why_size, "%s: %s", sink.shown.c_str(), strerror(err));
    else if (!ok && start >= 0 && ftruncate(sink.fd, start) == 0)
        snprintf(why, why_size, "%s: only %zu of %zu bytes could be written (%s), and were cut off again",
                 sink.shown.c_str(), done, line.size(), strerror(err));
    else if (!ok)
        snprintf(why, why_size, "%s: only %zu of %zu bytes could be written (%s), and not cut off",
                 sink.shown.c_str(), done, line.size(), strerror(err));
    flock(sink.lock, LOCK_UN);
    return ok;
}

bool close_log(log_sink &sink, char *why, size_t why_size)
{
    bool ok = true;
    if (sink.lock >= 0 && sink.lock != sink.fd)
        close(sink.lock);
    if (sink.owned && sink.fd >= 0 && close(sink.fd) != 0) {
        snprintf(why, why_size, "%s: %s", sink.shown.c_str(), strerror(errno));
        ok = false;
    }
    // The fields are reset even after a failed close, so that a second call cannot close a number
    // that has since been given to another file.
    sink.fd = sink.lock = -1;
    sink.owned = false;
    return ok;
}

} // namespace model
