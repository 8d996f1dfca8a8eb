// SPDX-License-Identifier: GPL-2.0-only
// The channel against fake socket() and ioctl() (the test links with
// --wrap=socket --wrap=ioctl): what reaches the driver, byte for byte, and
// how results come back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>

#include "switch_channel.h"

namespace {

struct fake_kernel {
    int socket_result = 7;
    int socket_calls = 0;
    int domain = -1, type = -1, protocol = -1;
    int ioctl_result = 0;
    int ioctl_calls = 0;
    int ioctl_fd = -1;
    unsigned long code = 0;
    unsigned char ifr_bytes[sizeof(struct ifreq)] = {};
    unsigned char record_bytes[sizeof(IP175C_vlan_ioctl_args)] = {};
    const void *data = nullptr;
};

fake_kernel kernel;

} // namespace

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    ++kernel.socket_calls;
    kernel.domain = domain;
    kernel.type = type;
    kernel.protocol = protocol;
    return kernel.socket_result;
}

extern "C" int __wrap_ioctl(int fd, unsigned long code, ...)
{
    va_list ap;
    va_start(ap, code);
    const auto *ifr = va_arg(ap, const struct ifreq *);
    va_end(ap);
    ++kernel.ioctl_calls;
    kernel.ioctl_fd = fd;
    kernel.code = code;
    memcpy(kernel.ifr_bytes, ifr, sizeof(kernel.ifr_bytes));
    kernel.data = ifr->ifr_data;
    memcpy(kernel.record_bytes, ifr->ifr_data, sizeof(kernel.record_bytes));
    return kernel.ioctl_result;
}

namespace {

class Channel : public ::testing::Test {
protected:
    void SetUp() override { kernel = fake_kernel{}; }

    // A channel whose every byte starts as garbage, so that missing zero
    // fill shows.
    switch_channel dirty_channel()
    {
        switch_channel ch;
        memset(&ch, 0xa5, sizeof(ch));
        return ch;
    }
};

// Catches a wrong socket family or type, and an ifreq that is not zeroed or
// whose name is unterminated.
TEST_F(Channel, OpenPreparesIfreqForEth0)
{
    switch_channel ch = dirty_channel();
    ASSERT_EQ(open_switch_channel(ch), 7);
    EXPECT_EQ(ch.fd, 7);
    EXPECT_EQ(kernel.domain, AF_INET);
    EXPECT_EQ(kernel.type, SOCK_STREAM);
    EXPECT_EQ(kernel.protocol, 0);
    EXPECT_EQ(kernel.ioctl_calls, 0);

    const auto *bytes = reinterpret_cast<const unsigned char *>(&ch.ifr);
    const unsigned char name[16] = {'e', 't', 'h', '0'};
    EXPECT_EQ(memcmp(bytes, name, sizeof(name)), 0);
    for (size_t i = sizeof(name); i < sizeof(ch.ifr); ++i)
        EXPECT_EQ(bytes[i], 0) << "ifreq byte " << i;
}

// Catches a failed socket() being papered over, or an ioctl sent anyway.
TEST_F(Channel, OpenPassesSocketFailureOn)
{
    kernel.socket_result = -1;
    switch_channel ch = dirty_channel();
    EXPECT_LT(open_switch_channel(ch), 0);
    EXPECT_EQ(kernel.ioctl_calls, 0);
}

// Catches a record sent in the wrong byte order or at the wrong offsets: on
// the big-endian board a reset record starts 00 00 00 04.
TEST_F(Channel, RequestCarriesRecordInHostOrder)
{
    switch_channel ch = dirty_channel();
    ASSERT_GE(open_switch_channel(ch), 0);
    ch.request_args = IP175C_vlan_ioctl_args{};
    ch.request_args.request_cmd = Switch_Reset;
    ch.request_args.regvalue = 0x01020304;
    ASSERT_EQ(issue_switch_request(ch, SIOCSVLANPORT), 0);

    EXPECT_EQ(kernel.ioctl_calls, 1);
    EXPECT_EQ(kernel.ioctl_fd, 7);
    EXPECT_EQ(kernel.code, static_cast<decltype(kernel.code)>(SIOCSVLANPORT));
    EXPECT_EQ(kernel.data, &ch.request_args);
    EXPECT_EQ(memcmp(kernel.ifr_bytes, "eth0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);

    unsigned char expected[40] = {};
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    expected[3] = 4;
    expected[16] = 1, expected[17] = 2, expected[18] = 3, expected[19] = 4;
#else
    expected[0] = 4;
    expected[16] = 4, expected[17] = 3, expected[18] = 2, expected[19] = 1;
#endif
    EXPECT_EQ(memcmp(kernel.record_bytes, expected, sizeof(expected)), 0);
}

// Catches a result that is clamped, negated or turned into a status: the
// driver's value comes back exactly, positive ones included.
TEST_F(Channel, RequestReturnsDriverResultUnchanged)
{
    switch_channel ch = dirty_channel();
    ASSERT_GE(open_switch_channel(ch), 0);
    for (int result : {0, 1, 8, 35000, 0x7fffffff, -1, -22}) {
        kernel.ioctl_result = result;
        EXPECT_EQ(issue_switch_request(ch, SIOCGVLANPORT), result);
        EXPECT_EQ(kernel.code, static_cast<decltype(kernel.code)>(SIOCGVLANPORT));
    }
}

} // namespace
