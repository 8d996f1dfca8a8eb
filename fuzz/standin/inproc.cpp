// Temporary stand-in for the in-process driver model.
#include "inproc.h"

#include <errno.h>
#include <net/if.h>
#include <stdarg.h>
#include <string.h>

#include "ip175c_ioctl.h"

namespace {
// Answers socket and ioctl calls from memory through the linker's --wrap symbols, so requests can
// be logged and made to fail. The setters change globals that the two wrappers read on each call.
// reset() puts those globals back to no faults, result 0 and an empty log.
bool socket_fails;
int next_errno;
int result;
std::vector<inproc::logged_request> requests;
} // namespace

namespace inproc {
void reset()
{
    socket_fails = false;
    next_errno = 0;
    result = 0;
    requests.clear();
}
void fail_socket(bool on) { socket_fails = on; }
void fail_next_request(int err) { next_errno = err; }
void answer_with(int r) { result = r; }
const std::vector<logged_request> &log() { return requests; }
} // namespace inproc

extern "C" int __wrap_socket(int, int, int)
{
    if (socket_fails) {
        errno = EMFILE;
        return -1;
    }
    return 100;
}

extern "C" int __wrap_ioctl(int, unsigned long code, ...)
{
    va_list ap;
    va_start(ap, code);
    ifreq *ifr = va_arg(ap, ifreq *);
    va_end(ap);
    inproc::logged_request r{};
    r.code = code;
    memcpy(r.name, ifr->ifr_name, sizeof(r.name));
    memcpy(r.words, ifr->ifr_data, sizeof(r.words));
    // Logged before the injected errno is looked at, so a failed request still appears in log().
    requests.push_back(r);
    if (next_errno != 0) {
        errno = next_errno;
        // Cleared on use: one fail_next_request() fails one ioctl.
        next_errno = 0;
        return -1;
    }
    auto *args = reinterpret_cast<IP175C_vlan_ioctl_args *>(ifr->ifr_data);
    if (args->request_cmd == Get_Lan_Mii)
        args->regvalue = 0x1e1;
    return result;
}
