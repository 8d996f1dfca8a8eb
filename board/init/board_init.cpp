// The emulated board's /init: runs the steps of /plan, reports each result on
// the console as marked lines, then powers the board off.
//
// The console also carries the kernel's own lines, with CRLF endings and at
// any moment, so every report is one line written in one piece:
//     SWB1 <seq> <kind> <payload> <check>
// where the payload is one token (hex for bytes), seq counts the lines from
// 0 so that a lost line shows, and check is the FNV-1a hash of
// "<seq> <kind> <payload>" in hex, so that a line broken by a kernel message
// shows too.
//
// Plan steps, one a line ('#' comments and blank lines ignored):
//     run <timeout_ms> <streams> <nofile> <arg>...
//         runs a program: <streams> is "sep" (stdout and stderr on pipes of
//         their own), "merged" (both on one pipe) or "term" (both on one
//         pseudo-terminal, output post-processing off); <nofile> is a limit on
//         open files for the program, 0 for none; each <arg> is "x" and the
//         hex of its bytes, argv[0] first (the program's path).
//         reports: out/err/both/term <hex> chunks, then status exit:N,
//         signal:N or timeout
//     ctl <word>...       writes the words to the driver model's control
//                         device; reports ctl <result>
//     state               reports state <hex of the model's state line>
//     log                 reports log <hex> per logged request, then
//                         logged <count>
//     raw <code> <w0> ... <w9>
//                         one device-private ioctl on eth0 with that record;
//                         reports raw <result>,<errno>,<hex of the record after>
// Every step first reports step <line number>; the end reports done.
#include <errno.h>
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
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char ctl_device[] = "/dev/ip175c-ctl";
constexpr char log_device[] = "/dev/ip175c-log";
constexpr size_t chunk_limit = 256;
// code, interface name, the 40-byte record, result
constexpr size_t log_entry_size = 64;

unsigned long seq = 0;

uint32_t fnv1a(std::string_view s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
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

void report(std::string_view kind, std::string_view payload)
{
    std::string body = std::to_string(seq++) + " " + std::string(kind) + " " +
                       std::string(payload.empty() ? "-" : payload);
    char check[16];
    snprintf(check, sizeof(check), "%08x", fnv1a(body));
    // A leading newline ends any kernel line that is still open.
    write_all(STDOUT_FILENO, "\nSWB1 " + body + " " + check + "\n");
}

// A stream's bytes, one chunk per line of the stream (long lines split).
void report_stream(std::string_view kind, const std::string &bytes)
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
    char *end = nullptr;
    errno = 0;
    value = strtoul(word.c_str(), &end, 0);
    return errno == 0 && end != word.c_str() && *end == '\0';
}

