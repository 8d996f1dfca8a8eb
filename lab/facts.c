// SPDX-License-Identifier: GPL-2.0-only
/*
 * The facts of the C headers that the lab shares with the tool, the driver
 * models, the board and the fuzz target, printed as one JSON object on
 * stdout for the lab package (lab/facts.py): the compiler is the one reader
 * of C.
 *
 * It expands the headers' lists, so it cannot leave a row out; what the
 * headers declare without a list (the request codes, the commands, the
 * record's fields, the members of struct ip175c_switch) is listed here and
 * held to the header at compile time, so a fact the header gains and this
 * program lacks stops the build instead of going missing from the output.
 * lab/facts.py compiles it, from the checkout's root:
 *
 *   cc -std=c11 -Wall -Wextra -Werror -pedantic -Iinclude -Imodel -Iboard/init -Ifuzz lab/facts.c
 */
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "ip175c_ioctl.h"
#include "switch_core.h"
#include "board_protocol.h"
#include "fuzzed_faults.h"

/* A command of the header that the switch below lacks, and a member of
 * struct ip175c_switch outside the list, are errors whatever the flags. */
#pragma GCC diagnostic error "-Wswitch-enum"
#pragma GCC diagnostic error "-Wmissing-field-initializers"

#define MEMBER(type, name) (((type *)0)->name)

/*
 * The request codes, from SIOCDEVPRIVATE + 1 to SIOCLAST. Each is asserted
 * to be the code after the one before it, so a code added to the header
 * inside the range and not here shifts SIOCLAST off its place.
 */
#define REQUEST_CODES(X) X(SIOCSVLANPORT) X(SIOCGVLANPORT) X(SIOCLAST)

#define CODE_PLACE(name) code_place_##name,
enum { code_place_first = SIOCDEVPRIVATE, REQUEST_CODES(CODE_PLACE) code_place_end };
#define CODE_IN_PLACE(name) \
	_Static_assert((int)name == (int)code_place_##name, \
		       "request codes: " #name " is not the code after the one before it in " \
		       "REQUEST_CODES of lab/facts.c (a code of the header missing there?)");
REQUEST_CODES(CODE_IN_PLACE)
_Static_assert((int)code_place_end - 1 == (int)SIOCLAST, "request codes: REQUEST_CODES of lab/facts.c "
	       "does not end at SIOCLAST");

/* The commands: the switch on the enumeration names every enumerator. */
#define COMMANDS(X) \
	X(Set_VLAN_Port) X(Enable_IGMP_Snoop) X(Disable_VLAN) X(Switch_Reset) \
	X(Set_Lan_Mii) X(Get_Lan_Mii) X(VODX)

static const char *command_name(enum IP175C_vlan_ioctl_cmds cmd)
{
	switch (cmd) {
#define COMMAND_CASE(name) case name: return #name;
	COMMANDS(COMMAND_CASE)
#undef COMMAND_CASE
	}
	return NULL;
}

/*
 * The record's fields in order. A struct of byte arrays of the same sizes
 * has no padding: the record's fields sit where its do, and it is as large,
 * only if the listed fields tile the record with no gap and nothing else.
 * Each is a __u32 or an array of them: the lab sees the record as words.
 */
#define RECORD_FIELDS(X) X(request_cmd) X(portmask) X(phyaddr) X(regid) X(regvalue) X(tagmask) X(VID)
#define RECORD(name) MEMBER(struct IP175C_vlan_ioctl_args, name)

struct record_tiles {
#define TILE(name) unsigned char name[sizeof(RECORD(name))];
	RECORD_FIELDS(TILE)
#undef TILE
};
_Static_assert(sizeof(struct record_tiles) == sizeof(struct IP175C_vlan_ioctl_args),
	       "record: a field the header has is missing from RECORD_FIELDS of lab/facts.c, "
	       "or the fields leave a gap");
#define TILED(name) \
	_Static_assert(offsetof(struct IP175C_vlan_ioctl_args, name) == offsetof(struct record_tiles, name), \
		       "record: " #name " does not follow the field before it in RECORD_FIELDS of " \
		       "lab/facts.c without a gap");
