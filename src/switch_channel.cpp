// SPDX-License-Identifier: GPL-2.0-only
// The only path from swadm to the switch. Silent: the caller reports.
#include "switch_channel.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char interface_name[] = "eth0";
static_assert(sizeof(interface_name) <= IFNAMSIZ, "name and NUL fit ifr_name");

// Started with stdout or stderr closed, socket() hands out descriptor 1 or 2
// and the tool's own lines would be written into the socket, where an
// unconnected stream socket answers with SIGPIPE. Keep the socket above the
// standard descriptors so that a closed stream stays closed.
int above_standard_fds(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

} // namespace

int open_switch_channel(switch_channel &ch)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    fd = above_standard_fds(fd);
    if (fd < 0)
        return fd;
    memset(&ch.ifr, 0, sizeof(ch.ifr));
    memcpy(ch.ifr.ifr_name, interface_name, sizeof(interface_name));
    ch.fd = fd;
    return fd;
}

int issue_switch_request(switch_channel &ch, unsigned long code)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): ifr_data is the platform's char *
    ch.ifr.ifr_data = reinterpret_cast<char *>(&ch.request_args);
    return ioctl(ch.fd, code, &ch.ifr);
}
