// SPDX-License-Identifier: GPL-2.0-only
// The model's core against the conformance table every driver model shares,
// plus what the table cannot see: the driver state that no request reads
// back, the interface name, and the state file.
#include <ctype.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conformance_steps.h"
#include "errno_names.h"
#include "fault.h"
#include "private_ioctl.h"
#include "state_file.h"
#include "switch_model.h"
#include "test_expected.h"

namespace {

// The memory of a caller as the conformance table places a request: the
// ifreq at one address, the record at another, each readable and writable
// as the step's memory column says.
class placed_memory final : public model::user_memory {
public:
    static constexpr uint64_t ifreq_at = 0x10000, record_at = 0x20000, nowhere = 0x30000;

    placed_memory(const model::conformance_step &st)
    {
        memset(&ifr_, 0, sizeof(ifr_));
        memcpy(ifr_.ifr_name, st.name, sizeof(st.name));
        ifr_.ifr_data = reinterpret_cast<char *>(
            static_cast<uintptr_t>(st.memory == model::placement::no_record ? nowhere : record_at));
        record_ = st.rec;
        ifreq_ok_ = st.memory != model::placement::no_ifreq;
        ifreq_writable_ = st.memory != model::placement::ro_ifreq;
        record_writable_ = st.memory != model::placement::ro_record;
    }

    uint64_t argument() const { return ifreq_ok_ ? ifreq_at : nowhere; }
    const IP175C_vlan_ioctl_args &record() const { return record_; }

    bool read(uint64_t address, void *to, size_t len) override
    {
        void *at = find(address, len);
        if (at != nullptr)
            memcpy(to, at, len);
        return at != nullptr;
    }

    bool write(uint64_t address, const void *from, size_t len) override
    {
        void *at = find(address, len);
        const bool writable = address >= record_at ? record_writable_ : ifreq_writable_;
        if (at == nullptr || !writable)
            return false;
        memcpy(at, from, len);
        return true;
    }

private:
    void *find(uint64_t address, size_t len)
    {
        if (ifreq_ok_ && address >= ifreq_at && address + len <= ifreq_at + sizeof(ifr_))
            return reinterpret_cast<char *>(&ifr_) + (address - ifreq_at);
        if (address >= record_at && address + len <= record_at + sizeof(record_))
            return reinterpret_cast<char *>(&record_) + (address - record_at);
        return nullptr;
    }

