// SPDX-License-Identifier: GPL-2.0-only
// The emulated board's /init: loads the driver model, runs the steps the
// host wrote (SWB_STEPS_FILE), reports each result on the console as marked
// lines, then powers the board off.
//
// The console also carries the kernel's own lines, with CRLF endings and at
// any moment, so every report is one line written in one piece. The steps
// and the reports each gives are board_protocol.h's, with every word of
// them.
//
// Run as another process than pid 1, the program is a probe for run steps,
// or runs steps off the board:
//     init tty                  exit 0 if it has a controlling terminal
//     init close-and-sleep MS   closes stdout and stderr, then sleeps
//     init steps FILE           runs the steps in FILE and reports on stdout
//                               as on the console (no driver model, no
//                               mounts, no power-off)
#include <errno.h>
#include <grp.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "board_protocol.h"
#include "ip175c_ioctl.h"

namespace {

// The protocol's lists as enums and their words, in the same order.
#define SWB_NAME(name, ...) name,
#define SWB_WORD(name, word, ...) std::string_view(word),
enum class step_kind { SWB_STEPS(SWB_NAME) };
constexpr std::string_view step_words[] = {SWB_STEPS(SWB_WORD)};
enum class stream_kind { SWB_STREAMS(SWB_NAME) };
constexpr std::string_view stream_words[] = {SWB_STREAMS(SWB_WORD)};
enum class report_kind { SWB_REPORTS(SWB_NAME) };
constexpr std::string_view report_words[] = {SWB_REPORTS(SWB_WORD)};
enum class status_kind { SWB_STATUSES(SWB_NAME) };
constexpr std::string_view status_words[] = {SWB_STATUSES(SWB_WORD)};
enum class raw_option { SWB_RAW_OPTIONS(SWB_NAME) };
constexpr std::string_view raw_option_words[] = {SWB_RAW_OPTIONS(SWB_WORD)};
enum class fd_kind { SWB_RAW_FDS(SWB_NAME) };
constexpr std::string_view fd_words[] = {SWB_RAW_FDS(SWB_WORD)};

// Where a raw request's ifreq and record live, by memory kind.
struct memory_kind {
    std::string_view name;
    const char *ifreq;
    const char *record;
};
#define SWB_MEMORY_ROW(name, word, ifreq, record) {word, ifreq, record},
constexpr memory_kind memory_kinds[] = {SWB_RAW_MEMORY(SWB_MEMORY_ROW)};

std::string word(report_kind k)
{
    return std::string(report_words[static_cast<size_t>(k)]);
}

std::string word(status_kind k)
{
    return std::string(status_words[static_cast<size_t>(k)]);
}

// The kind whose word is w, if one is.
template <typename Kind, size_t N>
bool kind_of(const std::string_view (&words)[N], std::string_view w, Kind &kind)
{
    for (size_t i = 0; i < N; i++)
        if (words[i] == w) {
            kind = static_cast<Kind>(i);
            return true;
        }
    return false;
}

constexpr char ctl_device[] = "/dev/ip175c-ctl";
constexpr char log_device[] = "/dev/ip175c-log";
constexpr size_t chunk_limit = 256;
// code, interface name, the 40-byte record, result, unreadable flag
constexpr size_t log_entry_size = 68;

unsigned long seq = 0;

uint32_t fnv1a(std::string_view s)
{
    uint32_t h = SWB_FNV_BASIS;
    for (unsigned char c : s) {
        h ^= c;
        h *= SWB_FNV_PRIME;
    }
    return h;
}

std::string hex(const void *data, size_t len)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string s;
    s.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

void write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void report(report_kind kind, std::string_view payload)
{
    std::string body = std::to_string(seq++) + " " + word(kind) + " " +
                       std::string(payload.empty() ? SWB_EMPTY : payload);
    char check[16];
    snprintf(check, sizeof(check), "%0*x", SWB_CHECK_DIGITS, fnv1a(body));
    // A leading newline ends any kernel line that is still open.
    write_all(STDOUT_FILENO, "\n" SWB_MARK " " + body + " " + check + "\n");
}

// A stream's bytes, one chunk per line of the stream (long lines split).
void report_stream(report_kind kind, const std::string &bytes)
{
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        if (end - start > chunk_limit)
            end = start + chunk_limit;
        report(kind, hex(bytes.data() + start, end - start));
        start = end;
    }
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            j++;
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unhex(const std::string &word, std::string &bytes)
{
    if (word.empty() || word[0] != 'x' || word.size() % 2 != 1)
        return false;
    bytes.clear();
    for (size_t i = 1; i < word.size(); i += 2) {
        int hi = hex_digit(word[i]), lo = hex_digit(word[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

bool to_number(const std::string &word, unsigned long &value)
{
    // No sign: strtoul would turn "-1" into the largest value.
    if (word.empty() || word[0] < '0' || word[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtoul(word.c_str(), &end, 0);
    return errno == 0 && end != word.c_str() && *end == '\0';
}

void report_error(const std::string &what)
{
    report(report_kind::error, hex(what.data(), what.size()));
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How a program is started: its streams, its limit on open files, its user.
struct launch {
    int out = -1, err = -1;
    bool terminal = false;
    unsigned long nofile = 0;
    unsigned long uid = 0;
};

// The child's end of the pipe that tells the parent why a run step's
// setup failed; closed on exec.
int error_pipe_end = -1;

[[noreturn]] void give_up(const char *what)
{
    std::string text = std::string(what) + ": " + strerror(errno);
    ssize_t ignored = write(error_pipe_end, text.data(), text.size());
    (void)ignored;
    _exit(127);
}

// The child's side of a run step: a setup step that fails is reported by
// the parent.
[[noreturn]] void exec_child(std::vector<std::string> &args, const launch &how, int error_pipe)
{
    error_pipe_end = error_pipe;
    // /init ignores SIGPIPE for itself; a program gets what a shell gives.
    signal(SIGPIPE, SIG_DFL);
    if (how.terminal && (setsid() < 0 || ioctl(how.out, TIOCSCTTY, 0) < 0))
        give_up("cannot make the terminal the controlling terminal");
    int null = open("/dev/null", O_RDONLY);
    if (null < 0)
        give_up("cannot open /dev/null");
    dup2(null, STDIN_FILENO);
    close(null);
    if (dup2(how.out, STDOUT_FILENO) < 0 || dup2(how.err, STDERR_FILENO) < 0)
        give_up("cannot set up stdout and stderr");
    if (how.nofile != 0) {
        rlimit rl{how.nofile, how.nofile};
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
            give_up("cannot set the limit on open files");
    }
    if (how.uid != 0) {
        const auto id = static_cast<uid_t>(how.uid);
        if (setgroups(0, nullptr) < 0 || setgid(id) < 0 || setuid(id) < 0)
            give_up("cannot become the unprivileged user");
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    execve(argv[0], argv.data(), envp);
    give_up("cannot run the program");
}

// Where a program's stdout and stderr go: two pipes, one pipe, or one
// pseudo-terminal. read_fd[i] is the parent's end, write_fd[i] the child's.
struct streams {
    int read_fd[2] = {-1, -1};
    int write_fd[2] = {-1, -1};
};

bool open_streams(stream_kind kind, streams &s)
{
    if (kind == stream_kind::terminal) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            return false;
        const char *name = ptsname(master);
        int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0)
            return false;
        // The program's own bytes, without the terminal's CRLF.
        termios t;
        if (tcgetattr(slave, &t) == 0) {
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(slave, TCSANOW, &t);
        }
        s.read_fd[0] = master;
        s.write_fd[0] = s.write_fd[1] = slave;
        return true;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return false;
    s.read_fd[0] = p[0];
    s.write_fd[0] = s.write_fd[1] = p[1];
    if (kind == stream_kind::merged)
        return true;
    if (kind == stream_kind::no_reader) {
        close(s.read_fd[0]);
        s.read_fd[0] = -1;
    }
    if (pipe2(p, O_CLOEXEC) < 0)
        return false;
    s.read_fd[1] = p[0];
    s.write_fd[1] = p[1];
    return true;
}

constexpr unsigned long longest_run_ms = 600000;

// A run step, as a line of the steps:
//   run TIMEOUT_MS KIND NOFILE UID HEX_ARG...
struct run_step {
    unsigned long timeout_ms = 0;
    stream_kind kind = stream_kind::separate;
    launch how;
    std::vector<std::string> args;
};

bool parse_run_step(const std::vector<std::string> &words, run_step &step)
{
    if (words.size() < 6 || !to_number(words[1], step.timeout_ms) || step.timeout_ms == 0 ||
        step.timeout_ms > longest_run_ms || !kind_of(stream_words, words[2], step.kind) ||
        !to_number(words[3], step.how.nofile) || !to_number(words[4], step.how.uid)) {
        report_error("bad run step");
        return false;
    }
    for (size_t i = 5; i < words.size(); i++) {
        std::string a;
        if (!unhex(words[i], a) || a.find('\0') != std::string::npos) {
            report_error("bad argument " + words[i]);
            return false;
        }
        step.args.push_back(a);
    }
    return true;
}

// Everything the child wrote on the error pipe before exec (closed on
// exec): empty once the program runs, the reason otherwise.
std::string read_setup_error(int fd)
{
    std::string setup_error;
    char reason[256];
    ssize_t got;
    while ((got = read(fd, reason, sizeof(reason))) > 0)
        setup_error.append(reason, static_cast<size_t>(got));
    close(fd);
    return setup_error;
}

// Reads both of the parent's ends until each is closed or the deadline
// passes; true if it passed. Every end is closed on return.
bool collect_output(const streams &s, int64_t deadline, std::string bytes[2])
{
    pollfd fds[2] = {{s.read_fd[0], POLLIN, 0}, {s.read_fd[1], POLLIN, 0}};
    int open_fds = (s.read_fd[0] >= 0) + (s.read_fd[1] >= 0);
    bool timed_out = false;
    while (open_fds > 0) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof(buf));
            if (r > 0) {
                bytes[i].append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                // End of the stream; a terminal says EIO once its last
                // writer has gone.
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    return timed_out;
}

// Waits for the program until the deadline (the limit holds for the exit
// too: a program that closed its streams and goes on running has not
// finished), then kills it; its wait status. timed_out may be set already.
int wait_until(pid_t pid, int64_t deadline, bool &timed_out)
{
    int status = 0;
    while (!timed_out) {
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid || (waited < 0 && errno != EINTR))
            break;
        if (now_ms() >= deadline) {
            timed_out = true;
            break;
        }
        timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (timed_out) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}

void report_streams(stream_kind kind, const std::string bytes[2])
{
    switch (kind) {
    case stream_kind::separate:
        report_stream(report_kind::out, bytes[0]);
        report_stream(report_kind::err, bytes[1]);
        break;
    case stream_kind::no_reader:
        report_stream(report_kind::err, bytes[1]);
        break;
    case stream_kind::merged:
        report_stream(report_kind::merged, bytes[0]);
        break;
    case stream_kind::terminal:
        report_stream(report_kind::terminal, bytes[0]);
        break;
    }
}

void report_run(stream_kind kind, const std::string &setup_error,
                const std::string bytes[2], bool timed_out, int status)
{
    if (!setup_error.empty())
        report_error(setup_error);
    report_streams(kind, bytes);
    if (timed_out)
        report(report_kind::status, word(status_kind::timeout));
    else if (WIFEXITED(status))
        report(report_kind::status, word(status_kind::exit) + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        report(report_kind::status, word(status_kind::signal) + std::to_string(WTERMSIG(status)));
    else
        report(report_kind::status, word(status_kind::unknown));
}

void run_program(const std::vector<std::string> &words)
{
    run_step step;
    if (!parse_run_step(words, step))
        return;
    streams s;
    int error_pipe[2];
    if (!open_streams(step.kind, s) || pipe2(error_pipe, O_CLOEXEC) < 0) {
        report_error("cannot open the program's streams");
        return;
    }
    step.how.out = s.write_fd[0];
    step.how.err = s.write_fd[1];
    step.how.terminal = step.kind == stream_kind::terminal;
    const int64_t deadline = now_ms() + static_cast<int64_t>(step.timeout_ms);
    pid_t pid = fork();
    if (pid < 0) {
        report_error("fork failed");
        return;
    }
    if (pid == 0)
        exec_child(step.args, step.how, error_pipe[1]);
    close(error_pipe[1]);
    close(s.write_fd[0]);
    if (s.write_fd[1] != s.write_fd[0])
        close(s.write_fd[1]);

    const std::string setup_error = read_setup_error(error_pipe[0]);
    std::string bytes[2];
    bool timed_out = collect_output(s, deadline, bytes);
    const int status = wait_until(pid, deadline, timed_out);
    report_run(step.kind, setup_error, bytes, timed_out, status);
}

bool write_control(const std::string &text)
{
    int fd = open(ctl_device, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, text.data(), text.size());
    int e = errno;
    close(fd);
    errno = e;
    return n == static_cast<ssize_t>(text.size());
}

std::string joined(const std::vector<std::string> &words, size_t first)
{
    std::string text;
    for (size_t i = first; i < words.size(); i++)
        text += (i > first ? " " : "") + words[i];
    return text;
}

void control(const std::vector<std::string> &words)
{
    if (access(ctl_device, W_OK) < 0) {
        report_error("cannot open " + std::string(ctl_device));
        return;
    }
    report(report_kind::ctl, write_control(joined(words, 1)) ? "0" : "-" + std::to_string(errno));
}

// Reads a device to its end, in pieces of `piece` bytes; after the first
// piece, `between` runs.
bool read_device(const char *path, std::string &bytes, size_t piece = 4096,
                 const std::string &between = "")
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> buf(piece);
    ssize_t n;
    bool first = true;
    bytes.clear();
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        bytes.append(buf.data(), static_cast<size_t>(n));
        if (first && !between.empty() && !write_control(between)) {
            close(fd);
            return false;
        }
        first = false;
    }
    close(fd);
    return n == 0;
}

void show_state(const std::vector<std::string> &words)
{
    unsigned long piece = 4096;
    if (words.size() > 1 && (!to_number(words[1], piece) || piece == 0)) {
        report_error("bad state step");
        return;
    }
    std::string text;
    if (!read_device(ctl_device, text, piece, joined(words, 2))) {
        report_error("cannot read " + std::string(ctl_device));
        return;
    }
    report(report_kind::state, hex(text.data(), text.size()));
}

void show_log()
{
    std::string bytes;
    if (!read_device(log_device, bytes) || bytes.size() % log_entry_size != 0) {
        report_error("cannot read " + std::string(log_device));
        return;
    }
    for (size_t i = 0; i < bytes.size(); i += log_entry_size)
        report(report_kind::log, hex(bytes.data() + i, log_entry_size));
    report(report_kind::logged, std::to_string(bytes.size() / log_entry_size));
}

// A page of its own holding data: "rw", "ro" (read-only) or "none" (no
// access; the page stays reserved, so that no later mapping takes its place).
void *page_with(const void *data, size_t len, const char *access)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    memcpy(p, data, len);
    if (strcmp(access, "ro") == 0)
        mprotect(p, page, PROT_READ);
    else if (strcmp(access, "none") == 0)
        mprotect(p, page, PROT_NONE);
    return p;
}

// A raw step, as a line of the steps:
//   raw [KEY=VALUE...] CODE W0 ... W9
struct raw_step {
    std::string name = "eth0";
    fd_kind fd = fd_kind::socket;
    const memory_kind *memory = &memory_kinds[0];
    unsigned long code = 0;
    uint32_t record[10] = {};
};

// One KEY=VALUE word of a raw step; false if it sets none of the options.
bool set_raw_option(const std::string &w, raw_step &step)
{
    const size_t eq = w.find('=');
    const std::string value = w.substr(eq + 1);
    raw_option key;
    if (!kind_of(raw_option_words, std::string_view(w).substr(0, eq), key))
        return false;
    switch (key) {
    case raw_option::name:
        step.name = value;
        return value.size() < IFNAMSIZ;
    case raw_option::fd:
        return kind_of(fd_words, value, step.fd);
    case raw_option::memory:
        for (const memory_kind &m : memory_kinds)
            if (value == m.name) {
                step.memory = &m;
                return true;
            }
        return false;
    }
    return false;
}

bool parse_raw_step(const std::vector<std::string> &words, raw_step &step)
{
    size_t at = 1;
    for (; at < words.size() && words[at].find('=') != std::string::npos; at++) {
        if (!set_raw_option(words[at], step)) {
            report_error("bad raw option " + words[at]);
            return false;
        }
    }
    if (words.size() != at + 11 || !to_number(words[at], step.code)) {
        report_error("bad raw step");
        return false;
    }
    for (size_t i = 0; i < 10; i++) {
        unsigned long w = 0;
        if (!to_number(words[at + 1 + i], w) || w > 0xffffffffUL) {
            report_error("bad raw word " + words[at + 1 + i]);
            return false;
        }
        step.record[i] = static_cast<uint32_t>(w);
    }
    return true;
}

void raw_request(const std::vector<std::string> &words)
{
    raw_step step;
    if (!parse_raw_step(words, step))
        return;
    const memory_kind &memory = *step.memory;
    auto *record = static_cast<uint32_t *>(page_with(step.record, sizeof(step.record), memory.record));
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, step.name.data(), step.name.size());
    ifr.ifr_data = reinterpret_cast<char *>(record);
    auto *request = static_cast<ifreq *>(page_with(&ifr, sizeof(ifr), memory.ifreq));
    int fd = step.fd == fd_kind::not_socket ? open("/dev/null", O_RDWR | O_CLOEXEC)
                                            : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (record == nullptr || request == nullptr || fd < 0) {
        report_error("cannot set up the raw request");
        return;
    }
    if (step.fd == fd_kind::closed)
        close(fd);
    errno = 0;
    int ret = ioctl(fd, step.code, request);
    int e = ret < 0 ? errno : 0;
    if (step.fd != fd_kind::closed)
        close(fd);
    const bool readable = strcmp(memory.record, "none") != 0;
    report(report_kind::raw, std::to_string(ret) + "," + std::to_string(e) + "," +
                                 (readable ? hex(record, sizeof(step.record)) : std::string()));
}

// A register read from a process of its own: its pid, and whether it was
// answered within the time (else it is still waiting). The time is a bound
// on a hang, far above what an answer takes on a busy host.
pid_t read_meanwhile(int64_t within_ms, bool &answered)
{
    answered = false;
    pid_t pid = fork();
    if (pid <= 0) {
        if (pid < 0)
            return pid;
        uint32_t record[10] = {Get_Lan_Mii};
        ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, "eth0", 5);
        ifr.ifr_data = reinterpret_cast<char *>(record);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        _exit(ioctl(fd, SIOCGVLANPORT, &ifr) < 0 ? 1 : 0);
    }
    const int64_t deadline = now_ms() + within_ms;
    int status = 0;
    while (now_ms() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            answered = true;
            break;
        }
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return pid;
}

struct stalled_read {
    int fd;
    void *page;
    size_t len;
};

void *read_into_page(void *arg)
{
    auto *r = static_cast<stalled_read *>(arg);
    ssize_t ignored = read(r->fd, r->page, r->len);
    (void)ignored;
    return nullptr;
}

void stall_log()
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    uffdio_api api{UFFD_API, 0, 0};
    void *mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uintptr_t>(mem);
    reg.range.len = page;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    int log = open(log_device, O_RDONLY | O_CLOEXEC);
    if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) < 0 || mem == MAP_FAILED ||
        ioctl(uffd, UFFDIO_REGISTER, &reg) < 0 || log < 0) {
        report_error("cannot set up a stalled read: " + std::string(strerror(errno)));
        return;
    }
    stalled_read r{log, mem, page};
    pthread_t reader;
    if (pthread_create(&reader, nullptr, read_into_page, &r) != 0) {
        report_error("cannot start the reader");
        return;
    }
    // The reader is inside its copy to user space once its fault arrives.
    pollfd p{uffd, POLLIN, 0};
    uffd_msg msg{};
    bool faulted = poll(&p, 1, 5000) == 1 && read(uffd, &msg, sizeof(msg)) == sizeof(msg) &&
                   msg.event == UFFD_EVENT_PAGEFAULT;
    bool answered = false;
    pid_t other = faulted ? read_meanwhile(10000, answered) : -1;
    uffdio_zeropage zero{};
    zero.range.start = reinterpret_cast<uintptr_t>(mem);
    zero.range.len = page;
    ioctl(uffd, UFFDIO_ZEROPAGE, &zero);
    pthread_join(reader, nullptr);
    // Served, the read lets go of whatever it held, and the other request
    // is answered.
    int status;
    if (other > 0 && !answered)
        while (waitpid(other, &status, 0) < 0 && errno == EINTR) {
        }
    close(log);
    close(uffd);
    munmap(mem, page);
    if (!faulted)
        report_error("the log read never touched its page (an empty log?)");
    else
        report(report_kind::stall_log, answered ? "answered" : "held");
}

void exists(const std::vector<std::string> &words)
{
    if (words.size() != 2) {
        report_error("bad exists step");
        return;
    }
    report(report_kind::exists, access(words[1].c_str(), F_OK) == 0 ? "yes" : "no");
}

void run_step_of(step_kind step, const std::vector<std::string> &words)
{
    switch (step) {
    case step_kind::run:
        return run_program(words);
    case step_kind::ctl:
        return control(words);
    case step_kind::state:
        return show_state(words);
    case step_kind::log:
        return show_log();
    case step_kind::raw:
        return raw_request(words);
    case step_kind::stall_log:
        return stall_log();
    case step_kind::exists:
        return exists(words);
    }
}

void run_steps(FILE *steps)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    unsigned long number = 0;
    while ((len = getline(&line, &cap, steps)) >= 0) {
        number++;
        std::string text(line, static_cast<size_t>(len));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::vector<std::string> words = split(text);
        if (words.empty() || words[0][0] == '#')
            continue;
        report(report_kind::step, std::to_string(number));
        step_kind step;
        if (kind_of(step_words, words[0], step))
            run_step_of(step, words);
        else
            report_error("unknown step " + words[0]);
    }
    free(line);
}