void report_error(const std::string &what)
{
    report("error", hex(what.data(), what.size()));
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void exec_child(std::vector<std::string> &args, int out, int err,
                             unsigned long nofile)
{
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (nofile != 0) {
        rlimit rl{nofile, nofile};
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    execve(argv[0], argv.data(), envp);
    _exit(127);
}

// Where a program's stdout and stderr go: two pipes, one pipe, or one
// pseudo-terminal. read_fd[i] is the parent's end, write_fd[i] the child's.
struct streams {
    int read_fd[2] = {-1, -1};
    int write_fd[2] = {-1, -1};
};

bool open_streams(const std::string &kind, streams &s)
{
    if (kind == "term") {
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
    if (kind == "merged")
        return true;
    if (pipe2(p, O_CLOEXEC) < 0)
        return false;
    s.read_fd[1] = p[0];
    s.write_fd[1] = p[1];
    return true;
}

void run_program(const std::vector<std::string> &words)
{
    unsigned long timeout_ms = 0, nofile = 0;
    if (words.size() < 5 || !to_number(words[1], timeout_ms) ||
        (words[2] != "sep" && words[2] != "merged" && words[2] != "term") ||
        !to_number(words[3], nofile)) {
        report_error("bad run step");
        return;
    }
    const std::string &kind = words[2];
    std::vector<std::string> args;
    for (size_t i = 4; i < words.size(); i++) {
        std::string a;
        if (!unhex(words[i], a) || a.find('\0') != std::string::npos) {
            report_error("bad argument " + words[i]);
            return;
        }
        args.push_back(a);
    }

    streams s;
    if (!open_streams(kind, s)) {
        report_error("cannot open the program's streams");
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        report_error("fork failed");
        return;
    }
    if (pid == 0) {
        if (kind == "term")
            setsid();
        exec_child(args, s.write_fd[0], s.write_fd[1], nofile);
    }
    close(s.write_fd[0]);
    if (s.write_fd[1] != s.write_fd[0])
        close(s.write_fd[1]);

    std::string bytes[2];
    pollfd fds[2] = {{s.read_fd[0], POLLIN, 0}, {s.read_fd[1], POLLIN, 0}};
    int open_fds = s.read_fd[1] < 0 ? 1 : 2;
    const int64_t deadline = now_ms() + static_cast<int64_t>(timeout_ms);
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
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);

    if (kind == "sep") {
        report_stream("out", bytes[0]);
        report_stream("err", bytes[1]);
    } else {
        report_stream(kind == "term" ? "term" : "both", bytes[0]);
    }
    if (timed_out)
        report("status", "timeout");
    else if (WIFEXITED(status))
        report("status", "exit:" + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        report("status", "signal:" + std::to_string(WTERMSIG(status)));
    else
        report("status", "unknown");
}

void control(const std::vector<std::string> &words)
{
    std::string text;
    for (size_t i = 1; i < words.size(); i++)
        text += (i > 1 ? " " : "") + words[i];
    int fd = open(ctl_device, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        report_error("cannot open " + std::string(ctl_device));
        return;
    }
    ssize_t n = write(fd, text.data(), text.size());
    report("ctl", n < 0 ? "-" + std::to_string(errno) : "0");
    close(fd);
}

bool read_device(const char *path, std::string &bytes)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n;
    bytes.clear();
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

void show_state()
{
    std::string text;
    if (!read_device(ctl_device, text)) {
        report_error("cannot read " + std::string(ctl_device));
        return;
    }
    report("state", hex(text.data(), text.size()));
}

void show_log()
{
    std::string bytes;
    if (!read_device(log_device, bytes) || bytes.size() % log_entry_size != 0) {
        report_error("cannot read " + std::string(log_device));
        return;
    }
    for (size_t i = 0; i < bytes.size(); i += log_entry_size)
        report("log", hex(bytes.data() + i, log_entry_size));
    report("logged", std::to_string(bytes.size() / log_entry_size));
}

void raw_request(const std::vector<std::string> &words)
{
    unsigned long code = 0, w = 0;
    uint32_t record[10] = {};
    if (words.size() != 12 || !to_number(words[1], code)) {
        report_error("bad raw step");
        return;
    }
    for (size_t i = 0; i < 10; i++) {
        if (!to_number(words[2 + i], w) || w > 0xffffffffUL) {
            report_error("bad raw word " + words[2 + i]);
            return;
        }
        record[i] = static_cast<uint32_t>(w);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_error("socket failed");
        return;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "eth0", 5);
    ifr.ifr_data = reinterpret_cast<char *>(record);
    errno = 0;
    int ret = ioctl(fd, code, &ifr);
    int e = ret < 0 ? errno : 0;
    close(fd);
    report("raw", std::to_string(ret) + "," + std::to_string(e) + "," +
                      hex(record, sizeof(record)));
}

void run_plan(FILE *plan)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    unsigned long number = 0;
    while ((len = getline(&line, &cap, plan)) >= 0) {
        number++;
        std::string text(line, static_cast<size_t>(len));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::vector<std::string> words = split(text);
        if (words.empty() || words[0][0] == '#')
            continue;
        report("step", std::to_string(number));
        if (words[0] == "run")
            run_program(words);
        else if (words[0] == "ctl")
            control(words);
        else if (words[0] == "state")
            show_state();
        else if (words[0] == "log")
            show_log();
        else if (words[0] == "raw")
            raw_request(words);
        else
            report_error("unknown step " + words[0]);
    }
    free(line);
}

} // namespace

int main()
{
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

    report("boot", "-");
    if (FILE *plan = fopen("/plan", "re")) {
        run_plan(plan);
        fclose(plan);
    } else {
        report_error("no /plan");
    }
    report("done", "-");
    sync();
    reboot(RB_POWER_OFF);
    // Power-off failed: end init, and the kernel's panic=1 ends the boot.
    return 1;
}
