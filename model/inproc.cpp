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

#include "request_log.h"
#include "state_file.h"
#include "switch_model.h"

extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {

struct shim_state {
    bool configured = false;
    model::switch_state state = model::power_on_state();
    model::fault fault;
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
    const char *v = getenv("SWADM_MODEL_FAULT");
    char why[256];
    if (v != nullptr && *v != '\0' && !model::parse_fault(v, s.fault, why, sizeof(why)))
        give_up("SWADM_MODEL_FAULT", why);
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

    if (s.fault.what == model::fault::kind::fail) {
        const int err = s.fault.value;
        s.fault = model::fault{};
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
    return s.fault.what == model::fault::kind::answer ? s.fault.value : 0;
}

} // namespace

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    shim_state &s = configured_shim();
    if (s.fault.what == model::fault::kind::no_socket)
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

void set_fault(const model::fault &f)
{
    shim().configured = true;
    shim().fault = f;
}

const std::vector<logged_request> &log()
{
    return shim().log;
}

} // namespace inproc