// Loads the driver model with the words of /init's command line as its
// parameters ("fail_init=2"); reports module <result>, 0 or -errno. A load
// whose init fails gives the init's error, and the kernel drops the module.
void load_driver_model(int argc, char **argv)
{
    std::string params;
    for (int i = 1; i < argc; i++)
        params += std::string(i > 1 ? " " : "") + argv[i];
    int fd = open(SWB_MODULE, O_RDONLY | O_CLOEXEC);
    int result = 0;
    if (fd < 0 || syscall(SYS_finit_module, fd, params.c_str(), 0) < 0)
        result = -errno;
    if (fd >= 0)
        close(fd);
    report(report_kind::module, std::to_string(result));
}

// The steps of a file, to done (boot is reported).
void run_steps_file(const char *path)
{
    if (FILE *steps = fopen(path, "re")) {
        run_steps(steps);
        fclose(steps);
    } else {
        report_error("no " + std::string(path));
    }
    report(report_kind::done, "");
}

// The probes that run steps use to show what a program on the board gets.
int probe(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "tty") {
        int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            printf("no controlling terminal: %s\n", strerror(errno));
            return 1;
        }
        return 0;
    }
    unsigned long ms = 0;
    if (what == "close-and-sleep" && argc == 3 && to_number(argv[2], ms)) {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        nanosleep(&t, nullptr);
        return 0;
    }
    if (what == "steps" && argc == 3) {
        report(report_kind::boot, "");
        run_steps_file(argv[2]);
        return 0;
    }
    fprintf(stderr, "probes: tty, close-and-sleep MS, steps FILE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (getpid() != 1)
        return probe(argc, argv);
    mkdir("/dev", 0755);
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) < 0 && errno != EBUSY)
        report_error("cannot mount devtmpfs");
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666") < 0 && errno != EBUSY)
        report_error("cannot mount devpts");
    signal(SIGPIPE, SIG_IGN);
    // Only emergencies on the console from here on, so that kernel lines
    // rarely meet the reports.
    klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, nullptr, 1);

    report(report_kind::boot, "");
    load_driver_model(argc, argv);
    run_steps_file(SWB_STEPS_FILE);
    sync();
    reboot(RB_POWER_OFF);
    // Power-off failed: end init, and the kernel's panic=1 ends the boot.
    return 1;
}