RECORD_FIELDS(TILED)
#define IS_ARRAY(name) _Generic(RECORD(name), __u32 *: true, default: false)
#define WORDS_ONLY(name) \
	_Static_assert(_Generic(RECORD(name), __u32: true, __u32 *: true, default: false), \
		       "record: " #name " is neither a __u32 nor an array of them");
RECORD_FIELDS(WORDS_ONLY)

/*
 * struct ip175c_switch as the list declares it: its registers, then the
 * members of IP175C_STATE_FIELDS. A member added to the header's struct by
 * hand moves the listed ones or makes it larger; one hidden in the padding
 * at its end is left without an initializer in switch_power_on below.
 */
struct switch_as_listed {
	__u16 mii[IP175C_MII_ADDRESSES][IP175C_MII_REGISTERS];
#define LISTED_MEMBER(member, word, kind, power_on) IP175C_TYPE_##kind member;
	IP175C_STATE_FIELDS(LISTED_MEMBER)
#undef LISTED_MEMBER
};
_Static_assert(sizeof(struct switch_as_listed) == sizeof(struct ip175c_switch),
	       "struct ip175c_switch holds more than the registers and IP175C_STATE_FIELDS");
#define IN_LISTED_PLACE(member, word, kind, power_on) \
	_Static_assert(offsetof(struct ip175c_switch, member) == offsetof(struct switch_as_listed, member), \
		       "struct ip175c_switch: a member outside IP175C_STATE_FIELDS before " #member);
IP175C_STATE_FIELDS(IN_LISTED_PLACE)

#define POWER_ON_VALUE(member, word, kind, power_on) power_on,
static const struct ip175c_switch switch_power_on = { { { 0 } }, IP175C_STATE_FIELDS(POWER_ON_VALUE) };

/* The JSON writer: one object, nested DEPTH deep at most. */
enum { DEPTH = 8 };
static bool empty[DEPTH];
static int depth;

static void json_string(const char *s)
{
	putchar('"');
	for (; *s; s++) {
		const unsigned char c = (unsigned char)*s;

		if (c == '"' || c == '\\')
			printf("\\%c", c);
		else if (c == '\n')
			fputs("\\n", stdout);
		else if (c < 0x20 || c >= 0x7f)
			printf("\\u%04x", c);
		else
			putchar(c);
	}
	putchar('"');
}

/* The next member of the open object (with its name) or array (NULL). */
static void next(const char *name)
{
	if (depth > 0 && !empty[depth])
		putchar(',');
	empty[depth] = false;
	if (name) {
		json_string(name);
		putchar(':');
	}
}

static void open_(const char *name, char bracket)
{
	next(name);
	putchar(bracket);
	empty[++depth] = true;
}

static void close_(char bracket)
{
	putchar(bracket);
	depth--;
}

#define OBJECT(name) open_(name, '{')
#define ARRAY(name) open_(name, '[')
#define END_OBJECT() close_('}')
#define END_ARRAY() close_(']')

static void text(const char *name, const char *value)
{
	next(name);
	json_string(value);
}

static void number(const char *name, long long value)
{
	next(name);
	printf("%lld", value);
}

static void boolean(const char *name, bool value)
{
	next(name);
	fputs(value ? "true" : "false", stdout);
}

static void print_codes(void)
{
	number("SIOCDEVPRIVATE", SIOCDEVPRIVATE);
	OBJECT("codes");
#define PRINT_CODE(name) number(#name, name);
	REQUEST_CODES(PRINT_CODE)
	END_OBJECT();
	OBJECT("commands");
#define PRINT_COMMAND(name) number(command_name(name), name);
	COMMANDS(PRINT_COMMAND)
	END_OBJECT();
}

/* The record's 32-bit words: a field, or each element of an array field
 * as NAME[i]. */
static void print_field(const char *name, size_t offset, size_t size, bool array)
{
	char element[64];

	for (size_t i = 0; i < size / sizeof(__u32); i++) {
		OBJECT(NULL);
		if (array)
			snprintf(element, sizeof(element), "%s[%zu]", name, i);
		text("name", array ? element : name);
		number("offset", (long long)(offset + i * sizeof(__u32)));
		END_OBJECT();
	}
}

static void print_record(void)
{
	OBJECT("record");
	number("size", sizeof(struct IP175C_vlan_ioctl_args));
	ARRAY("words");
#define PRINT_FIELD(name) \
	print_field(#name, offsetof(struct IP175C_vlan_ioctl_args, name), sizeof(RECORD(name)), IS_ARRAY(name));
	RECORD_FIELDS(PRINT_FIELD)
	END_ARRAY();
	END_OBJECT();
}

/* A setting's power-on value as JSON, by its kind; a kind without its line
 * here does not compile. */
#define POWER_ON_HEX32(value) number("power_on", value)
#define POWER_ON_ON_OFF(value) boolean("power_on", value)

static void print_state(void)
{
	OBJECT("state");
	ARRAY("fields");
#define PRINT_SETTING(member, word, kind, power_on) \
	OBJECT(NULL); \
	text("member", #member); \
	text("word", word); \
	text("kind", #kind); \
	POWER_ON_##kind(switch_power_on.member); \
	text("format", IP175C_FORMAT_##kind); \
	END_OBJECT();
	IP175C_STATE_FIELDS(PRINT_SETTING)
	END_ARRAY();
	OBJECT("mii");
	number("addresses", IP175C_MII_ADDRESSES);
	number("registers", IP175C_MII_REGISTERS);
	number("value_max", (1ll << (8 * sizeof(switch_power_on.mii[0][0]))) - 1);
	text("format", IP175C_STATE_MII);
	END_OBJECT();
	END_OBJECT();
}

static void print_faults(void)
{
	ARRAY("faults");
	/* One edit here for each column the list gains. */
#define PRINT_FAULT(id, word, operand, when, reach, speed, what) \
	OBJECT(NULL); \
	text("id", #id); \
	text("word", word); \
	text("operand", #operand); \
	text("when", #when); \
	text("reach", #reach); \
	text("speed", #speed); \
	text("what", what); \
	END_OBJECT();
	IP175C_FAULTS(PRINT_FAULT)
	END_ARRAY();
}

static void print_errnos(void)
{
	OBJECT("errnos");
	OBJECT("names");
#define PRINT_ERRNO(name) number(#name, name);
	IP175C_ERRNO_NAMES(PRINT_ERRNO)
	END_OBJECT();
	number("max", IP175C_ERRNO_MAX);
	number("kernel_first", IP175C_KERNEL_ERRNO_FIRST);
	number("kernel_last", IP175C_KERNEL_ERRNO_LAST);
	END_OBJECT();
}

/* A list of words: a row of the board's protocol (as many as it has), the
 * fuzzed faults. */
static void print_words(const char *name, const char *const *words)
{
	ARRAY(name);
	for (; *words; words++)
		text(NULL, *words);
	END_ARRAY();
}

static void print_board(void)
{
	OBJECT("board");
	text("SWB_MARK", SWB_MARK);
	text("SWB_EMPTY", SWB_EMPTY);
	text("SWB_MODULE", SWB_MODULE);
	text("SWB_STEPS_FILE", SWB_STEPS_FILE);
	number("SWB_FNV_BASIS", SWB_FNV_BASIS);
	number("SWB_FNV_PRIME", SWB_FNV_PRIME);
	number("SWB_CHECK_DIGITS", SWB_CHECK_DIGITS);
#define PRINT_ROW(name, ...) print_words(#name, (const char *const[]){ __VA_ARGS__, NULL });
#define PRINT_LIST(list) OBJECT(#list); list(PRINT_ROW) END_OBJECT();
	PRINT_LIST(SWB_STEPS)
	PRINT_LIST(SWB_STREAMS)
	PRINT_LIST(SWB_REPORTS)
	PRINT_LIST(SWB_STATUSES)
	PRINT_LIST(SWB_RAW_OPTIONS)
	PRINT_LIST(SWB_RAW_FDS)
	PRINT_LIST(SWB_RAW_MEMORY)
	END_OBJECT();
}

int main(void)
{
	OBJECT(NULL);
	print_codes();
	print_record();
	print_state();
	print_faults();
	print_words("fuzzed_faults", (const char *const[]){ SWADM_FUZZED_FAULTS, NULL });
	print_errnos();
	print_board();
	END_OBJECT();
	putchar('\n');
	return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
