// SPDX-License-Identifier: GPL-2.0-only
// socket() and ioctl() of a program linked with --wrap, answered by the
// switch model in-process.
#include "inproc.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_ioctl.h"
#include "request_log.h"
#include "file_lock.h"
#include "state_file.h"
#include "switch_model.h"

extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {

struct shim_state {
    bool configured = false;
    model::switch_state state = model::power_on_state();
    model::fault_set faults;
    uint32_t requests = 0;
    bool has_state_file = false, has_log = false;
    model::place state_file, log_file; // their folders held from the check on
    int socket_fd = -1;
    int pipe_fds[2] = {-1, -1}; // for copies that may fault, see own_memory
    bool failed = false;
    std::vector<inproc::logged_request> log;
};

shim_state &shim()
{
    static shim_state s;
    return s;
}

[[noreturn]] void give_up(const char *what, const char *detail)
{
    fprintf(stderr, "swadm model: %s: %s\n", what, detail);
    _exit(125);
}

// A run whose state or log could not be kept ends with status 125 once the
// tool has printed what it prints.
void end_failed()
{
    if (shim().failed) {
        fflush(nullptr);
        _exit(125);
    }
}

// A descriptor of the shim's own moved above the standard ones, so that
// the tool never writes its output into it.
void keep_above_standard(int &fd)
{
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = high;
    }
}

void configure_from_environment(shim_state &s)
{
    s.configured = true;
    const char *v = getenv("SWADM_MODEL_FAULT");
    char why[320];
    model::fault f;
    if (v != nullptr && *v != '\0' && !model::parse_fault(v, f, why, sizeof(why)))
        give_up("SWADM_MODEL_FAULT", why);
    s.faults = model::fault_set(f);
    const char *state_path = getenv("SWADM_MODEL_STATE");
    const char *log_path = getenv("SWADM_MODEL_LOG");
    model::waiter_name = "swadm model";
    // Both are checked before anything is made; the log is made by the
    // first request.
    model::log_sink checked;
    if (log_path != nullptr && !model::check_log(log_path, s.log_file, checked, why, sizeof(why)))
        give_up("SWADM_MODEL_LOG", why);
    if (state_path != nullptr && (!model::open_place(state_path, s.state_file, why, sizeof(why)) ||
                                  !model::check_state(s.state_file, why, sizeof(why))))
        give_up("SWADM_MODEL_STATE", why);
    s.has_log = log_path != nullptr;
    s.has_state_file = state_path != nullptr;
    keep_above_standard(s.log_file.dir);
    keep_above_standard(s.state_file.dir);
}

shim_state &configured_shim()
{
    shim_state &s = shim();
    if (!s.configured)
        configure_from_environment(s);
    return s;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// The process's own memory as the kernel's copies see it: bytes go through
// a pipe, so that an address the kernel could not copy from or to gives
// EFAULT instead of a crash (also under qemu-user, which checks guest
// addresses the same way).
class own_memory final : public model::user_memory {
public:
    explicit own_memory(shim_state &s) : s_(s) {}

    bool read(uint64_t address, void *to, size_t len) override
    {
        return through_pipe(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), to,
                            len);
    }

    bool write(uint64_t address, const void *from, size_t len) override
    {
        return through_pipe(from, reinterpret_cast<void *>(static_cast<uintptr_t>(address)), len);
    }

private:
    bool through_pipe(const void *from, void *to, size_t len)
    {
        if (s_.pipe_fds[0] < 0 && pipe2(s_.pipe_fds, O_CLOEXEC) != 0)
            give_up("pipe", strerror(errno));
        // Kept above the standard descriptors, like the socket.
        for (int &fd : s_.pipe_fds)
            if (fd <= STDERR_FILENO) {
                const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                close(fd);
                fd = high;
            }
        const ssize_t in = ::write(s_.pipe_fds[1], from, len);
        if (in <= 0)
            return false;
        const ssize_t out = ::read(s_.pipe_fds[0], to, static_cast<size_t>(in));
        if (out != in) {
            // Drain what the destination could not take.
            char sink[64];
            for (ssize_t left = in - (out > 0 ? out : 0); left > 0;) {
                const ssize_t n = ::read(s_.pipe_fds[0], sink,
                                         static_cast<size_t>(left) < sizeof(sink)
                                             ? static_cast<size_t>(left)
                                             : sizeof(sink));
                if (n <= 0)
                    break;
                left -= n;
            }
            return false;
        }
        return static_cast<size_t>(in) == len;
    }

    shim_state &s_;
};

