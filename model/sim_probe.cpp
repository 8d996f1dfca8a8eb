// SPDX-License-Identifier: GPL-2.0-only
// Raw requests that swadm never makes, issued under swadm-sim (or, linked
// with the in-process shim, as swadm-inproc-probe) to check how the model
// answers them:
//   swadm-sim-probe --lines FIRST-LAST
//                                  the conformance table's steps on lines
//                                  FIRST to LAST (built in, from the
//                                  generated conformance_steps.h), as real
//                                  ioctl() calls from real memory; prints
//                                  one answer line per step for the runner
//                                  (conformance_test.py), which compares
//                                  them and sets each fault from outside
//   swadm-sim-probe --reuse-caller / --reuse-victim
//                                  the two sides of the test of a caller
//                                  whose id is reused (pid_reuse_test.py)
//   swadm-sim-probe                the checks the table cannot hold: code
//                                  bits above 32, null pointers, a record
//                                  running off its mapping, a userfaultfd
//                                  page, calls that must reach the kernel
//                                  untouched
// Exits 0 when all checks pass (or every step was answered), 1 otherwise,
// 2 for a bad command line or when the requests could reach a real driver
// (not under a seccomp filter and not linked with the shim).
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <linux/userfaultfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conformance_steps.h"
#include "errno_names.h"
#include "ip175c_ioctl.h"

// Defined by the in-process shim; null when the probe runs under swadm-sim.
extern "C" int swadm_inproc_linked() __attribute__((weak));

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

bool in_process()
{
    return swadm_inproc_linked != nullptr;
}

// Answers the table's steps on lines first to last from real memory: the
// ifreq and the record on their own pages, protected as the step's memory
// column says. One line per step:
//     step LINE RESULT ERRNO W0 .. W9     (the record after the call)
//     step LINE RESULT ERRNO -            (no-record: nothing to read back)
// with ERRNO by its name where the list has one (the numbers differ between
// architectures), else as a number (0 for none).
int run_steps(unsigned first, unsigned last)
{
    const long page = sysconf(_SC_PAGESIZE);
    char *pages = static_cast<char *>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Far above the lowest free number, so that nothing opened later (the
    // shim's own descriptors) takes it.
    const int closed_fd = fcntl(null_fd, F_DUPFD_CLOEXEC, 900);
    if (pages == MAP_FAILED || sock < 0 || null_fd < 0 || closed_fd < 0) {
        fprintf(stderr, "swadm-sim-probe: cannot set the steps up: %s\n", strerror(errno));
        return 1;
    }
    close(closed_fd);
    char *const ifreq_page = pages, *const record_page = pages + page,
                *const nowhere = pages + 2 * page;
    mprotect(nowhere, page, PROT_NONE);
    auto *ifr = reinterpret_cast<struct ifreq *>(ifreq_page);
    auto *rec = reinterpret_cast<IP175C_vlan_ioctl_args *>(record_page);

    for (const model::conformance_step &st : model::conformance_steps) {
        if (st.is_fault || st.line < first || st.line > last)
            continue;
        mprotect(ifreq_page, 2 * page, PROT_READ | PROT_WRITE);
        memset(ifr, 0, sizeof(*ifr));
        memcpy(ifr->ifr_name, st.name, sizeof(st.name));
        ifr->ifr_data = st.memory == model::placement::no_record ? nowhere : record_page;
        *rec = st.rec;
        if (st.memory == model::placement::ro_ifreq)
            mprotect(ifreq_page, page, PROT_READ);
        if (st.memory == model::placement::ro_record)
            mprotect(record_page, page, PROT_READ);
        const int fd = st.fd == model::descriptor::socket   ? sock
                       : st.fd == model::descriptor::closed ? closed_fd
                                                           : null_fd;
        void *arg = st.memory == model::placement::no_ifreq ? static_cast<void *>(nowhere)
                                                             : static_cast<void *>(ifr);
        errno = 0;
        const int r = ioctl(fd, st.code, arg);
        const int err = r < 0 ? errno : 0;
        const char *name = model::errno_name(err);
        if (name != nullptr)
            printf("step %u %d %s", st.line, r, name);
        else
            printf("step %u %d %d", st.line, r, err);
        if (st.memory == model::placement::no_record) {
            printf(" -\n");
            continue;
        }
        uint32_t words[10];
        memcpy(words, rec, sizeof(words));
        for (uint32_t w : words)
            printf(" %u", w);
        printf("\n");
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

// A record on a page registered with userfaultfd and never served: the
// model must answer EFAULT at once instead of waiting for the page.
void check_unserved_page(int fd)
{
    int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd < 0)
        uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (uffd < 0) {
        printf("ok   userfaultfd page: userfaultfd not available here (%s)\n", strerror(errno));
        return;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    const long page = sysconf(_SC_PAGESIZE);
    void *area = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uintptr_t>(area);
    reg.range.len = static_cast<uint64_t>(page);
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (area == MAP_FAILED || ioctl(uffd, UFFDIO_API, &api) != 0 ||
        ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) {
        printf("FAIL userfaultfd page: cannot register it: %s\n", strerror(errno));
        ++failures;
        return;
    }
    expect("a record on a page nobody serves", request(fd, SIOCGVLANPORT, "eth0", area), -1,
           EFAULT);
    expect("an ifreq on a page nobody serves", raw(fd, SIOCGVLANPORT, area), -1, EFAULT);
    close(uffd);
}

// A code with bits above the 32 the kernel's ioctl() takes.
void check_codes(int fd)
{
    if (sizeof(unsigned long) > 4) {
        // The upper half is lost on the way into the kernel.
        IP175C_vlan_ioctl_args r = get(1, 2);
        expect("SIOCGVLANPORT with upper bits set",
               request(fd, static_cast<unsigned long>(uint64_t{1} << 32 | SIOCGVLANPORT), "eth0", &r), 0, 0);
    }
}

// Pointers the table's memory column has no word for: null ones, and a
// record that starts on a good page and runs into an inaccessible one.
bool check_pointers(int fd)
{
    const long page = sysconf(_SC_PAGESIZE);
    char *pages = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED)
        return false;
    mprotect(pages + page, page, PROT_NONE);
    expect("a null data pointer", request(fd, SIOCGVLANPORT, "eth0", nullptr), -1, EFAULT);
    IP175C_vlan_ioctl_args *straddling =
        reinterpret_cast<IP175C_vlan_ioctl_args *>(pages + page - 20);
    expect("a record running off its mapping",
           request(fd, SIOCSVLANPORT, "eth0", straddling), -1, EFAULT);
    expect("a null ifreq", raw(fd, SIOCGVLANPORT, nullptr), -1, EFAULT);
    munmap(pages, 2 * page);
    return true;
}

// Calls that are not device-private go on to the kernel untouched.
void check_other_calls(int fd)
{
    int one = 1;
    expect("FIONBIO goes on to the kernel", raw(fd, FIONBIO, &one), 0, 0);
    const int null_fd = open("/dev/null", O_RDONLY);
    expect("TCGETS on /dev/null gets the kernel's ENOTTY", raw(null_fd, TCGETS, nullptr), -1,
           ENOTTY);
    expect("an ioctl on a closed descriptor gets EBADF", raw(1000, FIONBIO, &one), -1, EBADF);
}

// The request of the id-reuse test, at one fixed address in every process
// of this program (it is linked without PIE): the caller sends it, the
// victim holds the same bytes at the same place.
struct reuse_target {
    struct ifreq ifr;
    IP175C_vlan_ioctl_args rec;
} reuse;

void fill_reuse_target()
{
    memset(&reuse, 0, sizeof(reuse));
    memcpy(reuse.ifr.ifr_name, "eth0", 4);
    reuse.ifr.ifr_data = reinterpret_cast<char *>(&reuse.rec);
    reuse.rec = get(1, 2);
    reuse.rec.regvalue = 0x5a5a5a5a;
}

void print_reuse_target()
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&reuse);
    for (size_t i = 0; i < sizeof(reuse); ++i)
        printf("%02x", b[i]);
    printf("\n");
    fflush(stdout);
}

