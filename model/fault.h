// SPDX-License-Identifier: GPL-2.0-only
// One injected fault of the modelled driver, by the phrase that names it
// everywhere (swadm-sim's options, the shim's SWADM_MODEL_FAULT, the fuzz
// decoder, the test tables). fault_words is the vocabulary, one row per
// fault of the switch core's IP175C_FAULTS (switch_core.h), and swadm-sim's
// option for it is "--" and its word.
#pragma once

#include <stddef.h>

#include <string_view>

#include "switch_core.h"

namespace model {

struct fault {
    enum class kind {
        none,
#define FAULT_KIND(id, word, operand, reach, speed, help) id,
        IP175C_FAULTS(FAULT_KIND)
#undef FAULT_KIND
    };
    kind what = kind::none;
    int value = 0; // its operand (the errno of fail, the result of answer), or 0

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
    bool slow;           // a run under it takes long: the fuzzers leave it out
};

// An operand kind of IP175C_FAULTS: its name in usage texts and its reader.
#define FAULT_OPERAND_NONE nullptr, nullptr
#define FAULT_OPERAND_ERRNO "ERRNO", read_errno_operand
#define FAULT_OPERAND_RESULT "N", read_result_operand
#define FAULT_SLOW_FAST false
#define FAULT_SLOW_SLOW true

inline constexpr fault_word fault_words[] = {
#define FAULT_WORD(id, word, operand, reach, speed, help) \
    {word, fault::kind::id, FAULT_OPERAND_##operand, help, FAULT_SLOW_##speed},
    IP175C_FAULTS(FAULT_WORD)
#undef FAULT_WORD
};

// The row of a fault word of `len` bytes, or null.
constexpr const fault_word *find_fault_word(const char *word, size_t len)
{
    for (const fault_word &w : fault_words)
        if (std::string_view(w.word) == std::string_view(word, len))
            return &w;
    return nullptr;
}

// The fault of a row with its operand (null for a row that takes none).
// False, with a message in `why`, for an operand that is not one.
bool make_fault(const fault_word &w, const char *operand, fault &out, char *why, size_t why_size);

// The fault that `phrase` names. False, with a message in `why`, for
// anything else: an unknown word, a missing or extra operand, an errno
// that is not one, a negative or oversized result.
bool parse_fault(const char *phrase, fault &out, char *why, size_t why_size);

} // namespace model
