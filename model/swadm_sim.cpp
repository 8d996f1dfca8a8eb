// SPDX-License-Identifier: GPL-2.0-only
// swadm-sim: runs a command with the modelled eth0 driver behind it.
//
// The command runs under a seccomp filter that hands each of its socket()
// and ioctl() calls to this process (seccomp user notifications). A
// device-private ioctl is answered here, as the kernel and the switch driver
// would answer it (model/private_ioctl.h), reading and writing the command's
// memory through /proc/TID; every other call goes on in the kernel
// untouched. The command is never started without the filter, so no private
// request can reach a real interface. The state file is walked by the path
// rule (model/safe_path.h) and checked before the command starts, its folder
// held, and changed under its lock by each request (model/state_file.h), so
// any number of supervisors may share it; under --ephemeral the state lives
// here, for this run alone.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault.h"
#include "private_ioctl.h"
#include "request_log.h"
#include "state_file.h"
#include "switch_model.h"

namespace {

// Exit statuses of the supervisor itself, as env(1) and timeout(1) use them.
constexpr int status_usage = 2; // a command line swadm-sim refuses
constexpr int status_sim_failed = 125;
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;

#ifndef SWADM_VERSION
#define SWADM_VERSION "unknown"
#endif

constexpr char usage_head[] =
    "usage: swadm-sim [OPTION]... [--] COMMAND [ARG]...\n"
    "       swadm-sim [--state FILE] [--ephemeral] --reset | --show\n"
    "Runs COMMAND with the eth0 driver of a modelled IP175C switch behind it.\n"
    "Its device-private ioctls are answered by the model; every other call\n"
    "goes to the kernel as usual.\n"
    "\n"
    "  --state FILE     the model's state, kept across runs (default:\n"
    "                   $SWADM_SIM_STATE, else $XDG_RUNTIME_DIR/swadm-sim-state)\n"
    "  --ephemeral      keep the state for this run alone: from power-on, or\n"
    "                   from --state FILE, which stays as it is; nothing is made\n"
    "  --reset          power the switch on afresh (before COMMAND, if given)\n"
    "  --show           print the state (after COMMAND, if given, on stderr)\n";
// Then one line per fault, from model::fault_words, and their forms.
constexpr char usage_tail[] =
    "  --log FILE       append a JSON line for each private request to FILE\n"
    "  --log-fd N       write those lines to the open descriptor N instead\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Exit status: COMMAND's, 128+N if signal N ended it, 2 for a command line\n"
    "swadm-sim refuses, 125 if swadm-sim failed, 126 if COMMAND could not run,\n"
    "127 if it was not found.\n";

void usage(FILE *out)
{
    fputs(usage_head, out);
    std::string forms;
    for (const model::fault_word &w : model::fault_words) {
        char option[32];
        snprintf(option, sizeof(option), "--%s%s%s", w.word, w.operand != nullptr ? " " : "",
                 w.operand != nullptr ? w.operand : "");
        fprintf(out, "  %-17s%s\n", option, w.help);
        if (w.when != model::fault_when::run)
            forms += (forms.empty() ? "" : ", ") + std::string(w.operand) + "@K";
    }
    if (!forms.empty())
        fprintf(out,
                "                   (%s: the K-th private request of the run only,\n"
                "                   @all: every one; each may be given more than once)\n",
                forms.c_str());
    fputs(usage_tail, out);
}

struct options {
    const char *state_path = nullptr;
    bool default_state = false; // state_path is $XDG_RUNTIME_DIR's
    bool ephemeral = false;
    bool reset = false;
    bool show = false;
    model::fault_set faults;
    const char *log_path = nullptr;
    int log_fd = -1;
    char **command = nullptr;
};

[[noreturn]] void die(const char *fmt, const char *detail)
{
    fprintf(stderr, "swadm-sim: ");
    fprintf(stderr, fmt, detail);
    fputc('\n', stderr);
    exit(status_sim_failed);
}

// A command line swadm-sim refuses: one line, and status 2.
[[noreturn]] void refuse(const char *fmt, const char *detail)
{
    fprintf(stderr, "swadm-sim: ");
    fprintf(stderr, fmt, detail);
    fputs(" (see swadm-sim --help)\n", stderr);
    exit(status_usage);
}

// The state file when none is named: swadm-sim-state in the caller's own
// runtime folder, $XDG_RUNTIME_DIR, which must be absolute. (Its folder is
// held to more than the path rule once walked: see hold_state.)
const char *default_state_path()
{
    static std::string path;
    const char *dir = getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] != '/')
        refuse("no state file: name one (--state FILE or SWADM_SIM_STATE), or keep the state for "
               "this run alone (--ephemeral); %s",
               dir == nullptr || *dir == '\0' ? "there is no XDG_RUNTIME_DIR"
                                               : "XDG_RUNTIME_DIR is not an absolute path");
    path = std::string(dir) + "/swadm-sim-state";
    return path.c_str();
}

