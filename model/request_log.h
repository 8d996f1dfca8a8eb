// SPDX-License-Identifier: GPL-2.0-only
// The request log: one JSON object a line per private request, written once
// the request is answered:
//     {"n": 1, "code": 35313, "name": "eth0", "cmd": "Switch_Reset",
//      "words": [4, 0, 0, 0, 0, 0, 0, 0, 0, 0], "result": 0, "errno": null}
// n       the request's number in the run, from 1 (the requests whose ifreq
//         could be read; the others never reach a name or a record)
// code    the request code, a number
// name    the interface name as the driver sees it (cut at its first ':')
// cmd     the name of the record's first word (request_cmd), or null for a
//         value that names no command (or no record)
// words   the record's ten 32-bit words, numbers; null when the record could
//         not be read
// result  what the ioctl returned to the caller: 0, N under answer, or -1
// errno   the caller's errno after -1: its name (of switch_core.h's list),
//         or its number where the list has no name; null after a success
//
// A log named by a path is walked by the path rule (safe_path.h) and is a
// regular file with one link of root's or the caller's, opened for
// appending, following no link, and made with mode 0666 & ~umask when
// missing; anything else (a FIFO, a device, another user's file) is
// refused. A log given as a descriptor (--log-fd) is anything open for
// writing but a folder, and a regular file only when opened for appending
// (N>>FILE): two runs writing at their own offsets would overwrite each
// other. Each line is one write(2), under an exclusive flock(2) of the log
// itself; a line that a regular file cannot take whole (a full disk, a
// file-size limit) is cut off again under that lock, back to where this
// line began, so the log never holds half a line and never loses another
// run's.
#pragma once

#include <net/if.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "safe_path.h"

namespace model {

std::string log_line(uint32_t n, unsigned long code, const char (&name)[IFNAMSIZ],
                     const uint32_t *words, int64_t result);

// Where the lines go.
struct log_sink {
    int fd = -1;           // the log
    int lock = -1;         // what is locked around each line: fd, or a description of its own
    bool owned = false;    // fd was opened here (not --log-fd's)
    bool cut_back = false; // a regular file opened for appending
    std::string shown;     // for messages

    log_sink() = default;
    log_sink(const log_sink &) = delete;
    log_sink &operator=(const log_sink &) = delete;
    ~log_sink();
};

// A log named by a path, checked before anything runs, making nothing: an
// existing log is opened (into sink), a missing one only checked for being
// one its folder lets this run make. False, with a line naming the path.
bool check_log(const char *path, place &p, log_sink &sink, char *why, size_t why_size);

// Opens the log that check_log checked, making it when missing. False,
// with a line.
bool open_log(const place &p, log_sink &sink, char *why, size_t why_size);

// A descriptor to log to, as --log-fd gives it. False, with a line.
bool use_log_descriptor(int fd, log_sink &sink, char *why, size_t why_size);

// Appends one line; false, with why, when it could not be written whole
// (the part written is cut off again where the log allows). While it waits
// for the log's lock, the signals in `wake` are let through (see
// file_lock.h).
bool append_log_line(const log_sink &sink, const std::string &line, const sigset_t *wake,
                     char *why, size_t why_size);

// Closes what the sink opened: false, with why, when the close reports a
// write that failed (as NFS may).
bool close_log(log_sink &sink, char *why, size_t why_size);

} // namespace model
