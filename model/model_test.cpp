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

#include "errno_names.h"
#include "fault.h"
#include "state_file.h"
#include "switch_model.h"

namespace {

struct step {
    unsigned line;
    unsigned long code;
    IP175C_vlan_ioctl_args rec;
    int result; // 0 or a negative errno
    bool has_after;
    uint32_t after;
};

bool parse_number(const std::string &text, unsigned long long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    value = strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    return *end == '\0' && text[0] != '-';
}

std::vector<step> read_table(const char *path, std::string &error)
{
    std::vector<step> steps;
    FILE *in = fopen(path, "r");
    if (in == nullptr) {
        error = std::string(path) + ": " + strerror(errno);
        return steps;
    }
    char buf[512];
    for (unsigned line = 1; fgets(buf, sizeof(buf), in) != nullptr; ++line) {
        buf[strcspn(buf, "#\n")] = '\0';
        std::vector<std::string> w;
        for (char *t = strtok(buf, " \t\r"); t != nullptr; t = strtok(nullptr, " \t\r"))
            w.emplace_back(t);
        if (w.empty())
            continue;
        step s{};
        s.line = line;
        unsigned long long n[6];
        bool ok = (w.size() == 8 || w.size() == 9) && w[6] == "->";
        for (int i = 0; ok && i < 6; ++i)
            ok = parse_number(w[i], n[i]) && n[i] <= UINT32_MAX;
        if (ok) {
            s.code = n[0];
            s.rec.request_cmd = static_cast<uint32_t>(n[1]);
            s.rec.portmask = static_cast<uint32_t>(n[2]);
            s.rec.phyaddr = static_cast<uint32_t>(n[3]);
            s.rec.regid = static_cast<uint32_t>(n[4]);
            s.rec.regvalue = static_cast<uint32_t>(n[5]);
            if (w[7] == "0") {
                s.result = 0;
            } else {
                const int err = model::parse_errno(w[7].c_str());
                ok = err != 0 && !isdigit(static_cast<unsigned char>(w[7][0]));
                s.result = -err;
            }
        }
        if (ok && w.size() == 9) {
            unsigned long long after;
            ok = s.result == 0 && parse_number(w[8], after) && after <= UINT32_MAX;
            s.has_after = true;
            s.after = static_cast<uint32_t>(after);
        }
        if (!ok) {
            error = std::string(path) + ":" + std::to_string(line) + ": not a step";
            break;
        }
        steps.push_back(s);
    }
    fclose(in);
    return steps;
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

// Catches any difference between the core and the table that the board's
// model is held to: a wrong power-on value, a missed refusal, a refusal that
// changes state, or a record written where the driver must leave it alone.
TEST(Conformance, CoreAnswersEveryStepOfTheSharedTable)
{
    std::string error;
    const std::vector<step> steps = read_table(MODEL_CONFORMANCE_TABLE, error);
    ASSERT_EQ(error, "");
    ASSERT_GT(steps.size(), 0u);

    model::switch_state s = model::power_on_state();
    for (const step &st : steps) {
        SCOPED_TRACE("conformance.txt line " + std::to_string(st.line));
        const model::switch_state before = s;
        IP175C_vlan_ioctl_args rec = st.rec;
        EXPECT_EQ(model::answer_driver_request(s, st.code, rec), st.result);

        IP175C_vlan_ioctl_args expected = st.rec;
        if (st.has_after)
            expected.regvalue = st.after;
        EXPECT_EQ(memcmp(&rec, &expected, sizeof(rec)), 0) << "record changed beyond regvalue";
        if (st.result != 0) {
            EXPECT_TRUE(s == before) << "a refused request changed the state";
        }
    }
}

// Catches a table that stops covering what both models must agree on.
TEST(Conformance, TableCoversEveryCommandRefusalAndReset)
{
    std::string error;
    const std::vector<step> steps = read_table(MODEL_CONFORMANCE_TABLE, error);
    ASSERT_EQ(error, "");
    bool ok_cmd[8] = {}, refused_cmd[9] = {}, eopnotsupp = false;
    for (const step &st : steps) {
        const unsigned cmd = st.rec.request_cmd < 8 ? st.rec.request_cmd : 8;
        if (st.result == 0 && cmd < 8)
            ok_cmd[cmd] = true;
        if (st.result == -EINVAL)
            refused_cmd[cmd] = true;
        eopnotsupp |= st.result == -EOPNOTSUPP;
    }
    for (unsigned cmd = Set_VLAN_Port; cmd <= Get_Lan_Mii; ++cmd)
        EXPECT_TRUE(ok_cmd[cmd]) << "no success of command " << cmd;
    for (unsigned cmd : {0u, 5u, 6u, 7u, 8u})
        EXPECT_TRUE(refused_cmd[cmd]) << "no refusal of command " << cmd;
    EXPECT_TRUE(eopnotsupp);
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
    char msg[128] = "";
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

// Catches a power-on state that does not read back as power-on, and an
// empty file that is not a fresh switch.
TEST(StateFile, PowerOnIsThreeLinesAndEmptyIsPowerOn)
{
    EXPECT_EQ(to_text(model::power_on_state()), "portmask 0x00000000\nvlan off\nigmp off\n");
    model::switch_state s{};
    std::string why;
    ASSERT_TRUE(from_text("# nothing yet\n\n", s, why)) << why;
    EXPECT_TRUE(s == model::power_on_state());
}

// Catches a damaged file taken for some other state instead of refused.
TEST(StateFile, RefusesLinesItCannotRead)
{
    const char *bad[] = {
        "portmask\n",          "portmask -1\n",      "portmask 0x100000000\n",
        "vlan yes\n",          "igmp 1\n",           "mii 1 4\n",
        "mii 1 4 0x10000\n",   "mii 32 0 0\n",       "mii 1 32 0\n",
        "mii 5 0 0\n",         "regs 1 2 3\n",       "mii 1 4 0x1 0x2\n",
        "portmask 12abc\n",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        model::switch_state s{};
        std::string why;
        EXPECT_FALSE(from_text(text, s, why));
        EXPECT_NE(why.find("line 1"), std::string::npos);
    }
}

// Catches a missing state file treated as an error on a fresh clone, and a
// save that loses the state.
TEST(StateFile, LoadsMissingAsPowerOnAndSavesAtomically)
{
    char dir[] = "/tmp/swadm-model-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/state";
    char why[256] = "";
    model::switch_state s{};
    ASSERT_TRUE(model::load_state(path.c_str(), s, why, sizeof(why))) << why;
    EXPECT_TRUE(s == model::power_on_state());

    s.mii[2][4] = 0x0021;
    ASSERT_TRUE(model::save_state(path.c_str(), s, why, sizeof(why))) << why;
    model::switch_state back{};
    ASSERT_TRUE(model::load_state(path.c_str(), back, why, sizeof(why))) << why;
    EXPECT_TRUE(back == s);
    unlink(path.c_str());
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
    EXPECT_STREQ(model::errno_name(ENODEV), "ENODEV");
}

// Catches a fault phrase read as another fault, or a malformed one taken
// for none (a test that then cannot fail).
TEST(FaultPhrase, ReadsTheThreeFaultsAndRefusesTheRest)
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
