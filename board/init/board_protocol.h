// SPDX-License-Identifier: GPL-2.0-only
// The board's protocol, said once: the words of the steps that /init runs
// and of the reports it writes on the console. /init (board_init.cpp)
// expands these lists; board/protocol.py reads this file, and the host's
// side, which writes the steps and reads the console (board/qemu.py,
// board/console.py), uses its words by name, so a word that changes here changes on both sides, and a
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
// the console or in the steps.
#pragma once

#define SWB_MARK "SWB1"
#define SWB_EMPTY "-"
#define SWB_FNV_BASIS 2166136261u
#define SWB_FNV_PRIME 16777619u
#define SWB_CHECK_DIGITS 8
#define SWB_MODULE "/ip175c_model.ko"
#define SWB_STEPS_FILE "/steps"

// On the board, /init first loads the driver model (SWB_MODULE), a module
// built for the board's kernel, with the words of /init's command
// line (the kernel's command line after "--") as the module's parameters,
// and reports module <result>: 0, or the load's -errno (the driver's own
// error where its init failed). Then it runs the steps of SWB_STEPS_FILE,
// which the host wrote into the initramfs.
//
// The steps, one a line, by their first word ('#' comments and blank lines
// ignored). Every step first reports step <line number>; the end of the
// steps reports done.
//     run <timeout_ms> <streams> <nofile> <uid> <arg>...
//         runs a program, killed after timeout_ms (1 to 600000), however it
//         spends them; <streams> is one of SWB_STREAMS; <nofile> is a limit
//         on open files for the program, 0 for none; <uid> 0 runs it as
//         root, another number as that user and group without supplementary
//         groups; each <arg> is "x" and the hex of its bytes, argv[0] first
//         (the program's path). The program starts with the default signal
//         dispositions.
//         reports: stdout/stderr/merged/terminal <hex> chunks, then status
//         (SWB_STATUSES); an error if its setup failed
//     ctl <word>...       writes the words to the driver model's control
//                         device; reports ctl <result>
//     state [<piece> [<word>...]]
//                         reports state <hex of the model's state text>; with
//                         a piece size, reads it in pieces of that size, and
//                         after the first writes the words (if any) to the
//                         control device
//     log                 reports log <hex> per logged request, then
//                         logged <count>
//     raw [<key>=<value>...] <code> <w0> ... <w9>
//                         one device-private ioctl with that record; keys
//                         SWB_RAW_OPTIONS: name=<interface> (eth0; empty
//                         allowed), fd= (SWB_RAW_FDS), memory= (SWB_RAW_MEMORY);
//                         reports raw <result>,<errno>,<hex of the record after>
//                         (no hex for a record without access)
//     stall-log           reads the log into a page that faults until served,
//                         and meanwhile issues a register read from another
//                         process; reports stall-log answered (the request was
//                         answered while the read waited) or held
//     exists <path>       reports exists yes or no
#define SWB_STEPS(X)             \
    X(run, "run")                \
    X(ctl, "ctl")                \
    X(state, "state")            \
    X(log, "log")                \
    X(raw, "raw")                \
    X(stall_log, "stall-log")    \
    X(exists, "exists")

// Where a run step puts the program's stdout and stderr: on pipes of
// their own; both on one pipe; both on one pseudo-terminal that is the
// program's controlling terminal, output post-processing off; stdout a pipe
// whose reader has gone, stderr on a pipe.
#define SWB_STREAMS(X)           \
    X(separate, "separate")      \
    X(merged, "merged")          \
    X(terminal, "terminal")      \
    X(no_reader, "no-reader")

// The kinds of report.
#define SWB_REPORTS(X)           \
    X(boot, "boot")              \
    X(module, "module")          \
    X(step, "step")              \
    X(done, "done")              \
    X(error, "error")            \
    X(out, "stdout")             \
    X(err, "stderr")             \
    X(merged, "merged")          \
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
