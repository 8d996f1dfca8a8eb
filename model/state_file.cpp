#include "state_file.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace model {

namespace {

bool parse_u32(const char *text, uint32_t &value)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || n > UINT32_MAX || text[0] == '-')
        return false;
    value = static_cast<uint32_t>(n);
    return true;
}

bool parse_switch(const char *text, bool &value)
{
    if (strcmp(text, "on") == 0)
        value = true;
    else if (strcmp(text, "off") == 0)
        value = false;
    else
        return false;
    return true;
}

// One line, comments and the newline already cut off, split in words.
bool apply_line(char *line, switch_state &s)
{
    char *words[5];
    int n = 0;
    for (char *w = strtok(line, " \t\r"); w != nullptr; w = strtok(nullptr, " \t\r")) {
        if (n == 5)
            return false;
        words[n++] = w;
    }
    if (n == 0)
        return true;
    if (strcmp(words[0], "portmask") == 0 && n == 2)
        return parse_u32(words[1], s.portmask);
    if (strcmp(words[0], "vlan") == 0 && n == 2)
        return parse_switch(words[1], s.vlan_enabled);
    if (strcmp(words[0], "igmp") == 0 && n == 2)
        return parse_switch(words[1], s.igmp_snooping);
    if (strcmp(words[0], "mii") == 0 && n == 4) {
        uint32_t addr, reg, value;
        if (!parse_u32(words[1], addr) || !parse_u32(words[2], reg) ||
            !parse_u32(words[3], value))
            return false;
        if (addr >= mii_addresses || reg >= mii_registers || value > 0xffff ||
            !has_device(addr))
            return false;
        s.mii[addr][reg] = static_cast<uint16_t>(value);
        return true;
    }
    return false;
}

} // namespace

void write_state(const switch_state &s, FILE *out)
{
    const switch_state fresh = power_on_state();
    fprintf(out, "portmask 0x%08" PRIx32 "\n", s.portmask);
    fprintf(out, "vlan %s\n", s.vlan_enabled ? "on" : "off");
    fprintf(out, "igmp %s\n", s.igmp_snooping ? "on" : "off");
    for (unsigned addr = 0; addr < mii_addresses; ++addr)
        for (unsigned reg = 0; reg < mii_registers; ++reg)
            if (has_device(addr) && s.mii[addr][reg] != fresh.mii[addr][reg])
                fprintf(out, "mii %u %u 0x%04x\n", addr, reg, s.mii[addr][reg]);
}

bool read_state(FILE *in, switch_state &s, char *why, size_t why_size)
{
    s = power_on_state();
    char line[256];
    for (unsigned number = 1; fgets(line, sizeof(line), in) != nullptr; ++number) {
        const size_t len = strlen(line);
        if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
            snprintf(why, why_size, "line %u is too long", number);
            return false;
        }
        line[strcspn(line, "#\n")] = '\0';
        if (!apply_line(line, s)) {
            snprintf(why, why_size, "line %u is not a state line", number);
            return false;
        }
    }
    if (ferror(in)) {
        snprintf(why, why_size, "read error: %s", strerror(errno));
        return false;
    }
    return true;
}

bool load_state(const char *path, switch_state &s, char *why, size_t why_size)
{
    FILE *in = fopen(path, "r");
    if (in == nullptr) {
        if (errno == ENOENT) {
            s = power_on_state();
            return true;
        }
        snprintf(why, why_size, "%s: %s", path, strerror(errno));
        return false;
    }
    char inner[192];
    const bool ok = read_state(in, s, inner, sizeof(inner));
    fclose(in);
    if (!ok)
        snprintf(why, why_size, "%s: %s", path, inner);
    return ok;
}

bool save_state(const char *path, const switch_state &s, char *why, size_t why_size)
{
    char temp[4096];
    if (snprintf(temp, sizeof(temp), "%s.%ld.new", path, static_cast<long>(getpid())) >=
        static_cast<int>(sizeof(temp))) {
        snprintf(why, why_size, "state file name too long");
        return false;
    }
    FILE *out = fopen(temp, "w");
    if (out == nullptr) {
        snprintf(why, why_size, "%s: %s", temp, strerror(errno));
        return false;
    }
    fputs("# swadm-sim: state of the modelled switch behind eth0\n", out);
    write_state(s, out);
    const bool written = fflush(out) == 0 && !ferror(out);
    if (fclose(out) != 0 || !written || rename(temp, path) != 0) {
        snprintf(why, why_size, "%s: %s", path, strerror(errno));
        unlink(temp);
        return false;
    }
    return true;
}

} // namespace model
