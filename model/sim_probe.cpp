// Raw requests that swadm never makes, issued under swadm-sim to check how
// the supervisor answers them: other names and codes, bad pointers, a record
// the driver cannot write back, out-of-range operands, and calls that must
// reach the kernel untouched. Prints one line per check; exits 0 when all
// pass, 1 otherwise, 2 when not running under a seccomp filter (the probe
// refuses to send private requests anywhere else).
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ip175c_ioctl.h"

namespace {

int failures = 0;

struct outcome {
    int result;
    int err;
};

outcome raw(int fd, unsigned long code, void *arg)
{
    errno = 0;
    const int result = ioctl(fd, code, arg);
    return {result, errno};
}

void expect(const char *what, outcome got, int want_result, int want_errno)
{
    const int result = got.result, err = got.err;
    const bool ok = result == want_result && (want_result >= 0 || err == want_errno);
    printf("%-4s %s: result %d errno %d (%s)\n", ok ? "ok" : "FAIL", what, result,
           result < 0 ? err : 0, result < 0 ? strerror(err) : "-");
    failures += !ok;
}

outcome request(int fd, unsigned long code, const char *name, void *data)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_data = static_cast<char *>(data);
    return raw(fd, code, &ifr);
}

IP175C_vlan_ioctl_args get(uint32_t phyaddr, uint32_t regid)
{
    IP175C_vlan_ioctl_args r;
    for (unsigned i = 0; i < 10; ++i)
        reinterpret_cast<uint32_t *>(&r)[i] = 0xa5a50000u + i;
    r.request_cmd = Get_Lan_Mii;
    r.phyaddr = phyaddr;
    r.regid = regid;
    return r;
}

bool under_seccomp_filter()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return false;
    char line[256];
    bool filtered = false;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "Seccomp:", 8) == 0)
            filtered = strstr(line, "2") != nullptr;
    fclose(f);
    return filtered;
}

} // namespace

int main()
{
    if (!under_seccomp_filter()) {
        fprintf(stderr, "swadm-sim-probe: not under swadm-sim; refusing to send private requests\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    expect("socket() goes on to the kernel", {fd < 0 ? -1 : 0, errno}, 0, 0);
    if (fd < 0)
        return 1;

    IP175C_vlan_ioctl_args r = get(1, 2);
    IP175C_vlan_ioctl_args want = r;
    want.regvalue = 0x0243;
    expect("Get_Lan_Mii 1.2 on eth0", request(fd, SIOCGVLANPORT, "eth0", &r), 0, 0);
    expect("  writes regvalue 0x243 and nothing else", memcmp(&r, &want, sizeof(r)) == 0 ? outcome{0, 0} : outcome{-1, 0}, 0, 0);

    r = get(1, 2);
    expect("another interface name", request(fd, SIOCGVLANPORT, "eth1", &r), -1, ENODEV);
    expect("  leaves the record alone", r.regvalue == 0xa5a50004u ? outcome{0, 0} : outcome{-1, 0}, 0, 0);
    expect("a name eth0 is only the start of", request(fd, SIOCGVLANPORT, "eth0.5", &r),
           -1, ENODEV);
    expect("an empty name", request(fd, SIOCSVLANPORT, "", &r), -1, ENODEV);

    r = get(1, 2);
    expect("SIOCDEVPRIVATE", request(fd, SIOCDEVPRIVATE, "eth0", &r), -1, EOPNOTSUPP);
    expect("SIOCLAST", request(fd, SIOCLAST, "eth0", &r), -1, EOPNOTSUPP);
    expect("the last private code", request(fd, SIOCDEVPRIVATE + 15, "eth0", &r), -1,
           EOPNOTSUPP);
    expect("another name before another code", request(fd, SIOCLAST, "eth1", &r), -1,
           ENODEV);
    if (sizeof(unsigned long) > 4) {
        // The kernel's ioctl() takes a 32-bit command; the upper half is lost.
        r = get(1, 2);
        expect("SIOCGVLANPORT with upper bits set",
               request(fd, static_cast<unsigned long>(uint64_t{1} << 32 | SIOCGVLANPORT), "eth0", &r), 0, 0);
    }

    const long page = sysconf(_SC_PAGESIZE);
    char *pages = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED)
        return 1;
    mprotect(pages + page, page, PROT_NONE);

    expect("a null data pointer", request(fd, SIOCGVLANPORT, "eth0", nullptr), -1, EFAULT);
    expect("a data pointer into no mapping",
           request(fd, SIOCGVLANPORT, "eth0", reinterpret_cast<void *>(16)), -1, EFAULT);
    expect("a record on an inaccessible page",
           request(fd, SIOCSVLANPORT, "eth0", pages + page), -1, EFAULT);
    // The record starts on a good page and runs into the inaccessible one.
    IP175C_vlan_ioctl_args *straddling =
        reinterpret_cast<IP175C_vlan_ioctl_args *>(pages + page - 20);
    expect("a record running off its mapping",
           request(fd, SIOCSVLANPORT, "eth0", straddling), -1, EFAULT);
    expect("a null ifreq", raw(fd, SIOCGVLANPORT, nullptr), -1, EFAULT);
    expect("an ifreq on an inaccessible page", raw(fd, SIOCGVLANPORT, pages + page), -1, EFAULT);

    // A read whose record the driver cannot write back into.
    IP175C_vlan_ioctl_args *ro = reinterpret_cast<IP175C_vlan_ioctl_args *>(pages);
    *ro = get(1, 2);
    mprotect(pages, page, PROT_READ);
    expect("Get_Lan_Mii into a read-only record", request(fd, SIOCGVLANPORT, "eth0", ro),
           -1, EFAULT);
    mprotect(pages, page, PROT_READ | PROT_WRITE);
    expect("  left it as it was", ro->regvalue == 0xa5a50004u ? outcome{0, 0} : outcome{-1, 0}, 0, 0);

    IP175C_vlan_ioctl_args w{};
    w.request_cmd = Set_Lan_Mii;
    w.phyaddr = 1;
    w.regid = 4;
    w.regvalue = 0x10000;
    expect("a value wider than 16 bits", request(fd, SIOCSVLANPORT, "eth0", &w), -1,
           EINVAL);
    r = get(32, 0);
    expect("a PHY address above 31", request(fd, SIOCGVLANPORT, "eth0", &r), -1, EINVAL);
    r = get(0, 32);
    expect("a register above 31", request(fd, SIOCGVLANPORT, "eth0", &r), -1, EINVAL);
    w.request_cmd = VODX;
    expect("VODX", request(fd, SIOCSVLANPORT, "eth0", &w), -1, EINVAL);

    int one = 1;
    expect("FIONBIO goes on to the kernel", raw(fd, FIONBIO, &one), 0, 0);
    const int null_fd = open("/dev/null", O_RDONLY);
    expect("TCGETS on /dev/null gets the kernel's ENOTTY", raw(null_fd, TCGETS, nullptr), -1,
           ENOTTY);
    expect("an ioctl on a closed descriptor gets EBADF", raw(1000, FIONBIO, &one), -1, EBADF);

    printf("%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
