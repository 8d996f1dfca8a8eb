// SPDX-License-Identifier: GPL-2.0-only
// One injected fault of the modelled driver, by the phrase that names it
// everywhere (swadm-sim's options, the shim's SWADM_MODEL_FAULT, the fuzz
// decoder, the test tables). fault_words is the vocabulary: one row per
// fault, and swadm-sim's option for it is "--" and its word.
//     no-socket      socket() fails (the tool prints its FATAL line)
//     fail ERRNO     the next private request to eth0 fails with ERRNO
//                    (a name of the switch core's list, or a number a
//                    fault may inject)
//     answer N       a successful request returns N (0 to 2147483647)
#pragma once

#include <stddef.h>

namespace model {

struct fault {
    enum class kind { none, no_socket, fail, answer };
    kind what = kind::none;
    int value = 0; // the errno of fail, the result of answer

    bool operator==(const fault &) const = default;
};

// Reads an operand into value; false, with why, when it is not one.
using read_operand = bool (*)(const char *text, int &value, char *why, size_t why_size);

bool read_errno_operand(const char *text, int &value, char *why, size_t why_size);
bool read_result_operand(const char *text, int &value, char *why, size_t why_size);

struct fault_word {
    const char *word;
    fault::kind what;
    const char *operand; // its name in usage texts, or null: it takes none
    read_operand read;   // null when it takes none
    const char *help;    // what it does, for swadm-sim's usage
};

inline constexpr fault_word fault_words[] = {
    {"no-socket", fault::kind::no_socket, nullptr, nullptr,
     "every socket() of COMMAND fails with EMFILE"},
    {"fail", fault::kind::fail, "ERRNO", read_errno_operand,
     "the next private request fails with ERRNO (EIO, 5, ...)"},
    {"answer", fault::kind::answer, "N", read_result_operand,
     "successful requests return N (default 0)"},
};

// The row of a fault word of `len` bytes, or null.
const fault_word *find_fault_word(const char *word, size_t len);

// The fault of a row with its operand (null for a row that takes none).
// False, with a message in `why`, for an operand that is not one.
bool make_fault(const fault_word &w, const char *operand, fault &out, char *why, size_t why_size);

// The fault that `phrase` names. False, with a message in `why`, for
// anything else: an unknown word, a missing or extra operand, an errno
// that is not one, a negative or oversized result.
bool parse_fault(const char *phrase, fault &out, char *why, size_t why_size);

} // namespace model