    struct ifreq ifr_;
    IP175C_vlan_ioctl_args record_;
    bool ifreq_ok_, ifreq_writable_, record_writable_;
};

// The steps of conformance.txt, built in from the header its reader writes.
const auto &shared_table()
{
    return model::conformance_steps;
}

IP175C_vlan_ioctl_args request(uint32_t cmd, uint32_t portmask = 0, uint32_t phyaddr = 0,
                               uint32_t regid = 0, uint32_t regvalue = 0)
{
    IP175C_vlan_ioctl_args r{};
    r.request_cmd = cmd;
    r.portmask = portmask;
    r.phyaddr = phyaddr;
    r.regid = regid;
    r.regvalue = regvalue;
    return r;
}

int send(model::switch_state &s, unsigned long code, IP175C_vlan_ioctl_args r)
{
    return model::answer_driver_request(s, code, r);
}

// Catches any difference between the model and the table that the board's
// model is held to: a wrong power-on value, a missed refusal, a refusal that
// changes state, a record written where the driver must leave it alone, a
// kernel step in the wrong order, a fault used up by a request it never
// reached.
TEST(Conformance, ModelAnswersEveryStepOfTheSharedTable)
{
    const auto &steps = shared_table();

    model::switch_state s = model::power_on_state();
    model::fault_set injected;
    for (const model::conformance_step &st : steps) {
        SCOPED_TRACE("conformance.txt line " + std::to_string(st.line));
        if (st.is_fault) {
            injected = model::fault_set(st.injected);
            continue;
        }
        const model::switch_state before = s;
        placed_memory mem(st);
        model::ioctl_context ctx;
        ctx.memory = &s;
        ctx.injected = &injected;
        EXPECT_EQ(model::answer_private_ioctl(st.fd, st.code, mem.argument(), mem, ctx),
                  st.result);

        IP175C_vlan_ioctl_args want = st.rec;
        if (st.has_after)
            want.regvalue = st.after;
        EXPECT_EQ(memcmp(&mem.record(), &want, sizeof(want)), 0)
            << "record changed beyond regvalue";
        if (st.result < 0 && st.memory != model::placement::ro_ifreq) {
            EXPECT_TRUE(s == before) << "a refused request changed the state";
        }
    }
}

// Catches a table that stops covering what every model must agree on.
TEST(Conformance, TableCoversEveryCommandRefusalAndKernelStep)
{
    // Indexed by request_cmd; the last slot stands for every value past the
    // header's commands.
    constexpr unsigned past = expected::last_command + 1;
    bool ok_cmd[past] = {}, refused_cmd[past + 1] = {};
    bool seen[6] = {}; // EOPNOTSUPP EBADF ENOTTY ENODEV EFAULT, a colon name
    bool fail_fault = false, answer_fault = false, ro_ifreq = false;
    for (const model::conformance_step &st : shared_table()) {
        if (st.is_fault) {
            fail_fault |= st.injected.what == model::fault::kind::fail;
            answer_fault |= st.injected.what == model::fault::kind::answer;
            continue;
        }
        const unsigned cmd = st.rec.request_cmd < past ? st.rec.request_cmd : past;
        if (st.result == 0 && cmd < past)
            ok_cmd[cmd] = true;
        if (st.result == -EINVAL)
            refused_cmd[cmd] = true;
        seen[0] |= st.result == -EOPNOTSUPP;
        seen[1] |= st.result == -EBADF;
        seen[2] |= st.result == -ENOTTY;
        seen[3] |= st.result == -ENODEV;
        seen[4] |= st.result == -EFAULT;
        seen[5] |= st.result == 0 && strchr(st.name, ':') != nullptr;
        ro_ifreq |= st.memory == model::placement::ro_ifreq && st.result == -EFAULT;
    }
    // Every command the tool sends succeeds somewhere (the tests' command
    // table); the register commands are refused somewhere (a PHY or
    // register out of range), and so are the values the tool never sends.
    for (const expected::command &c : expected::commands)
        EXPECT_TRUE(ok_cmd[c.request_cmd]) << "no success of command " << c.request_cmd;
    for (unsigned cmd : {0u, unsigned{Set_Lan_Mii}, unsigned{Get_Lan_Mii}, unsigned{VODX}, past})
        EXPECT_TRUE(refused_cmd[cmd]) << "no refusal of command " << cmd;
    for (bool b : seen)
        EXPECT_TRUE(b);
    EXPECT_TRUE(fail_fault && answer_fault && ro_ifreq);
}

// Catches a driver state that the register reads cannot show: the port
// mask and the VLAN and IGMP switches.
TEST(DriverState, CommandsChangeWhatTheyName)
{
    model::switch_state s = model::power_on_state();
    EXPECT_EQ(s.portmask, 0u);
    EXPECT_FALSE(s.vlan_enabled);
    EXPECT_FALSE(s.igmp_snooping);

    ASSERT_EQ(send(s, SIOCSVLANPORT, request(Set_VLAN_Port, 0xfffffffe)), 0);
    EXPECT_EQ(s.portmask, 0xfffffffeu);
    EXPECT_TRUE(s.vlan_enabled);
    EXPECT_FALSE(s.igmp_snooping);

    ASSERT_EQ(send(s, SIOCSVLANPORT, request(Disable_VLAN)), 0);
    EXPECT_FALSE(s.vlan_enabled);
    EXPECT_EQ(s.portmask, 0xfffffffeu) << "Disable_VLAN keeps the mask";

    ASSERT_EQ(send(s, SIOCSVLANPORT, request(Enable_IGMP_Snoop)), 0);
    EXPECT_TRUE(s.igmp_snooping);
    EXPECT_FALSE(s.vlan_enabled);

    ASSERT_EQ(send(s, SIOCSVLANPORT, request(Set_VLAN_Port, 7)), 0);
    ASSERT_EQ(send(s, SIOCSVLANPORT, request(Set_Lan_Mii, 0, 2, 0, 0x1140)), 0);
    ASSERT_EQ(send(s, SIOCSVLANPORT, request(Switch_Reset)), 0);
    EXPECT_TRUE(s == model::power_on_state());
}

// Catches the driver state moving on a refused request or a wrong code.
TEST(DriverState, RefusalsKeepPortMaskAndSwitches)
{
    model::switch_state s = model::power_on_state();
    ASSERT_EQ(send(s, SIOCSVLANPORT, request(Set_VLAN_Port, 5)), 0);
    const model::switch_state before = s;
    EXPECT_EQ(send(s, SIOCGVLANPORT, request(Set_VLAN_Port, 9)), -EINVAL);
    EXPECT_EQ(send(s, SIOCGVLANPORT, request(Switch_Reset)), -EINVAL);
    EXPECT_EQ(send(s, SIOCGVLANPORT, request(Disable_VLAN)), -EINVAL);
    EXPECT_EQ(send(s, SIOCGVLANPORT, request(Enable_IGMP_Snoop)), -EINVAL);
    EXPECT_EQ(send(s, SIOCLAST, request(Switch_Reset)), -EOPNOTSUPP);
    EXPECT_EQ(send(s, SIOCSVLANPORT, request(VODX, 1)), -EINVAL);
    EXPECT_TRUE(s == before);
}

// Catches a name check that is too loose (prefix, unterminated field) or
// too strict (bytes after the NUL).
TEST(InterfaceName, OnlyEth0ReachesTheDriver)
{
    struct row {
        const char *why;
        char name[IFNAMSIZ];
        int result;
    };
    const row rows[] = {
        {"eth0", "eth0", 0},
        {"eth0, then junk after its NUL", {'e', 't', 'h', '0', 0, 'x', 'y'}, 0},
        {"another interface", "eth1", -ENODEV},
        {"a longer name", "eth0.1", -ENODEV},
        {"an alias, cut at the colon", "eth0:1", 0},
        {"a bare colon after eth0", "eth0:", 0},
        {"a colon before eth0", ":eth0", -ENODEV},
        {"a colon inside", "eth:0", -ENODEV},
        {"a prefix", "eth", -ENODEV},
        {"case", "ETH0", -ENODEV},
        {"empty", "", -ENODEV},
        {"sixteen bytes without NUL",
         {'e', 't', 'h', '0', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'},
         -ENODEV},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        model::switch_state s = model::power_on_state();
        IP175C_vlan_ioctl_args rec = request(Get_Lan_Mii, 0, 1, 2);
        EXPECT_EQ(model::answer_private_request(s, SIOCGVLANPORT, r.name, rec), r.result);
        EXPECT_EQ(rec.regvalue, r.result == 0 ? 0x0243u : 0u);
    }
}

// Catches a kernel-side truncation missed: the ioctl command is 32 bits.
TEST(InterfaceName, PrivateRangeIsSixteenCodesCompared32Bit)
{
    EXPECT_FALSE(model::is_device_private(SIOCDEVPRIVATE - 1));
    EXPECT_TRUE(model::is_device_private(SIOCDEVPRIVATE));
    EXPECT_TRUE(model::is_device_private(SIOCDEVPRIVATE + 15));
    EXPECT_FALSE(model::is_device_private(SIOCDEVPRIVATE + 16));
    // On a 32-bit host the cast drops the upper half before the call.
    EXPECT_TRUE(model::is_device_private(static_cast<unsigned long>(uint64_t{1} << 32 | SIOCGVLANPORT)));
}

std::string to_text(const model::switch_state &s)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    model::write_state(s, out);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
}

bool from_text(const std::string &text, model::switch_state &s, std::string &why)
{
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    char msg[320] = "";
    const bool ok = model::read_state(in, s, msg, sizeof(msg));
    fclose(in);
    why = msg;
    return ok;
}

// Catches state lost between runs: every kind of state survives the text.
TEST(StateFile, RoundTripKeepsEveryChange)
{
    model::switch_state s = model::power_on_state();
    s.portmask = 0x8000001f;
    s.vlan_enabled = true;
    s.igmp_snooping = true;
    s.mii[1][4] = 0x0061;
    s.mii[0][0] = 0x0000;
    s.mii[31][31] = 0xffff;
    const std::string text = to_text(s);
    EXPECT_NE(text.find("mii 1 4 0x0061\n"), std::string::npos) << text;

    model::switch_state back{};
    std::string why;
    ASSERT_TRUE(from_text(text, back, why)) << why;
    EXPECT_TRUE(back == s);
}

// Catches a power-on state that does not read back as power-on, an empty
// file that is not a fresh switch, a state file as swadm-sim wrote it before
// this reader refused (a stored file must stay readable, whatever settings
// are added), and a file that is not one the models write (comments only,
// registers only, a setting twice) taken for a state file, which the next
// change would write over.
TEST(StateFile, ReadsWhatTheModelsWriteAndAnEmptyFile)
{
    model::switch_state s{};
    std::string why;
    ASSERT_TRUE(from_text(to_text(model::power_on_state()), s, why)) << why;
    EXPECT_TRUE(s == model::power_on_state());
    s.portmask = 1;
    ASSERT_TRUE(from_text("", s, why)) << why;
    EXPECT_TRUE(s == model::power_on_state());
    ASSERT_TRUE(from_text("# swadm-sim: state of the modelled switch behind eth0\n"
                          "portmask 0x00000007\nvlan on\nigmp off\nmii 1 4 0x0061\n",
                          s, why))
        << why;
    EXPECT_EQ(s.portmask, 7u);
    const std::string whole = to_text(model::power_on_state());
    const std::string not_state[] = {
        "# nothing yet\n\n", "\n", "mii 1 4 0x61\n", whole + whole,
    };
    for (const std::string &text : not_state) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(from_text(text, s, why));
    }
}

