// SPDX-License-Identifier: GPL-2.0-only
// One injected fault of the modelled driver, by the phrase that names it
// everywhere (swadm-sim's options, the shim's SWADM_MODEL_FAULT, the fuzz
// decoder, the test tables):
//     no-socket      socket() fails (the tool prints its FATAL line)
//     fail ERRNO     the next private request to eth0 fails with ERRNO
//                    (a name such as EIO, or a positive number)
//     answer N       a successful request returns N (N >= 0)
#pragma once

#include <stddef.h>

namespace model {

struct fault {
    enum class kind { none, no_socket, fail, answer };
    kind what = kind::none;
    int value = 0; // the errno of fail, the result of answer

    bool operator==(const fault &) const = default;
};

// The fault that `phrase` names. False, with a message in `why`, for
// anything else: an unknown word, a missing or extra operand, an errno
// that is not one, a negative or oversized result.
bool parse_fault(const char *phrase, fault &out, char *why, size_t why_size);

// The fault `fail ERRNO` from its operand alone ("EIO", "5"), for --fail.
bool parse_fail(const char *errno_text, fault &out, char *why, size_t why_size);

// The fault `answer N` from its operand alone, for --answer.
bool parse_answer(const char *number_text, fault &out, char *why, size_t why_size);

} // namespace model
