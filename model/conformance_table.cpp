// SPDX-License-Identifier: GPL-2.0-only
// The strict reader of the conformance table.
#include "conformance_table.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "errno_names.h"

namespace model {

namespace {

// Decimal, or hexadecimal after 0x; 32 bits; nothing else (no sign, no
// octal, no 0b).
bool parse_u32(const std::string &w, uint32_t &value)
{
    const bool hex = w.size() > 2 && w[0] == '0' && w[1] == 'x';
    const size_t first = hex ? 2 : 0;
    // Catches the empty word. A bare "0x" is not taken as hex, because that needs a third
    // character, and fails below on its 'x'.
    if (w.size() == first)
        return false;
    uint64_t v = 0;
    for (size_t i = first; i < w.size(); ++i) {
        const char c = w[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = v * (hex ? 16 : 10) + d;
        // Checked after each digit, so v never exceeds 32 bits before the next multiplication and
        // the 64-bit sum cannot wrap: "4294967296" is refused at its last digit.
        if (v > UINT32_MAX)
            return false;
    }
    // A leading zero in decimal would read as octal elsewhere.
    if (!hex && w.size() > 1 && w[0] == '0')
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The request codes and command values by the header's names. A number
// stands only for a value that has no name, so that the header stays the
// one place the values are written.
struct named {
    const char *name;
    uint32_t value;
};
// Includes the base of the range and SIOCLAST, so a step can name codes that are no driver
// request. parse_named refuses the number of any value listed here.
constexpr named codes[] = {{"SIOCDEVPRIVATE", SIOCDEVPRIVATE},
                           {"SIOCSVLANPORT", SIOCSVLANPORT},
                           {"SIOCGVLANPORT", SIOCGVLANPORT},
                           {"SIOCLAST", SIOCLAST}};
constexpr named commands[] = {{"Set_VLAN_Port", Set_VLAN_Port},
                              {"Enable_IGMP_Snoop", Enable_IGMP_Snoop},
                              {"Disable_VLAN", Disable_VLAN},
                              {"Switch_Reset", Switch_Reset},
                              {"Set_Lan_Mii", Set_Lan_Mii},
                              {"Get_Lan_Mii", Get_Lan_Mii},
                              {"VODX", VODX}};

// Resolves a word against one name table, then as a number. A number equal to a listed value is
// refused with the name to write instead: 0x89F1 in the code column gives "is SIOCSVLANPORT: write
// the name". `value` may already be overwritten when this returns false, so callers must go by the
// result.
template <size_t N>
bool parse_named(const std::string &w, const named (&names)[N], uint32_t &value,
                 std::string &why)
{
    for (const named &n : names)
        if (w == n.name) {
            value = n.value;
            return true;
        }
    if (!parse_u32(w, value)) {
        why = "is neither a name from the header nor a 32-bit decimal or 0x number";
        return false;
    }
    for (const named &n : names)
        if (value == n.value) {
            why = "is " + std::string(n.name) + ": write the name";
            return false;
        }
    return true;
}

bool is_errno_name(const std::string &w)
{
    // parse_errno also takes plain numbers, so the leading 'E' is what keeps "5" from passing as a
    // name.
    return w.size() > 1 && w[0] == 'E' && parse_errno(w.c_str()) != 0;
}

// Fills one step from the words of a line, or says in `why` what is wrong with it. It needs at
// least one word and a freshly constructed `s`: the name's terminating NUL, the "-" name and
// has_after all rely on the defaults being in place. On failure `s` may be partly filled and must
// be dropped.
bool parse_step(const std::vector<std::string> &w, conformance_step &s, std::string &why)
{
    if (w[0] == "fault") {
        std::string phrase;
        // Rejoins the words with single spaces, the form parse_fault takes, so extra spaces in the
        // table do no harm.
        for (size_t i = 1; i < w.size(); ++i)
            phrase += (i > 1 ? " " : "") + w[i];
        char msg[256];
        // The word count is tested first, so parse_fault is not called on a wrong count and msg
        // stays unset; the choice of message below repeats the test for that reason.
        if (w.size() != 3 || !parse_fault(phrase.c_str(), s.injected, msg, sizeof(msg))) {
            why = w.size() != 3 ? "a fault line is \"fault fail ERRNO\" or \"fault answer N\""
                                : msg;
            return false;
        }
        // Narrower than parse_fault, which would also take a number after fail: "fault fail 5"
        // parses there but is refused here, as the table must give the name.
        if (s.injected.what == fault::kind::no_socket ||
            (s.injected.what == fault::kind::fail && !is_errno_name(w[2]))) {
            why = "a fault line is \"fault fail ERRNO-NAME\" or \"fault answer N\"";
            return false;
        }
        s.is_fault = true;
        return true;
    }
    // Descriptor, name, memory, code, five record fields, "->" and the result make 11 words; the
    // regvalue expected afterwards is the optional 12th.
    if (w.size() != 11 && w.size() != 12) {
        why = "a step has 11 or 12 words, not " + std::to_string(w.size());
        return false;
    }
    if (w[0] == "socket")
        s.fd = descriptor::socket;
    else if (w[0] == "closed")
        s.fd = descriptor::closed;
    else if (w[0] == "not-socket")
        s.fd = descriptor::not_socket;
    else {
        why = "descriptor \"" + w[0] + "\" is not socket, closed or not-socket";
        return false;
    }
    // Leaves room for the terminating NUL, which the copy below does not write but the zeroed
    // array supplies.
    if (w[1].size() > IFNAMSIZ - 1) {
        why = "name \"" + w[1] + "\" is longer than 15 bytes";
        return false;
    }
    // "-" stands for the empty name, since words are split at spaces and an empty one could not be
    // written.
    if (w[1] != "-")
        memcpy(s.name, w[1].data(), w[1].size());
    static const struct {
        const char *word;
        placement p;
    } placements[] = {{"rw", placement::rw},
                      {"ro-ifreq", placement::ro_ifreq},
                      {"ro-record", placement::ro_record},
                      {"no-record", placement::no_record},
                      {"no-ifreq", placement::no_ifreq}};
    bool known = false;
    for (const auto &p : placements)
        if (w[2] == p.word) {
            s.memory = p.p;
            known = true;
        }
    if (!known) {
        why = "memory \"" + w[2] + "\" is not rw, ro-ifreq, ro-record, no-record or no-ifreq";
        return false;
    }
    uint32_t n[6];
    static const char *const fields[] = {"code",  "request_cmd", "portmask",
                                         "phyaddr", "regid",     "regvalue"};
    std::string named_why;
    if (!parse_named(w[3], codes, n[0], named_why)) {
        why = "code \"" + w[3] + "\" " + named_why;
        return false;
    }
    if (!parse_named(w[4], commands, n[1], named_why)) {
        why = "request_cmd \"" + w[4] + "\" " + named_why;
        return false;
    }
    // n[i] comes from word 3 + i, so portmask (i = 2) is word 5 and regvalue (i = 5) is word 8,
    // just before the "->" at word 9.
    for (int i = 2; i < 6; ++i)
        if (!parse_u32(w[3 + i], n[i])) {
            why = std::string(fields[i]) + " \"" + w[3 + i] +
                  "\" is not a 32-bit decimal or 0x number";
            return false;
        }
    s.code = n[0];
    s.rec.request_cmd = n[1];
    s.rec.portmask = n[2];
    s.rec.phyaddr = n[3];
    s.rec.regid = n[4];
    s.rec.regvalue = n[5];
    if (w[9] != "->") {
        why = "\"->\" expected before the result, not \"" + w[9] + "\"";
        return false;
    }
    uint32_t r;
    // An errno name becomes its negative value on this host. A plain number must be decimal and
    // fit a non-negative int, so parse_u32's hex form is turned away by the 0x test.
    if (is_errno_name(w[10])) {
        s.result = -parse_errno(w[10].c_str());
    } else if (parse_u32(w[10], r) && r <= INT32_MAX && w[10].rfind("0x", 0) != 0) {
        s.result = r;
    } else {
        why = "result \"" + w[10] + "\" is neither a decimal result nor an errno name";
        return false;
    }
    if (w.size() == 12) {
        // The record's field is 32 bits wide, but the expected value may not exceed 0xffff.
        if (!parse_u32(w[11], s.after) || s.after > 0xffff) {
            why = "regvalue after \"" + w[11] + "\" is not a 16-bit number";
            return false;
        }
        // Set only when the 12th word was read, so an expected value of 0 differs from no
        // expectation.
        s.has_after = true;
    }
    return true;
}

} // namespace

// Splits the text into lines and words and hands each non-blank line to parse_step. It stops at
// the first bad line; the steps before it stay in `steps`, so the vector is complete only when
// this returns true.
bool parse_conformance(const std::string &text, const char *origin,
                       std::vector<conformance_step> &steps, std::string &error)
{
    steps.clear();
    unsigned number = 0;
    for (size_t at = 0; at < text.size();) {
        // Counts blank and comment lines too, so that messages and step.line match the file.
        ++number;
        // A last line without a newline runs to the end of the text; `at` then lands past the end
        // and the loop stops.
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        std::string why;
        // Tested before the comment is cut off, so a tab or CR inside a comment is refused as
        // well.
        if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos ||
            line.find('\t') != std::string::npos)
            why = "a NUL, CR or tab byte";
        // A '#' starts a comment even in the middle of a word. With none, find gives npos and the
        // line is kept whole.
        line = line.substr(0, line.find('#'));
        std::vector<std::string> w;
        for (size_t i = 0; why.empty() && i < line.size();) {
            if (line[i] == ' ') {
                ++i;
                continue;
            }
            const size_t end = line.find(' ', i);
            w.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? line.size() : end;
        }
        // `w` is also empty when a forbidden byte stopped the split, so `why` must be tested too
        // or that line would be skipped as blank.
        if (why.empty() && w.empty())
            continue;
        // Built anew for each line, since parse_step relies on the defaults and nothing may carry
        // over from the line before.
        conformance_step s;
        s.line = number;
        if (why.empty() && parse_step(w, s, why)) {
            steps.push_back(s);
            continue;
        }
        error = std::string(origin) + ":" + std::to_string(number) + ": " + why;
        return false;
    }
    // A table with nothing but blanks and comments is an error, so an empty file cannot pass as a
    // successful run of no steps.
    if (steps.empty()) {
        error = std::string(origin) + ": no steps";
        return false;
    }
    return true;
}

bool read_conformance(const char *path, std::vector<conformance_step> &steps, std::string &error)
{
    FILE *in = fopen(path, "re");
    if (in == nullptr) {
        error = std::string(path) + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
        text.append(buf, n);
    fclose(in);
    // The path serves as the origin, which gives messages their PATH:LINE form.
    return parse_conformance(text, path, steps, error);
}

} // namespace model