// The number of --log-fd: decimal digits, a descriptor's range.
int read_descriptor(const char *text)
{
    unsigned long long n;
    if (!model::read_decimal(text, INT32_MAX, n))
        refuse("--log-fd: not a descriptor number: \"%s\"", text);
    return static_cast<int>(n);
}

void parse_options(int argc, char **argv, options &o)
{
    enum { opt_state = 256, opt_ephemeral, opt_reset, opt_show, opt_log, opt_log_fd, opt_help,
           opt_version, opt_fault };
    std::vector<option> known = {
        {"state", required_argument, nullptr, opt_state},
        {"ephemeral", no_argument, nullptr, opt_ephemeral},
        {"reset", no_argument, nullptr, opt_reset},
        {"show", no_argument, nullptr, opt_show},
        {"log", required_argument, nullptr, opt_log},
        {"log-fd", required_argument, nullptr, opt_log_fd},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
    };
    for (const model::fault_word &w : model::fault_words)
        known.push_back({w.word, w.read != nullptr ? required_argument : no_argument, nullptr,
                         opt_fault + static_cast<int>(&w - model::fault_words)});
    known.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    int c, at;
    while ((c = getopt_long(argc, argv, "+:", known.data(), &at)) != -1) {
        if (c == ':')
            refuse("%s needs a value", argv[optind - 1]);
        if (c == '?' && strchr(argv[optind - 1], '=') != nullptr && strncmp(argv[optind - 1], "--", 2) == 0)
            refuse("%s: an unknown option, or one that takes no value", argv[optind - 1]);
        if (c == '?')
            refuse("unknown option %s", argv[optind - 1]);
        const char *name = known[static_cast<size_t>(at)].name;
        char option[32];
        snprintf(option, sizeof(option), "--%s", name);
        if (optarg != nullptr && *optarg == '\0')
            refuse("%s: an empty value", option);
        if (c == opt_help) {
            usage(stdout);
            exit(0);
        } else if (c == opt_version) {
            printf("swadm-sim (swadm) %s\n", SWADM_VERSION);
            exit(0);
        } else if (c == opt_state) {
            o.state_path = optarg;
        } else if (c == opt_ephemeral) {
            o.ephemeral = true;
        } else if (c == opt_reset) {
            o.reset = true;
        } else if (c == opt_show) {
            o.show = true;
        } else if (c == opt_log) {
            o.log_path = optarg;
        } else if (c == opt_log_fd) {
            o.log_fd = read_descriptor(optarg);
        } else {
            const model::fault_word &w = model::fault_words[c - opt_fault];
            char why[256] = "";
            model::fault f;
            if (!model::make_fault(w, optarg, f, why, sizeof(why)) ||
                !o.faults.add(f, why, sizeof(why))) {
                fprintf(stderr, "swadm-sim: %s%s%s: %s\n", option, optarg != nullptr ? " " : "",
                        optarg != nullptr ? optarg : "", why);
                exit(status_usage);
            }
        }
    }
    if (optind < argc)
        o.command = argv + optind;
    if (o.command == nullptr && !o.reset && !o.show) {
        usage(stderr);
        exit(status_usage);
    }
    if (o.log_path != nullptr && o.log_fd >= 0)
        refuse("%s", "--log and --log-fd: one log at most");
    if (o.ephemeral || o.state_path != nullptr)
        return;
    o.state_path = getenv("SWADM_SIM_STATE");
    if (o.state_path == nullptr || *o.state_path == '\0') {
        o.state_path = default_state_path();
        o.default_state = true;
    }
}