// A child sends the request and waits in it until the test kills it.
int reuse_caller()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    printf("%d\n", fd);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        fill_reuse_target();
        ioctl(fd, SIOCGVLANPORT, &reuse.ifr);
        _exit(0);
    }
    int status;
    return child > 0 && waitpid(child, &status, 0) == child ? 0 : 1;
}

// Holds the same bytes as the caller's request, and a socket under the
// caller's descriptor number; prints the bytes at the start and again after
// a line on stdin.
int reuse_victim()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    printf("%d ", fd);
    fill_reuse_target();
    print_reuse_target();
    char line[8];
    if (fgets(line, sizeof(line), stdin) == nullptr)
        return 1;
    print_reuse_target();
    return 0;
}

// The checks the table cannot hold, on one socket.
int run_checks()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    expect("socket() goes on to the kernel", {fd < 0 ? -1 : 0, errno}, 0, 0);
    if (fd < 0)
        return 1;
    check_codes(fd);
    if (!check_pointers(fd))
        return 1;
    // In-process, the kernel's own copy would wait for the page, as it
    // would without the model; only the supervisor reaches it from outside.
    if (!in_process())
        check_unserved_page(fd);
    check_other_calls(fd);
    printf("%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--reuse-victim") == 0)
        return reuse_victim(); // sends nothing

    if (!under_seccomp_filter() && !in_process()) {
        fprintf(stderr, "swadm-sim-probe: not under swadm-sim; refusing to send private requests\n");
        return 2;
    }
    if (argc == 2 && strcmp(argv[1], "--reuse-caller") == 0)
        return reuse_caller();
    unsigned first = 0, last = 0;
    char end = 0;
    if (argc == 3 && strcmp(argv[1], "--lines") == 0 &&
        sscanf(argv[2], "%u-%u%c", &first, &last, &end) == 2)
        return run_steps(first, last);
    if (argc != 1) {
        fprintf(stderr, "usage: swadm-sim-probe [--lines FIRST-LAST | --reuse-caller | --reuse-victim]\n");
        return 2;
    }
    return run_checks();
}
