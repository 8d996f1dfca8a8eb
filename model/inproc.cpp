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
#include <unistd.h>

#include "errno_names.h"
#include "request_log.h"
#include "state_file.h"
#include "switch_model.h"

extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {

struct shim_state {
    bool configured = false;
    model::switch_state state = model::power_on_state();
    bool socket_fails = false;
    int fail_errno = 0;
    int answer = 0;
    const char *state_path = nullptr;
    const char *log_path = nullptr;
    int socket_fd = -1;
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

void configure_from_environment(shim_state &s)
{
    s.configured = true;
    const char *v = getenv("SWADM_MODEL_SOCKET_FAILS");
    s.socket_fails = v != nullptr && strcmp(v, "1") == 0;
    if ((v = getenv("SWADM_MODEL_FAIL_ERRNO")) != nullptr && *v != '\0') {
        s.fail_errno = model::parse_errno(v);
        if (s.fail_errno == 0)
            give_up("SWADM_MODEL_FAIL_ERRNO is not an errno", v);
    }
    if ((v = getenv("SWADM_MODEL_ANSWER")) != nullptr && *v != '\0') {
        char *end = nullptr;
        const long n = strtol(v, &end, 10);
        if (*end != '\0' || n < 0 || n > 0x7fffffff)
            give_up("SWADM_MODEL_ANSWER is not a result >= 0", v);
        s.answer = static_cast<int>(n);
    }
    s.state_path = getenv("SWADM_MODEL_STATE");
    s.log_path = getenv("SWADM_MODEL_LOG");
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

void record(shim_state &s, unsigned long code, const char (&name)[IFNAMSIZ],
            const IP175C_vlan_ioctl_args &rec)
{
    inproc::logged_request entry{};
    entry.code = code;
    memcpy(entry.name, name, sizeof(entry.name));
    static_assert(sizeof(entry.words) == sizeof(rec));
    memcpy(entry.words, &rec, sizeof(rec));
    s.log.push_back(entry);
    if (s.log_path == nullptr)
        return;
    FILE *out = fopen(s.log_path, "a");
    if (out == nullptr)
        give_up(s.log_path, strerror(errno));
    model::write_log_line(out, code, name, entry.words);
    fclose(out);
}

int answer_private_ioctl(shim_state &s, unsigned long code, void *arg)
{
    if (arg == nullptr)
        return fail(EFAULT);
    struct ifreq ifr;
    memcpy(&ifr, arg, sizeof(ifr));
    if (ifr.ifr_data == nullptr)
        return fail(EFAULT);
    char name[IFNAMSIZ];
    memcpy(name, ifr.ifr_name, sizeof(name));
    IP175C_vlan_ioctl_args rec;
    memcpy(&rec, ifr.ifr_data, sizeof(rec));
    record(s, code, name, rec);

    if (s.fail_errno != 0) {
        const int err = s.fail_errno;
        s.fail_errno = 0;
        return fail(err);
    }
    char why[256];
    if (s.state_path != nullptr && !model::load_state(s.state_path, s.state, why, sizeof(why)))
        give_up("state file", why);
    const model::switch_state before = s.state;
    const int result = model::answer_private_request(s.state, code, name, rec);
    if (result < 0)
        return fail(-result);
    // The driver writes back regvalue only, as the kernel driver does.
    memcpy(static_cast<char *>(ifr.ifr_data) + offsetof(IP175C_vlan_ioctl_args, regvalue),
           &rec.regvalue, sizeof(rec.regvalue));
    if (s.state_path != nullptr && !(s.state == before) &&
        !model::save_state(s.state_path, s.state, why, sizeof(why)))
        give_up("state file", why);
    return s.answer;
}

} // namespace

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    shim_state &s = configured_shim();
    if (s.socket_fails)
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
    return answer_private_ioctl(configured_shim(), request, arg);
}

namespace inproc {

void reset()
{
    shim_state &s = shim();
    const int fd = s.socket_fd;
    s = shim_state{};
    s.configured = true;
    s.socket_fd = fd;
}

void fail_socket(bool on)
{
    shim().configured = true;
    shim().socket_fails = on;
}

void fail_next_request(int err)
{
    shim().configured = true;
    shim().fail_errno = err;
}

void answer_with(int result)
{
    shim().configured = true;
    shim().answer = result;
}

const std::vector<logged_request> &log()
{
    return shim().log;
}

} // namespace inproc