// The supervisor's side of one run.
struct supervisor {
    explicit supervisor(const options &o) : opt(o) {}

    const options &opt;
    int notify_fd = -1;
    int proc = -1; // the /proc that check_proc found sound
    model::ioctl_context ctx;
    model::place state_file;       // its folder held from the check on
    model::switch_state memory;    // the state under --ephemeral
    model::fault_set faults;       // this run's, used up here
    model::place log_file;         // --log's, held likewise
    model::log_sink log;
    struct sigaction old_xfsz {};  // the command's, as we found it
};

bool still_valid(const supervisor &sv, const seccomp_notif &req)
{
    return seccomp_notify_id_valid(sv.notify_fd, req.id) == 0;
}

// The calling thread's memory and descriptors, through /proc/TID. The
// descriptors are opened before the notification is checked: they stay
// bound to that thread and its memory, so a process that later gets the
// same id is never read or written (seccomp_unotify(2)).
struct caller {
    int dir = -1;  // /proc/TID
    int mem = -1;  // its memory
    int maps = -1; // its mappings, for what the kernel's copies may touch

    ~caller()
    {
        for (int fd : {maps, mem, dir})
            if (fd >= 0)
                close(fd);
    }
};

// False, with the path that failed and why, when a descriptor could not be
// opened. The caller is reached through the /proc that passed check_proc,
// whatever is mounted on /proc since.
bool open_caller(int proc, uint32_t tid, caller &c, char *why, size_t why_size)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u", tid);
    c.dir = openat(proc, path + 6, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *failed = c.dir < 0 ? "" : nullptr;
    if (failed == nullptr && (c.mem = openat(c.dir, "mem", O_RDWR | O_CLOEXEC)) < 0)
        failed = "/mem";
    if (failed == nullptr && (c.maps = openat(c.dir, "maps", O_RDONLY | O_CLOEXEC)) < 0)
        failed = "/maps";
    if (failed == nullptr)
        return true;
    snprintf(why, why_size, "%s%s: %s", path, failed, strerror(errno));
    return false;
}

// The caller's id is the one the kernel gives in this process's pid
// namespace, and /proc/ID must name the same process: a /proc of another
// namespace (unshare -p without --mount-proc) would name another process,
// whose memory would be read and written. In the namespace /proc belongs
// to, this process has exactly one id (its NSpid line), and it is getpid().
// The descriptor of that /proc, kept for the run, or -1.
int open_proc(char *why, size_t why_size)
{
    const char *fix = "swadm-sim needs the /proc of its own pid namespace (unshare -p --mount-proc)";
    struct statfs fs;
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (proc < 0 || fstatfs(proc, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
        snprintf(why, why_size, "/proc is not a proc file system: %s", fix);
        if (proc >= 0)
            close(proc);
        return -1;
    }
    const int status = openat(proc, "self/status", O_RDONLY | O_CLOEXEC);
    FILE *f = status < 0 ? nullptr : fdopen(status, "r");
    char line[256];
    bool own = false;
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "NSpid:", 6) != 0)
            continue;
        char *end = nullptr;
        const long id = strtol(line + 6, &end, 10);
        own = end != line + 6 && id == getpid() && strspn(end, " \t\n") == strlen(end);
        break;
    }
    if (f != nullptr)
        fclose(f);
    else if (status >= 0)
        close(status);
    if (own)
        return proc;
    snprintf(why, why_size, "/proc is of another pid namespace: %s", fix);
    close(proc);
    return -1;
}

