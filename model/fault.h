// SPDX-License-Identifier: GPL-2.0-only
// The injected faults of the modelled driver, by the phrase that names each
// everywhere (swadm-sim's options, the shim's SWADM_MODEL_FAULT, the fuzz
// decoder, the test tables). fault_words is the vocabulary, one row per
// fault of the switch core's IP175C_FAULTS (switch_core.h), with the forms
// each takes; swadm-sim's option for it is "--" and its word.
//
// A phrase is the word, then its operand if it takes one; a fault that
// hits the next request or every one may end its operand in "@K" (the
// K-th private request of the run only, counting from 1) or "@all" (every
// one): "fail EIO@3", "answer 7@2".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include "switch_core.h"

namespace model {

struct fault {
    enum class kind {
        none,
#define FAULT_KIND(id, word, operand, when, reach, speed, help) id,
        IP175C_FAULTS(FAULT_KIND)
#undef FAULT_KIND
    };
    kind what = kind::none;
    int value = 0; // its operand (the errno of fail, the result of answer), or 0
    // The requests it hits: 0 as its row's bare form says (the next one, or
    // every one), every_request, or the K-th of the run.
    uint32_t at = 0;

    bool operator==(const fault &) const = default;
};

constexpr uint32_t every_request = UINT32_MAX;

// Which requests a fault of a row hits in its bare form (IP175C_FAULTS'
// `when`): the whole run, and no @ form; the next that reaches the driver;
// every one.
enum class fault_when { run, next, every };

// A number in decimal digits only (no sign, no space, no base prefix) of at
// most `max`: true, with n.
bool read_decimal(const char *text, unsigned long long max, unsigned long long &n);

// Reads an operand into value; false, with why, when it is not one.
using read_operand = bool (*)(const char *text, int &value, char *why, size_t why_size);

bool read_errno_operand(const char *text, int &value, char *why, size_t why_size);
bool read_result_operand(const char *text, int &value, char *why, size_t why_size);

struct fault_word {
    const char *word;
    fault::kind what;
    const char *operand; // its name in usage texts, or null: it takes none
    read_operand read;   // null when it takes none
    fault_when when;
    const char *help;    // what it does, for swadm-sim's usage
    bool slow;           // a run under it takes long: the fuzzers leave it out
};

// An operand kind of IP175C_FAULTS: its name in usage texts and its reader.
#define FAULT_OPERAND_NONE nullptr, nullptr
#define FAULT_OPERAND_ERRNO "ERRNO", read_errno_operand
#define FAULT_OPERAND_RESULT "N", read_result_operand
#define FAULT_WHEN_RUN fault_when::run
#define FAULT_WHEN_NEXT fault_when::next
#define FAULT_WHEN_EVERY fault_when::every
#define FAULT_SLOW_FAST false
#define FAULT_SLOW_SLOW true

inline constexpr fault_word fault_words[] = {
#define FAULT_WORD(id, word, operand, when, reach, speed, help) \
    {word, fault::kind::id, FAULT_OPERAND_##operand, FAULT_WHEN_##when, help, FAULT_SLOW_##speed},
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

// The fault of a row with its operand (null for a row that takes none),
// which may end in an @ form. False, with a message in `why`, for an
// operand that is not one.
bool make_fault(const fault_word &w, const char *operand, fault &out, char *why, size_t why_size);

// The fault that `phrase` names. False, with a message in `why`, for
// anything else: an unknown word, a missing or extra operand, an errno
// that is not one, a negative or oversized result, a request that is not
// one.
bool parse_fault(const char *phrase, fault &out, char *why, size_t why_size);

// The faults of one run, in the order given. A request that reaches the
// driver fails with the errno of the first of these that hits it: a fail
// for its number, the earliest bare fail not used yet (which it uses up),
// a fail for every request; when it succeeds, it returns the N of an answer
// for its number, else of one for every request, else 0.
class fault_set {
public:
    fault_set() = default;
    explicit fault_set(const fault &f); // f alone (none: no fault)

    // Adds f; false, with why, when it cannot go with those before: no-socket
    // with any other (no request is made), two of a kind for the same
    // requests.
    bool add(const fault &f, char *why, size_t why_size);

    bool has(fault::kind k) const;
    bool empty() const { return faults_.empty(); }

    // What the driver holds of the faults for request n of the run, one
    // that reaches the driver; a bare fail it picks is used up.
    ip175c_faults for_request(uint32_t n);

private:
    std::vector<fault> faults_;
    std::vector<bool> used_;
};

} // namespace model
