// SPDX-License-Identifier: GPL-2.0-only
// The command-line front end: one command line, at most one driver request.
#pragma once

#include <stdio.h>

enum class exit_status { ok = 0, bad_argument_count = 1, no_channel = 2 };

// Runs one command line, writing its lines to `out` and `err` (stdout and
// stderr in the tool). Every path returns; main turns the result into the
// process status.
exit_status run_swadm(int argc, char *const argv[], FILE *out, FILE *err);