// The memory of the caller as the kernel's own copies see it. /proc/TID/mem
// reads and writes pages whatever their protection (and never waits for a
// userfaultfd handler), so the mappings decide first: a copy_from_user
// needs readable pages, a copy_to_user writable ones.
class caller_memory final : public model::user_memory {
public:
    explicit caller_memory(const caller &c) : c_(c) {}

    bool read(uint64_t address, void *to, size_t len) override
    {
        return covered(address, len, false) &&
               pread(c_.mem, to, len, static_cast<off_t>(address)) == static_cast<ssize_t>(len);
    }

    bool write(uint64_t address, const void *from, size_t len) override
    {
        return covered(address, len, true) &&
               pwrite(c_.mem, from, len, static_cast<off_t>(address)) ==
                   static_cast<ssize_t>(len);
    }

private:
    bool covered(uint64_t address, size_t len, bool writable) const
    {
        if (address == 0 || address > INT64_MAX - len)
            return false;
        char buf[65536];
        ssize_t n;
        off_t at = 0;
        std::string text;
        while ((n = pread(c_.maps, buf, sizeof(buf), at)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        uint64_t need = address;
        const uint64_t end = address + len;
        // One pass over the lines, each read where it starts ("LO-HI PERMS
        // ..."), so that a caller with many mappings costs linear time.
        for (const char *line = text.c_str(); *line != '\0' && need < end;) {
            char *after;
            const unsigned long long lo = strtoull(line, &after, 16);
            if (*after == '-') {
                const unsigned long long hi = strtoull(after + 1, &after, 16);
                if (*after == ' ' && lo <= need && need < hi) {
                    if (after[1] != 'r' || (writable && after[2] != 'w'))
                        return false;
                    need = hi;
                }
            }
            const char *nl = strchr(line, '\n');
            line = nl == nullptr ? line + strlen(line) : nl + 1;
        }
        return need >= end;
    }

    const caller &c_;
};

model::descriptor descriptor_of(const caller &c, uint64_t fd_arg)
{
    // The kernel's ioctl takes an unsigned int descriptor.
    const uint32_t fd = static_cast<uint32_t>(fd_arg);
    if (fd > INT32_MAX)
        return model::descriptor::closed;
    char path[24];
    snprintf(path, sizeof(path), "fd/%u", fd);
    struct stat st;
    if (fstatat(c.dir, path, &st, 0) != 0)
        return model::descriptor::closed;
    return S_ISSOCK(st.st_mode) ? model::descriptor::socket : model::descriptor::not_socket;
}

#ifdef SWADM_SIM_TEST_HOOKS
// For the supervisor's own tests, in the build that ctest runs only: with
// SWADM_SIM_TEST_PAUSE=DIR, after the check of a private request's
// notification, write the caller's id to DIR/paused and wait (10 s at
// most) until DIR/go exists, so that a test can end the caller and start
// another process under its id meanwhile. DIR is walked by the path rule,
// and paused is written following no link.
void test_pause(uint32_t tid)
{
    const char *dir = getenv("SWADM_SIM_TEST_PAUSE");
    model::place p;
    char why[320];
    if (dir == nullptr || *dir == '\0' ||
        !model::open_place((std::string(dir) + "/paused").c_str(), p, why, sizeof(why), false))
        return;
    const int fd = openat(p.dir, p.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[16];
        const int n = snprintf(line, sizeof(line), "%u\n", tid);
        (void)!write(fd, line, static_cast<size_t>(n));
        close(fd);
    }
    struct stat st;
    for (int i = 0; i < 1000 && fstatat(p.dir, "go", &st, AT_SYMLINK_NOFOLLOW) != 0; ++i)
        usleep(10000);
}
#else
void test_pause(uint32_t) {}
#endif

void respond(const supervisor &sv, seccomp_notif_resp *resp, const seccomp_notif &req,
             bool go_on, int64_t value)
{
    resp->id = req.id;
    resp->flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    resp->val = go_on || value < 0 ? 0 : value;
    resp->error = go_on || value >= 0 ? 0 : static_cast<int32_t>(value);
    // ENOENT: the caller died or was interrupted meanwhile; nothing to do.
    seccomp_notify_respond(sv.notify_fd, resp);
}

void handle(supervisor &sv, seccomp_notif *req, seccomp_notif_resp *resp)
{
    memset(req, 0, sizeof(*req));
    if (seccomp_notify_receive(sv.notify_fd, req) != 0)
        return; // the caller went away before we read its call
    memset(resp, 0, sizeof(*resp));
    if (req->data.nr == SYS_socket) {
        if (sv.ctx.injected->has(model::fault::kind::no_socket))
            respond(sv, resp, *req, false, -EMFILE);
        else
            respond(sv, resp, *req, true, 0);
        return;
    }
    if (req->data.nr != SYS_ioctl || !model::is_device_private(req->data.args[1])) {
        respond(sv, resp, *req, true, 0);
        return;
    }
    caller c;
    char why[128];
    const bool opened = open_caller(sv.proc, req->pid, c, why, sizeof(why));
    if (!still_valid(sv, *req))
        return; // the caller is gone; its id may name another process now
    test_pause(req->pid);
    if (!opened) {
        // The caller was there throughout: the failure is ours (out of
        // descriptors, or no access to an undumpable caller's memory).
        model::fail_run(sv.ctx, "cannot reach the caller", why);
        respond(sv, resp, *req, false, -EIO);
        return;
    }
    caller_memory mem(c);
    respond(sv, resp, *req, false,
            model::answer_private_ioctl(descriptor_of(c, req->data.args[0]), req->data.args[1],
                                        req->data.args[2], mem, sv.ctx));
}

// Installs the filter on this process: its listener, or -errno. libseccomp
// builds the program; the kernel is called here, so that its errno comes
// back as it is (seccomp_load turns EBUSY, a listener already above us,
// into ECANCELED).
int install_filter()
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    // Calls of another architecture (32-bit x86 code, say) could reach a
    // driver unseen: the filter kills them (libseccomp's default for a
    // foreign architecture).
    if (ctx == nullptr)
        return -ENOMEM;
    int err = -seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(socket), 0);
    if (err == 0)
        err = -seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 0);
    int pipe_fds[2] = {-1, -1};
    if (err == 0 && pipe2(pipe_fds, O_CLOEXEC) != 0)
        err = errno;
    if (err == 0)
        err = -seccomp_export_bpf(ctx, pipe_fds[1]);
    seccomp_release(ctx);
    sock_filter program[1024];
    ssize_t n = 0;
    if (pipe_fds[1] >= 0)
        close(pipe_fds[1]);
    if (err == 0 && (n = read(pipe_fds[0], program, sizeof(program))) <= 0)
        err = n < 0 ? errno : EPROTO;
    if (pipe_fds[0] >= 0)
        close(pipe_fds[0]);
    if (err != 0)
        return -err;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -errno;
    sock_fprog prog{static_cast<unsigned short>(static_cast<size_t>(n) / sizeof(sock_filter)),
                    program};
    const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                            SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    return fd < 0 ? -errno : static_cast<int>(fd);
}

