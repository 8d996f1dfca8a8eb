// SPDX-License-Identifier: GPL-2.0-only
// swadm's commands as data, and the one routine that runs a command line.
#include "front_end.h"

#include <stdint.h>

#include "convert.h"
#include "match.h"
#include "switch_channel.h"

namespace {

// The message texts: every text the tool writes. They are frozen to the
// byte: they came with the driver's interface, and scripts on the board
// match them as they are. The two blanks after "FATAL:" and after
// "inclusive.", the blank before the newline of the "ERROR: trying to ..."
// lines and the lone blank before "==" in the register line are part of
// that interface, not typos: leave them, and the conversions (%d, %x, %lx),
// as they are.
constexpr char fatal_line[] = "FATAL:  Couldn't open a socket..go figure!\n";
constexpr char argument_count_format[] = "Expecting argc to be 3-5, inclusive.  Was: %d\n";
constexpr char portmask_format[] = "portmask==%d\n";
constexpr char register_format[] = "reg %d.%d ==%x\n";
constexpr char value_format[] = "value==%lx\n";
constexpr char add_vlan_failure[] = "ERROR: trying to add VLAN \n";
constexpr char read_failure[] = "try to read lan mii reg fail\n";
constexpr char write_failure[] = "try to write lan mii reg fail\n";
constexpr char enable_failure[] = "ERROR: trying to enable VLAN Tag \n";
constexpr char disable_failure[] = "ERROR: trying to disable VLAN Tag \n";

constexpr int min_argc = 3;
constexpr int max_argc = 5;

enum class match_kind { whole_word, first_four };
// Which operands a command reads and which fields of the record they set.
enum class operands { none, portmask, mii_read, mii_write };
enum class stream { out, err };

struct command {
    const char *word;
    match_kind match;
    // The second word on the line ("igmp", "no") when the command word alone
    // does not select the row; matched whole. Null for the other rows.
    const char *operand_word;
    operands reads;
    uint32_t request_cmd;
    unsigned long code;
    stream failure_stream;
    const char *failure_line;
};

// Tested in this order. No word can match two rows ("vlan" is the only prefix
// match and no other word starts with it; the "active" rows need different
// operands), so stopping at the first match runs exactly what testing every
// row would.
constexpr command commands[] = {
    {"rst", match_kind::whole_word, nullptr, operands::none, Switch_Reset, SIOCSVLANPORT,
     stream::err, add_vlan_failure},
    {"vlan", match_kind::first_four, nullptr, operands::portmask, Set_VLAN_Port, SIOCSVLANPORT,
     stream::err, add_vlan_failure},
    {"miir", match_kind::whole_word, nullptr, operands::mii_read, Get_Lan_Mii, SIOCGVLANPORT,
     stream::out, read_failure},
    {"miiw", match_kind::whole_word, nullptr, operands::mii_write, Set_Lan_Mii, SIOCSVLANPORT,
     stream::out, write_failure},
    {"active", match_kind::whole_word, "igmp", operands::none, Enable_IGMP_Snoop, SIOCSVLANPORT,
     stream::err, enable_failure},
    {"active", match_kind::whole_word, "no", operands::none, Disable_VLAN, SIOCSVLANPORT,
     stream::err, disable_failure},
};

// The highest argv index each kind of row reads.
int last_operand(operands reads)
{
    switch (reads) {
    case operands::mii_read:
        return 3;
    case operands::mii_write:
        return 4;
    default:
        return 2;
    }
}

bool selects(const command &c, const char *cmd, const char *operand)
{
    const bool word = c.match == match_kind::first_four ? word_starts_with(cmd, c.word, 4)
                                                        : word_is(cmd, c.word);
    return word && (c.operand_word == nullptr || word_is(operand, c.operand_word));
}

// Clears the record and sets the fields the command reads; the rest stay
// zero, so a failed read shows 0 and no stale or uninitialised value reaches
// the driver. Filled in place, in the channel's own record: a copy would
// cost the board a second clear and a copy on every run.
void fill_request(const command &c, char *const argv[], IP175C_vlan_ioctl_args &r)
{
    r = IP175C_vlan_ioctl_args{};
    r.request_cmd = c.request_cmd;
    switch (c.reads) {
    case operands::portmask:
        r.portmask = static_cast<uint32_t>(parse_decimal(argv[2]));
        break;
    case operands::mii_write:
    case operands::mii_read:
        if (c.reads == operands::mii_write)
            r.regvalue = static_cast<uint32_t>(parse_hex(argv[4]));
        r.phyaddr = static_cast<uint32_t>(parse_decimal(argv[2]));
        r.regid = static_cast<uint32_t>(parse_decimal(argv[3]));
        break;
    case operands::none:
        break;
    }
}

// The print order is the interface too, the same whether the request
// succeeds or fails: the port-mask and value lines echo what is about to be
// sent and come before the request; the failure line follows the request;
// the register line shows what the driver left in the record and comes
// after the request, also after a failed one (where a driver wrote nothing
// back it shows 0, from the cleared record).
void run_command(const command &c, switch_channel &ch, FILE *out, FILE *err)
{
    const IP175C_vlan_ioctl_args &r = ch.request_args;
    // The fields are unsigned 32-bit words; each goes out as the type its
    // conversion takes. %d shows the port mask as the signed number that was
    // typed (-1 stays -1). %lx is in the frozen value text and takes an
    // unsigned long: converting the unsigned field zero-extends it, so a
    // 64-bit host prints the digits the board prints with its 32-bit long
    // (-1 typed shows as ffffffff on both, never as sixteen digits).
    if (c.reads == operands::portmask)
        fprintf(out, portmask_format, static_cast<int32_t>(r.portmask));
    else if (c.reads == operands::mii_write)
        fprintf(out, value_format, static_cast<unsigned long>(r.regvalue));

    if (issue_switch_request(ch, c.code) < 0)
        fputs(c.failure_line, c.failure_stream == stream::out ? out : err);

    if (c.reads == operands::mii_read)
        fprintf(out, register_format, static_cast<int32_t>(r.phyaddr),
                static_cast<int32_t>(r.regid), static_cast<unsigned>(r.regvalue));
}

} // namespace

exit_status run_swadm(switch_channel &ch, int argc, char *const argv[], FILE *out, FILE *err)
{
    // Not cleared here: open_switch_channel sets fd and clears ifr, and
    // fill_request clears the record before a request is made.
    if (open_switch_channel(ch) < 0) {
        fputs(fatal_line, err);
        return exit_status::no_channel;
    }
    if (argc < min_argc || argc > max_argc) {
        fprintf(out, argument_count_format, argc);
        return exit_status::bad_argument_count;
    }

    const char *cmd = argv[1];
    for (const command &c : commands) {
        if (!selects(c, cmd, argv[2]))
            continue;
        // A command whose operands are not all on the line is refused like a
        // wrong count, before anything is sent.
        if (argc <= last_operand(c.reads)) {
            fprintf(out, argument_count_format, argc);
            return exit_status::bad_argument_count;
        }
        fill_request(c, argv, ch.request_args);
        run_command(c, ch, out, err);
        break;
    }
    return exit_status::ok;
}
