// SPDX-License-Identifier: GPL-2.0-only
// The board's protocol, said once: the words of the plan that /init runs
// and of the reports it writes on the console. /init (board_init.cpp)
// expands these lists; board/protocol.py reads this file, and the host's
// plan writer and console reader (board/qemu.py, board/console.py) use its
// words by name, so a word that changes here changes on both sides, and a
// name that goes fails the side that still uses it.
//
// Every report is one console line,
//     SWB_MARK <seq> <kind> <payload> <check>
// among the kernel's own lines: seq counts the reports from 0, so that a
// lost line shows; the payload is one token (hex for bytes, SWB_EMPTY for
// none); check is the FNV-1a hash of "<seq> <kind> <payload>" as
// SWB_CHECK_DIGITS hex digits, so that a line broken by a kernel message
// shows too.
//
// Each list is X(name, word...): the name both sides use, then the word on
// the console or in the plan.
#pragma once

#define SWB_MARK "SWB1"
#define SWB_EMPTY "-"
#define SWB_FNV_BASIS 2166136261u
#define SWB_FNV_PRIME 16777619u
#define SWB_CHECK_DIGITS 8

// The steps of a plan, one a line, by their first word.
#define SWB_STEPS(X)             \
    X(run, "run")                \
    X(ctl, "ctl")                \
    X(state, "state")            \
    X(log, "log")                \
    X(raw, "raw")                \
    X(stall_log, "stall-log")    \
    X(exists, "exists")

// Where a run step puts the program's stdout and stderr.
#define SWB_STREAMS(X)           \
    X(separate, "separate")      \
    X(one_file, "one-file")      \
    X(terminal, "terminal")      \
    X(no_reader, "no-reader")

// The kinds of report.
#define SWB_REPORTS(X)           \
    X(boot, "boot")              \
    X(step, "step")              \
    X(done, "done")              \
    X(error, "error")            \
    X(out, "stdout")             \
    X(err, "stderr")             \
    X(one_file, "one-file")      \
    X(terminal, "terminal")      \
    X(status, "status")          \
    X(ctl, "ctl")                \
    X(state, "state")            \
    X(log, "log")                \
    X(logged, "logged")          \
    X(raw, "raw")                \
    X(stall_log, "stall-log")    \
    X(exists, "exists")

// How a run ended, a status report's payload: exit and signal are
// followed by their number.
#define SWB_STATUSES(X)          \
    X(exit, "exit:")             \
    X(signal, "signal:")         \
    X(timeout, "timeout")        \
    X(unknown, "unknown")

// A raw step's options, KEY=VALUE words before its code.
#define SWB_RAW_OPTIONS(X)       \
    X(name, "name")              \
    X(fd, "fd")                  \
    X(memory, "memory")

// A raw step's descriptor (fd=): an AF_INET datagram socket, a closed
// descriptor, /dev/null.
#define SWB_RAW_FDS(X)           \
    X(socket, "socket")          \
    X(closed, "closed")          \
    X(not_socket, "not-socket")

// Where a raw step's ifreq and record live (memory=): the word, then the
// ifreq's page and the record's: "rw", "ro" (read-only) or "none" (no
// access).
#define SWB_RAW_MEMORY(X)                   \
    X(rw, "rw", "rw", "rw")                 \
    X(ro_ifreq, "ro-ifreq", "ro", "rw")     \
    X(ro_record, "ro-record", "rw", "ro")   \
    X(no_record, "no-record", "rw", "none") \
    X(no_ifreq, "no-ifreq", "none", "rw")