// In the child: install the filter, hand its listener to the parent over
// `channel`, and only then run the command.
[[noreturn]] void run_child(int channel, pid_t parent, char **command, const sigset_t &old_mask,
                            const struct sigaction &old_xfsz)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(status_sim_failed);
    const int fd = install_filter();
    int err = fd < 0 ? -fd : 0;

    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&err, sizeof(err)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (err == 0) {
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof(cbuf);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    if (sendmsg(channel, &msg, 0) != static_cast<ssize_t>(sizeof(err)) || err != 0)
        _exit(status_sim_failed);
    close(fd);
    close(channel);

    sigaction(SIGXFSZ, &old_xfsz, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    execvp(command[0], command);
    const int exec_errno = errno;
    fprintf(stderr, "swadm-sim: %s: %s\n", command[0], strerror(exec_errno));
    _exit(exec_errno == ENOENT ? status_not_found : status_cannot_run);
}

// Receives the listener from the child; -1 with errno when the child could
// not install the filter.
int receive_listener(int channel)
{
    int err = 0;
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&err, sizeof(err)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof(cbuf);
    ssize_t n;
    do
        n = recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(err))) {
        errno = n < 0 ? errno : EPIPE;
        return -1;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
        errno = EPROTO;
        return -1;
    }
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof(fd));
    return fd;
}

