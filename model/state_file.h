// SPDX-License-Identifier: GPL-2.0-only
// The model's state as text, so that it outlives each run as the kernel
// driver's state outlives each run of the tool.
//
// The switch core's text of the state (switch_core.h, with an example),
// '#' starting a comment: the settings of IP175C_STATE_FIELDS, one a line,
// each at most once and in any order (one not set keeps its power-on
// value); "mii ADDR REG VALUE" lines list the registers that differ from
// power-on. An empty file is a switch just powered on. Anything else is
// refused, with the line, the setting, the value and what it may be: a
// file that sets no setting (one of comments only, say), a setting twice, a
// NUL byte anywhere, a file larger than max_state_bytes.
//
// The state file's path is walked once, by the path rule (safe_path.h),
// and its folder held for the run: every later step works relative to it.
// Several processes may serve requests from one state file at once (runs in
// parallel, or one run's children). Every change is made under an exclusive
// flock(2) on FILE.lock beside the file: load, change, write a temporary file
// (FILE.swadm-sim-partial. and 16 hex digits) in the same folder, fsync it,
// rename it over FILE, fsync the folder. A reader needs no lock: the file is
// only ever replaced whole, by rename. The new file keeps the old one's
// owner and mode. The lock has the state's owner, and is readable and
// writable only by the classes that may write the state, so that nobody
// who cannot change the state can hold it up. It is made on the first
// change, whole under a temporary name and linked into place, and stays.
//
// Every file is checked on its descriptor once opened: a regular file with
// one link (a lock, a state), of the expected owner (the lock the state's;
// in a folder others may write, the state too must be root's or the
// caller's). A temporary file left by a run killed mid-save is removed by
// the next save, when it is one this model made: a regular file of the
// caller's or the state owner's, empty or starting with the first line of
// every state file written here; one killed while it linked the lock into
// place leaves the lock's second name, which the next run that opens the
// lock removes.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdio.h>

#include "safe_path.h"
#include "switch_model.h"

namespace model {

constexpr size_t max_state_bytes = 64 * 1024;

// Writes the state in the format above.
void write_state(const switch_state &s, FILE *out);

// Reads the format above from `len` bytes of `text` into s, starting from
// power-on. Returns false, with a message naming the line in `why` (at
// least 256 bytes), on anything it cannot read.
bool parse_state(const char *text, size_t len, switch_state &s, char *why, size_t why_size);

// As parse_state, from a stream (at most max_state_bytes).
bool read_state(FILE *in, switch_state &s, char *why, size_t why_size);

// Checks, before anything runs, that the place (open_place) can hold the
// state: a state file there, of a sane size, that parses (an empty one
// too), or none yet; its folder takes a file that a change renames over it
// with the state's owner and mode, and can be synced; a lock there already
// is one. Makes nothing (a file it tries is removed at once). False, with a
// message.
bool check_state(const place &p, char *why, size_t why_size);

// The state at the place; a file that does not exist yet is a switch just
// powered on. False, with a message.
bool load_state(const place &p, switch_state &s, char *why, size_t why_size);

// What became of a change: kept durably; in the file, but its folder
// could not be synced (a crash may bring the old state back); not kept.
// `why` says what failed for the last two.
enum class saved { yes, not_synced, lost };

// Replaces the state at the place under one hold of the lock, from the
// check that the file there is a state file to the rename.
saved save_state(const place &p, const switch_state &s, char *why, size_t why_size);

// One change under the exclusive lock: loads the state, calls
// change(state, context), and saves the state if it changed. While it waits
// for the lock, the signals in `wake` (blocked by the caller; may be null)
// are let through, so that they end the process before it changes anything.
saved update_state(const place &p, void (*change)(switch_state &, void *), void *context,
                   const sigset_t *wake, char *why, size_t why_size);

} // namespace model
