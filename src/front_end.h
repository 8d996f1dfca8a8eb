// SPDX-License-Identifier: GPL-2.0-only
// The command-line front end: one command line, at most one driver request.
#pragma once

#include <stdio.h>

#include "switch_channel.h"

enum class exit_status { ok = 0, bad_argument_count = 1, no_channel = 2 };

// Runs one command line through `ch`, writing its lines to `out` and `err`
// (stdout and stderr in the tool). Every path returns; main turns the result
// into the process status. The caller owns the channel and may pass the same
// one again: each run sets every member it reads before reading it.
exit_status run_swadm(switch_channel &ch, int argc, char *const argv[], FILE *out, FILE *err);
