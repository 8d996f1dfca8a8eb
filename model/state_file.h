// The model's state as text, so that it outlives each run as the kernel
// driver's state outlives each run of the tool.
//
// One setting per line, '#' starts a comment:
//     portmask 0x00000007
//     vlan on
//     igmp off
//     mii 1 4 0x01e1
// "mii ADDR REG VALUE" lines list the registers that differ from power-on;
// an absent line keeps the power-on value, so an empty file is a switch just
// powered on.
#pragma once

#include <stdio.h>

#include "switch_model.h"

namespace model {

// Writes the state in the format above.
void write_state(const switch_state &s, FILE *out);

// Reads the format above into s, starting from power-on. Returns false, with
// a message in `why` (at least 128 bytes), on a line it cannot read.
bool read_state(FILE *in, switch_state &s, char *why, size_t why_size);

// The state in `path`; a file that does not exist yet is a switch just
// powered on. False, with a message, on a file that cannot be read.
bool load_state(const char *path, switch_state &s, char *why, size_t why_size);

// Replaces `path` with the state (written beside it, then renamed).
bool save_state(const char *path, const switch_state &s, char *why, size_t why_size);

} // namespace model