int exit_status_of(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return status_sim_failed;
}

// The signals that end a run: SIGINT, SIGTERM, SIGHUP and SIGQUIT, but for
// those our parent had ignored, which stay ignored, for us and for the
// command, as they would be without us.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

// The command's process once it runs, for ended_by.
volatile pid_t running_child = 0;

// Ends the run by signal `sig`: the command first, then us, by the signal
// itself, or, where it cannot end us (as PID 1 of a pid namespace, whose
// default actions the kernel drops), with 128+sig. The state is as it was:
// no change is under way when this runs.
[[noreturn]] void ended_by(int sig)
{
    if (running_child > 0) {
        kill(running_child, SIGKILL);
        waitpid(running_child, nullptr, 0);
    }
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Handlers rather than default actions for the ending signals: a default
// action does nothing to PID 1. They run only where the signals are not
// blocked (before the command starts, and while a request waits for the
// state's lock); elsewhere the signals arrive through the signalfd.
void handle_ending_signals(const sigset_t &ending)
{
    struct sigaction sa {};
    sa.sa_handler = ended_by;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigfillset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (sigismember(&ending, sig))
            sigaction(sig, &sa, nullptr);
}

// The signals a run takes through its signalfd: the ending ones, SIGCHLD
// (the command ended; seen whatever we inherited) and SIGPIPE.
struct run_signals {
    sigset_t mask, old_mask, wake;
    struct sigaction old_chld;
    int fd = -1;
};

void block_run_signals(const sigset_t &ending, run_signals &rs)
{
    rs.mask = ending;
    sigaddset(&rs.mask, SIGCHLD);
    sigaddset(&rs.mask, SIGPIPE);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &rs.old_chld);
    sigprocmask(SIG_BLOCK, &rs.mask, &rs.old_mask);
    // While a request waits for the state's lock, the ending signals are
    // let through to their handlers: one ends us then, without the change.
    rs.wake = ending;
    rs.fd = signalfd(-1, &rs.mask, SFD_CLOEXEC);
    if (rs.fd < 0)
        die("signalfd: %s", strerror(errno));
}

[[noreturn]] void kill_child_and_die(pid_t child, const char *fmt, const char *detail)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    die(fmt, detail);
}

// Starts the command under its filter; the listener lands in sv.notify_fd.
pid_t start_command(supervisor &sv, const run_signals &rs)
{
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        die("socketpair: %s", strerror(errno));
    const pid_t parent = getpid();
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        die("fork: %s", strerror(errno));
    if (child == 0) {
        close(channel[0]);
        close(rs.fd);
        sigaction(SIGCHLD, &rs.old_chld, nullptr);
        run_child(channel[1], parent, sv.opt.command, rs.old_mask, sv.old_xfsz);
    }
    running_child = child;
    close(channel[1]);
    sv.notify_fd = receive_listener(channel[0]);
    close(channel[0]);
    if (sv.notify_fd < 0) {
        const int err = errno;
        if (err == EBUSY)
            kill_child_and_die(child, "cannot install the seccomp filter: %s",
                               "this process already runs under a seccomp listener (swadm-sim "
                               "inside swadm-sim, or another supervisor)");
        kill_child_and_die(child, "cannot install the seccomp filter: %s", strerror(err));
    }
    return child;
}