void remember(void *context, unsigned long code, const char (&name)[IFNAMSIZ],
              const uint32_t *words)
{
    inproc::logged_request entry{};
    entry.code = code;
    memcpy(entry.name, name, sizeof(entry.name));
    if (words != nullptr)
        memcpy(entry.words, words, sizeof(entry.words));
    static_cast<shim_state *>(context)->log.push_back(entry);
}

model::descriptor descriptor_of(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return model::descriptor::closed;
    return S_ISSOCK(st.st_mode) ? model::descriptor::socket : model::descriptor::not_socket;
}

int answer_private_ioctl(shim_state &s, int fd, unsigned long code, void *arg)
{
    model::ioctl_context ctx;
    ctx.state = s.has_state_file ? &s.state_file : nullptr;
    ctx.memory = &s.state;
    ctx.injected = &s.faults;
    ctx.requests = s.requests;
    ctx.logged = remember;
    ctx.logged_context = &s;
    char why[320];
    model::log_sink log;
    if (s.has_log) {
        if (!model::open_log(s.log_file, log, why, sizeof(why)))
            give_up("SWADM_MODEL_LOG", why);
        ctx.log = &log;
    }
    own_memory mem(s);
    const int64_t result = model::answer_private_ioctl(
        descriptor_of(fd), code, reinterpret_cast<uintptr_t>(arg), mem, ctx);
    s.requests = ctx.requests;
    if (!model::close_log(log, why, sizeof(why)) && !ctx.failed)
        model::fail_run(ctx, "the log could not be written", why);
    if (ctx.failed) {
        fprintf(stderr, "swadm model: %s\n", ctx.failure);
        if (!s.failed)
            atexit(end_failed);
        s.failed = true;
    }
    return result < 0 ? fail(static_cast<int>(-result)) : static_cast<int>(result);
}

} // namespace

// Tells a test program (swadm-inproc-probe) that its requests stay here.
extern "C" int swadm_inproc_linked()
{
    return 1;
}

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    shim_state &s = configured_shim();
    if (s.faults.has(model::fault::kind::no_socket))
        return fail(EMFILE);
    if (s.socket_fd >= 0 && fcntl(s.socket_fd, F_GETFD) >= 0)
        return s.socket_fd;
    const int fd = __real_socket(domain, type, protocol);
    if (fd < 0 || fd > STDERR_FILENO) {
        s.socket_fd = fd;
        return fd;
    }
    // Kept above the standard descriptors, so that the tool never moves
    // (and closes) the one socket the shim hands out.
    s.socket_fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return s.socket_fd;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!model::is_device_private(request))
        return __real_ioctl(fd, request, arg);
    return answer_private_ioctl(configured_shim(), fd, request, arg);
}

namespace inproc {

void reset()
{
    shim_state &s = shim();
    const int fd = s.socket_fd;
    const int pipe_read = s.pipe_fds[0], pipe_write = s.pipe_fds[1];
    s = shim_state{};
    s.configured = true;
    s.socket_fd = fd;
    s.pipe_fds[0] = pipe_read;
    s.pipe_fds[1] = pipe_write;
}

void set_fault(const model::fault &f)
{
    shim().configured = true;
    shim().faults = model::fault_set(f);
}

const std::vector<logged_request> &log()
{
    return shim().log;
}

} // namespace inproc
