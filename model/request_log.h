// SPDX-License-Identifier: GPL-2.0-only
// One line of the request log: a JSON object per private request, as the
// end-to-end runner reads it:
//     {"code": SIOCSVLANPORT, "name": "eth0", "words": [Switch_Reset, 0, ..., 0]}
// with the code and the words as numbers.
// "words" is null when the record could not be read.
//
// The log is a regular file opened for appending, following no link (its
// folders' nor its own name's, model/safe_path.h), and made with mode
// 0666 & ~umask when missing; anything else (a FIFO, a device) is refused,
// as a FIFO would stop the run until someone reads it. Each line is one
// write(2); a line cut short (a full disk) is cut off again, so that the log
// never holds half a line and the next one starts on a line of its own.
#pragma once

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace model {

std::string log_line(unsigned long code, const char (&name)[IFNAMSIZ], const uint32_t *words);

// Checks that `path` can be the log before anything runs, creating nothing:
// no link on the way, and a regular file there or none. False, with a
// line naming the path.
bool check_log_path(const char *path, char *why, size_t why_size);

// Opens the log for appending: its descriptor, or -1 with a line in `why`.
int open_log(const char *path, char *why, size_t why_size);

// Appends one line; false, with why, when it could not be written whole
// (the part written is cut off again).
bool append_log_line(int fd, const std::string &line, char *why, size_t why_size);

} // namespace model
