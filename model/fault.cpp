// SPDX-License-Identifier: GPL-2.0-only
// The fault phrases, their parser, and the faults of one run.
#include "fault.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "errno_names.h"

namespace model {

namespace {

// Turns a phrase such as "fail EIO@3" into a fault and decides which faults act on each request of
// a run. parse_fault finds the word's row in fault_words and gives the operand to make_fault,
// which splits off the @ suffix and lets the row's reader convert the rest. A fault_set gathers
// the faults: add() refuses clashes, and for_request() picks what applies to a numbered request.
// An `at` of 0 means no suffix was given, so comparisons go through hits(), which fills in the
// word's default.
const fault_word &row_of(fault::kind k)
{
    for (const fault_word &w : fault_words)
        if (w.what == k)
            return w;
    return fault_words[0]; // (every kind has its row: the kinds are the rows)
}

// The requests f hits, its bare form made explicit: 0 for the next one.
uint32_t hits(const fault &f)
{
    if (f.at != 0)
        return f.at;
    return row_of(f.what).when == fault_when::next ? 0 : every_request;
}

// "@K" or "@all" after an operand: true, with `at`.
bool read_when(const char *text, uint32_t &at, char *why, size_t why_size)
{
    if (strcmp(text, "all") == 0) {
        at = every_request;
        return true;
    }
    unsigned long long n;
    // A leading 0 is refused because an `at` of 0 means a bare fault. The limit stays one below
    // every_request, so no number can be mistaken for "all".
    if (text[0] == '0' || !read_decimal(text, every_request - 1, n)) {
        snprintf(why, why_size, "@%s: not a request number from 1, nor all", text);
        return false;
    }
    at = static_cast<uint32_t>(n);
    return true;
}

} // namespace

bool read_decimal(const char *text, unsigned long long max, unsigned long long &n)
{
    n = 0;
    const char *p = text;
    // Stops once n passes max, so the digits left over make the final test fail. Leading zeros are
    // accepted; callers that mind them check first.
    for (; *p >= '0' && *p <= '9' && n <= max; ++p)
        n = n * 10 + static_cast<unsigned>(*p - '0');
    return p != text && *p == '\0' && n <= max;
}

bool read_errno_operand(const char *text, int &value, char *why, size_t why_size)
{
    value = parse_errno(text);
    if (value == 0)
        snprintf(why, why_size,
                 "not an errno (a name such as EIO, or a number a fault may inject): \"%s\"",
                 text);
    return value != 0;
}

bool read_result_operand(const char *text, int &value, char *why, size_t why_size)
{
    unsigned long long n;
    if (!read_decimal(text, 0x7fffffff, n)) {
        snprintf(why, why_size, "not a result from 0 to 2147483647: \"%s\"", text);
        return false;
    }
    value = static_cast<int>(n);
    return true;
}

// Builds the fault for a row already found. The operand may be null only if the row has no reader,
// and `out` is written only on success.
bool make_fault(const fault_word &w, const char *operand, fault &out, char *why, size_t why_size)
{
    int value = 0;
    uint32_t at = 0;
    if (w.read != nullptr) {
        std::string text = operand;
        const size_t sign = text.find('@');
        // For a word that holds for the whole run the '@' is left in the text, so the row's reader
        // gets to judge it.
        if (sign != std::string::npos && w.when != fault_when::run) {
            if (!read_when(text.c_str() + sign + 1, at, why, why_size))
                return false;
            text.resize(sign);
        }
        if (!w.read(text.c_str(), value, why, why_size))
            return false;
    }
    out = fault{w.what, value, at};
    return true;
}

bool parse_fault(const char *phrase, fault &out, char *why, size_t why_size)
{
    const char *space = strchr(phrase, ' ');
    const size_t len = space == nullptr ? strlen(phrase) : static_cast<size_t>(space - phrase);
    const fault_word *w = find_fault_word(phrase, len);
    if (w == nullptr) {
        std::string known;
        for (const fault_word &f : fault_words)
            known += (known.empty() ? "" : ", ") + std::string(f.word) +
                     (f.operand != nullptr ? " " + std::string(f.operand) : "");
        snprintf(why, why_size, "not a fault (%s): \"%s\"", known.c_str(), phrase);
        return false;
    }
    if (w->read == nullptr) {
        if (space == nullptr)
            return make_fault(*w, nullptr, out, why, why_size);
        snprintf(why, why_size, "\"%s\" takes nothing after it: \"%s\"", w->word, phrase);
        return false;
    }
    // Refuses a missing operand, a doubled space and a second operand alike.
    if (space == nullptr || space[1] == '\0' || strchr(space + 1, ' ') != nullptr) {
        snprintf(why, why_size, "\"%s\" takes one operand, after one space: \"%s\"", w->word,
                 phrase);
        return false;
    }
    // The reader's message goes to its own buffer, so the fault's word can be put in front of it.
    char detail[160];
    const bool ok = make_fault(*w, space + 1, out, detail, sizeof(detail));
    if (!ok)
        snprintf(why, why_size, "%s: %s", w->word, detail);
    return ok;
}

fault_set::fault_set(const fault &f)
{
    if (f.what != fault::kind::none) {
        faults_.push_back(f);
        // used_ runs parallel to faults_: each push to one needs a push to the other.
        used_.push_back(false);
    }
}

bool fault_set::add(const fault &f, char *why, size_t why_size)
{
    if (f.what == fault::kind::none)
        return true;
    for (const fault &before : faults_) {
        // True when exactly one of the two is no-socket.
        if ((f.what == fault::kind::no_socket) != (before.what == fault::kind::no_socket)) {
            snprintf(why, why_size, "no request is made under no-socket: no other fault goes with it");
            return false;
        }
        // Bare faults for the next request (hits 0) may repeat, as each is used up by a different
        // request. The others would hit the same requests, and the second could never be picked.
        if (before.what == f.what && hits(before) == hits(f) && hits(f) != 0) {
            snprintf(why, why_size, "%s is given twice for the same requests", row_of(f.what).word);
            return false;
        }
    }
    faults_.push_back(f);
    used_.push_back(false);
    return true;
}

bool fault_set::has(fault::kind k) const
{
    for (const fault &f : faults_)
        if (f.what == k)
            return true;
    return false;
}

// Uses up bare fail faults as it goes, so call it once per request, in order, with n from 1. With
// "fail EIO@1" and a bare "fail EPERM" that waits for the next request, request 1 gets EIO,
// request 2 EPERM and request 3 no failure.
ip175c_faults fault_set::for_request(uint32_t n)
{
    // The first fault of kind k that hits request n, by the order above:
    // its number, then a bare one not used yet, then every request.
    auto pick = [&](fault::kind k) -> int {
        for (uint32_t want : {n, 0u, every_request})
            for (size_t i = 0; i < faults_.size(); ++i)
                if (faults_[i].what == k && hits(faults_[i]) == want && !(want == 0 && used_[i]))
                    return static_cast<int>(i);
        return -1;
    };
    ip175c_faults out{};
    const int fail = pick(fault::kind::fail);
    if (fail >= 0) {
        out.fail_next = faults_[static_cast<size_t>(fail)].value;
        // Only a fault for the next request is spent; numbered ones and those for every request
        // stay as they are.
        if (hits(faults_[static_cast<size_t>(fail)]) == 0)
            used_[static_cast<size_t>(fail)] = true;
    }
    const int answer = pick(fault::kind::answer);
    if (answer >= 0)
        out.answer = faults_[static_cast<size_t>(answer)].value;
    return out;
}

} // namespace model
