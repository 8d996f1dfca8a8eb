// SPDX-License-Identifier: GPL-2.0-only
// The model's state as text, so that it outlives each run as the kernel
// driver's state outlives each run of the tool.
//
// The switch core's text of the state (switch_core.h, with an example),
// '#' starting a comment: the settings of IP175C_STATE_FIELDS, one a line,
// each at most once and in any order (one not set keeps its power-on
// value); "mii ADDR REG VALUE" lines list the registers that differ from
// power-on. An empty file is a switch just
// powered on. Anything else is refused: a file that sets no setting (one of
// comments only, say), a setting twice, a NUL byte anywhere, a file larger
// than max_state_bytes.
//
// Several processes may serve requests from one state file at once (runs in
// parallel, or one run's children). Every change is made under an exclusive
// flock(2) on FILE.lock beside the file: load, change, write a temporary file
// in the same directory, fsync it, rename it over FILE, fsync the directory.
// A reader needs no lock: the file is only ever replaced whole, by rename.
// The new file keeps the old one's owner and mode. The lock has the state's
// owner, and is readable and writable only by the classes that may write
// the state, so that nobody who cannot change the state can hold it up; a
// lock of another owner is refused. A wait for the lock longer than
// lock_quiet_wait_ms is said on stderr, with the holder, in one line.
//
// Every name is opened relative to its folder's descriptor, and no
// symbolic link among the folders of FILE is followed (model/safe_path.h).
// When FILE itself is a symbolic link of the caller's or root's, the file it
// points to is the one updated; the link stays. Another user's link is not
// followed, and one in a sticky world-writable directory only when it is
// the caller's or the directory owner's. A temporary file
// (FILE.swadm-sim-partial. and 16 hex digits) left by a run killed mid-save
// is removed by the next save, when it is one this model made: a regular
// file of the caller's or the state owner's, empty or starting with the
// first line of every state file written here.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdio.h>

#include "switch_model.h"

namespace model {

constexpr size_t max_state_bytes = 64 * 1024;
constexpr long lock_quiet_wait_ms = 2000;

// How the line about a long wait for the lock starts: "swadm-sim" unless
// set otherwise.
extern const char *waiter_name;

// Writes the state in the format above.
void write_state(const switch_state &s, FILE *out);

// Reads the format above from `len` bytes of `text` into s, starting from
// power-on. Returns false, with a message naming the line in `why` (at
// least 128 bytes), on anything it cannot read.
bool parse_state(const char *text, size_t len, switch_state &s, char *why, size_t why_size);

// As parse_state, from a stream (at most max_state_bytes).
bool read_state(FILE *in, switch_state &s, char *why, size_t why_size);

// Checks that `path` can hold the state before anything is run: it is a
// regular file with one link and of a sane size that parses (an empty file
// too), or it does not exist yet; its directory exists, a file can be made
// there and renamed over it, the directory can be synced, and its lock can
// be taken. False, with a message.
bool check_state_path(const char *path, char *why, size_t why_size);

// The state in `path`; a file that does not exist
// yet is a switch just powered on. False, with a message.
bool load_state(const char *path, switch_state &s, char *why, size_t why_size);

// What became of a change: kept durably; in the file, but its directory
// could not be synced (a crash may bring the old state back); not kept.
// `why` says what failed for the last two.
enum class saved { yes, not_synced, lost };

// Replaces the state in `path` under one hold of the lock, from the check
// that the file there is a state file to the rename.
saved save_state(const char *path, const switch_state &s, char *why, size_t why_size);

// One change under the exclusive lock: loads the state, calls
// change(state, context), and saves the state if it changed. While it waits
// for the lock, the signals in `wake` (blocked by the caller; may be null)
// are let through, so that they end the process before it changes anything.
saved update_state(const char *path, void (*change)(switch_state &, void *), void *context,
                   const sigset_t *wake, char *why, size_t why_size);

} // namespace model