// Serves the command's calls until it ends: its wait status. An ending
// signal ends the run by it (ended_by).
int serve(supervisor &sv, int signal_fd, pid_t child)
{
    seccomp_notif *req = nullptr;
    seccomp_notif_resp *resp = nullptr;
    if (seccomp_notify_alloc(&req, &resp) != 0)
        kill_child_and_die(child, "%s", "seccomp_notify_alloc failed");
    for (;;) {
        pollfd fds[2] = {{sv.notify_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            kill_child_and_die(child, "poll: %s", strerror(errno));
        }
        if (fds[0].revents & POLLIN)
            handle(sv, req, resp);
        signalfd_siginfo si;
        if (!(fds[1].revents & POLLIN) ||
            read(signal_fd, &si, sizeof(si)) != static_cast<ssize_t>(sizeof(si)) ||
            si.ssi_signo == SIGPIPE)
            continue;
        int wstatus = 0;
        if (si.ssi_signo != SIGCHLD)
            ended_by(static_cast<int>(si.ssi_signo));
        if (waitpid(child, &wstatus, WNOHANG) == child) {
            seccomp_notify_free(req, resp);
            return wstatus;
        }
    }
}

int supervise(supervisor &sv, const sigset_t &ending)
{
    run_signals rs;
    block_run_signals(ending, rs);
    sv.ctx.lock_wake = &rs.wake;
    const pid_t child = start_command(sv, rs);
    const int wstatus = serve(sv, rs.fd, child);
    running_child = 0;
    close(sv.notify_fd);
    close(rs.fd);
    sv.ctx.lock_wake = nullptr;
    return exit_status_of(wstatus);
}

// Prints the state where --show sends it; false when it could not be
// written (a full disk, a closed stream).
bool show_state(supervisor &sv, FILE *out)
{
    char why[320];
    model::switch_state state = sv.memory;
    if (!sv.opt.ephemeral && !model::load_state(sv.state_file, state, why, sizeof(why))) {
        fprintf(stderr, "swadm-sim: --show: %s\n", why);
        return false;
    }
    model::write_state(state, out);
    if (fflush(out) != 0 || ferror(out)) {
        fprintf(stderr, "swadm-sim: --show: cannot write the state: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// The state's place, walked once by the path rule and held for the run;
// the default's folder must also be the caller's alone, so that the
// default never leads a run, root's least of all, into a folder someone
// else may change. Under --ephemeral, the state that --state FILE holds
// (FILE is only read), else power-on.
void hold_state(const options &opt, supervisor &sv, bool writes)
{
    char why[320];
    sv.memory = model::power_on_state();
    if (opt.state_path == nullptr)
        return;
    if (!model::open_place(opt.state_path, sv.state_file, why, sizeof(why))) {
        if (opt.default_state)
            refuse("the default state file: %s; or name one (--state FILE or SWADM_SIM_STATE), "
                   "or keep the state for this run alone (--ephemeral)",
                   why);
        die("%s", why);
    }
    struct stat st;
    if (opt.default_state &&
        (fstat(sv.state_file.dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0))
        refuse("XDG_RUNTIME_DIR=%s is not a folder of the caller's own that only it may write: "
               "name the state file (--state FILE or SWADM_SIM_STATE), or keep the state for this "
               "run alone (--ephemeral)",
               getenv("XDG_RUNTIME_DIR"));
    if (opt.ephemeral) {
        if (!model::load_state(sv.state_file, sv.memory, why, sizeof(why)))
            die("%s", why);
        sv.state_file = model::place();
    } else if (writes && !model::check_state(sv.state_file, why, sizeof(why))) {
        die("%s", why);
    }
}

// Everything is checked before anything is made or changed: the log (an
// existing one opened), the state's place, /proc, the stream --show prints
// to. Then the log is made if it is missing.
void check_before_run(const options &opt, supervisor &sv, const bool (&closed_std)[3])
{
    char why[320];
    if (opt.log_path != nullptr && !model::check_log(opt.log_path, sv.log_file, sv.log, why, sizeof(why)))
        die("--log: %s", why);
    if (opt.log_fd >= 0) {
        // (One that was closed is held by /dev/null now: see main.)
        const bool closed = opt.log_fd <= 2 && closed_std[opt.log_fd];
        if (closed)
            snprintf(why, sizeof(why), "descriptor %d is not open", opt.log_fd);
        if (closed || !model::use_log_descriptor(opt.log_fd, sv.log, why, sizeof(why)))
            refuse("--log-fd: %s", why);
    }
    // (--show alone only reads: it needs no place to write.)
    hold_state(opt, sv, opt.command != nullptr || opt.reset);
    if (opt.command != nullptr && (sv.proc = open_proc(why, sizeof(why))) < 0)
        die("%s", why);
    FILE *show_to = opt.command != nullptr ? stderr : stdout;
    if (opt.show && closed_std[fileno(show_to)])
        die("--show: standard %s is closed", show_to == stdout ? "output" : "error");
    if (opt.log_path != nullptr && !model::open_log(sv.log_file, sv.log, why, sizeof(why)))
        die("--log: %s", why);
}

// --reset: one hold of the lock from the check of what is there to the
// rename, so that nothing put there meanwhile is replaced unread.
void reset_state(supervisor &sv)
{
    sv.memory = model::power_on_state();
    if (sv.opt.ephemeral)
        return;
    char why[320];
    const model::saved reset = model::save_state(sv.state_file, model::power_on_state(), why, sizeof(why));
    if (reset == model::saved::not_synced)
        die("--reset: the state was reset, but may not outlive a crash: %s", why);
    if (reset == model::saved::lost)
        die("--reset: %s", why);
}

} // namespace

int main(int argc, char **argv)
{
    // A closed standard descriptor is held by /dev/null, close-on-exec, so
    // that nothing opened here (the seccomp listener above all) lands on 0,
    // 1 or 2, while the command still finds it closed.
    bool closed_std[3];
    for (int fd = 0; fd < 3; ++fd) {
        closed_std[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        if (closed_std[fd] && open("/dev/null", O_RDWR | O_CLOEXEC) != fd)
            return status_sim_failed;
    }

    options opt;
    parse_options(argc, argv, opt);
    const sigset_t ending = ending_signals();
    handle_ending_signals(ending);

    supervisor sv(opt);
    // A file-size limit of the caller's makes a write too large EFBIG (a
    // short write, as on a full disk) instead of ending us; the command
    // gets the signal's disposition as it was.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &sv.old_xfsz);

    check_before_run(opt, sv, closed_std);
    sv.ctx.state = opt.ephemeral ? nullptr : &sv.state_file;
    sv.ctx.memory = &sv.memory;
    sv.faults = opt.faults;
    sv.ctx.injected = &sv.faults;
    if (sv.log.fd >= 0)
        sv.ctx.log = &sv.log;
    if (opt.reset)
        reset_state(sv);

    int status = 0;
    if (opt.command != nullptr)
        status = supervise(sv, ending);
    if (sv.ctx.failed) {
        fprintf(stderr, "swadm-sim: %s\n", sv.ctx.failure);
        status = status_sim_failed;
    }
    if (opt.show && !show_state(sv, opt.command != nullptr ? stderr : stdout))
        status = status_sim_failed;
    char why[320];
    if (!model::close_log(sv.log, why, sizeof(why))) {
        fprintf(stderr, "swadm-sim: --log: %s\n", why);
        status = status_sim_failed;
    }
    return status;
}