// Catches a damaged file taken for some other state instead of refused,
// and a refusal that does not say why: the line, the setting or register,
// the value, and what it may be.
TEST(StateFile, RefusesLinesItCannotReadAndSaysWhy)
{
    struct row {
        const char *text;
        const char *says;
    };
    const row rows[] = {
        {"portmask\n", "line 1: portmask takes one value, a number from 0 to 0xffffffff"},
        {"portmask -1\n", "line 1: portmask -1: the value is not a number from 0 to 0xffffffff"},
        {"portmask 0x100000000\n", "portmask 0x100000000: the value is not a number from 0 to 0xffffffff"},
        {"portmask 12abc\n", "portmask 12abc: the value is not a number"},
        {"vlan yes\n", "line 1: vlan yes: the value is not on or off"},
        {"igmp 1\n", "igmp 1: the value is not on or off"},
        {"mii 1 4\n", "line 1: a register line is \"mii ADDR REG VALUE\""},
        {"mii 1 4 0x1 0x2\n", "a register line is"},
        {"mii 1 4 0x10000\n", "line 1: value 0x10000 is not from 0 to 0xffff"},
        {"mii 32 0 0\n", "no device at MII address 32 (0 to 4, 29 to 31)"},
        {"mii 5 0 0\n", "no device at MII address 5"},
        {"mii 1 32 0\n", "register 32 is not from 0 to 31"},
        {"mii x 4 0\n", "ADDR, REG and VALUE are numbers"},
        {"regs 1 2 3\n", "line 1: \"regs\" is no setting (portmask, vlan, igmp, mii)"},
        {"vlan on\nvlan off\n", "line 2: vlan is set again"},
        {"vlan on\nvlam on\n", "line 2: \"vlam\" is no setting"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        model::switch_state s{};
        std::string why;
        EXPECT_FALSE(from_text(r.text, s, why));
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
    }
}

// Catches a missing state file treated as an error on a fresh clone, and a
// save that loses the state.
TEST(StateFile, LoadsMissingAsPowerOnAndSavesAtomically)
{
    char dir[] = "/tmp/swadm-model-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/state";
    char why[320] = "";
    model::place p;
    ASSERT_TRUE(model::open_place(path.c_str(), p, why, sizeof(why))) << why;
    model::switch_state s{};
    ASSERT_TRUE(model::load_state(p, s, why, sizeof(why))) << why;
    EXPECT_TRUE(s == model::power_on_state());

    s.mii[2][4] = 0x0021;
    ASSERT_EQ(model::save_state(p, s, why, sizeof(why)), model::saved::yes) << why;
    model::switch_state back{};
    ASSERT_TRUE(model::load_state(p, back, why, sizeof(why))) << why;
    EXPECT_TRUE(back == s);
    unlink(path.c_str());
    unlink((path + ".lock").c_str());
    rmdir(dir);
}

// Catches an errno option or table entry read as the wrong value.
TEST(ErrnoNames, NamesAndNumbers)
{
    EXPECT_EQ(model::parse_errno("EIO"), EIO);
    EXPECT_EQ(model::parse_errno("EOPNOTSUPP"), EOPNOTSUPP);
    EXPECT_EQ(model::parse_errno("19"), 19);
    EXPECT_EQ(model::parse_errno("0"), 0);
    EXPECT_EQ(model::parse_errno("-5"), 0);
    EXPECT_EQ(model::parse_errno("EIOX"), 0);
    EXPECT_EQ(model::parse_errno("5x"), 0);
    EXPECT_EQ(model::parse_errno(" 5"), 0);
    EXPECT_EQ(model::parse_errno("+5"), 0);
    EXPECT_EQ(model::parse_errno("4096"), 0);
    EXPECT_EQ(model::parse_errno("05"), 0);
    // The kernel's own codes never reach a caller as they are, and MIPS
    // flags no result below -1133 as an error.
    EXPECT_EQ(model::parse_errno("511"), 511);
    EXPECT_EQ(model::parse_errno("512"), 0);
    EXPECT_EQ(model::parse_errno("515"), 0);
    EXPECT_EQ(model::parse_errno("529"), 0);
    EXPECT_EQ(model::parse_errno("530"), 530);
    EXPECT_EQ(model::parse_errno("1133"), 1133);
    EXPECT_EQ(model::parse_errno("1134"), 0);
    EXPECT_EQ(model::parse_errno("ENOBUFS"), ENOBUFS);
    EXPECT_STREQ(model::errno_name(ENODEV), "ENODEV");
}

// Catches a fault phrase read as another fault or for other requests, or a
// malformed one taken for none (a test that then cannot fail).
TEST(FaultPhrase, ReadsTheFaultsAndTheirFormsAndRefusesTheRest)
{
    using kind = model::fault::kind;
    struct row {
        const char *phrase;
        bool ok;
        model::fault want;
    };
    const row rows[] = {
        {"no-socket", true, {kind::no_socket, 0}},
        {"fail EIO", true, {kind::fail, EIO}},
        {"fail 19", true, {kind::fail, 19}},
        {"answer 0", true, {kind::answer, 0}},
        {"answer 2147483647", true, {kind::answer, 2147483647}},
        {"fail EIO@3", true, {kind::fail, EIO, 3}},
        {"fail 19@all", true, {kind::fail, 19, model::every_request}},
        {"answer 7@2", true, {kind::answer, 7, 2}},
        {"fail EIO@4294967294", true, {kind::fail, EIO, 4294967294u}},
        {"fail EIO@0", false, {}},
        {"fail EIO@03", false, {}},
        {"fail EIO@-1", false, {}},
        {"fail EIO@x", false, {}},
        {"fail EIO@", false, {}},
        {"fail EIO@ALL", false, {}},
        {"fail EIO@4294967295", false, {}},
        {"fail EIO@3@4", false, {}},
        {"fail @3", false, {}},
        {"no-socket@1", false, {}},
        {"", false, {}},
        {"none", false, {}},
        {"no-socket 1", false, {}},
        {"fail", false, {}},
        {"fail ", false, {}},
        {"fail  EIO", false, {}},
        {"fail EIO EIO", false, {}},
        {"fail EWHAT", false, {}},
        {"fail 0", false, {}},
        {"failEIO", false, {}},
        {"FAIL EIO", false, {}},
        {"answer -1", false, {}},
        {"answer 2147483648", false, {}},
        {"answer 99999999999999999999", false, {}},
        {"answer 0x10", false, {}},
        {"answer +3", false, {}},
        {"answers 3", false, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.phrase);
        model::fault f{kind::answer, 12345};
        char why[256] = "";
        EXPECT_EQ(model::parse_fault(r.phrase, f, why, sizeof(why)), r.ok);
        if (r.ok)
            EXPECT_TRUE(f == r.want);
        else
            EXPECT_NE(why[0], '\0') << "a refusal without a reason";
    }
}

} // namespace
