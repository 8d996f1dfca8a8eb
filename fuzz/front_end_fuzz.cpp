// SPDX-License-Identifier: GPL-2.0-only
// libFuzzer target: arbitrary command lines through the front end, against
// the in-process driver model.
//
// Input layout:
//   byte 0  bits 0-2  argc, 0 to 7
//           bits 3-5  the fault: 0 none, else fault N-1 of fuzzed_faults
//                     (no-socket, fail ERRNO, answer N; a number past the
//                     last is none)
//   byte 1  the fault's operand minus one (the errno or the result)
//   rest    the words, each ended by a NUL byte; missing words are empty
//
// Every word and the argv array itself are heap blocks of exactly their size,
// so a read past a word's NUL or past argv[argc] is an ASan finding.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault.h"
#include "front_end.h"
#include "fuzzed_faults.h"
#include "inproc.h"
#include "ip175c_ioctl.h"
#include "test_expected.h" // the tests' command table, texts and request rules, generated

namespace {

[[noreturn]] void finding(const char *what, std::string_view detail = {})
{
    fprintf(stderr, "swadm_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(detail.size()),
            detail.data());
    abort();
}

// %d as the tool prints an int32: optional minus, no leading zeros, in range.
bool take_decimal(std::string_view &s, int64_t &value)
{
    size_t i = 0;
    bool negative = i < s.size() && s[i] == '-';
    if (negative)
        ++i;
    const size_t first = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < 11)
        v = v * 10 + (s[i++] - '0');
    const size_t digits = i - first;
    if (digits == 0 || (digits > 1 && s[first] == '0') || (negative && v == 0))
        return false;
    value = negative ? -v : v;
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    s.remove_prefix(i);
    return true;
}

// %x and %lx of a 32-bit value: lower-case digits, no leading zeros.
bool take_hex(std::string_view &s, int64_t &value)
{
    size_t i = 0;
    int64_t v = 0;
    for (; i < s.size() && i < 9; ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9')
            v = v * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + (c - 'a' + 10);
        else
            break;
    }
    if (i == 0 || i > 8 || (i > 1 && s[0] == '0'))
        return false;
    value = v;
    s.remove_prefix(i);
    return true;
}

// Matches a line against one of the tool's formats and returns the values
// its conversions showed.
std::optional<std::vector<int64_t>> match_format(std::string_view line, std::string_view format)
{
    std::vector<int64_t> values;
    size_t f = 0;
    while (f < format.size()) {
        if (format.substr(f, 2) == "%d" || format.substr(f, 2) == "%x" ||
            format.substr(f, 3) == "%lx") {
            const bool decimal = format[f + 1] == 'd';
            f += format[f + 1] == 'l' ? 3 : 2;
            int64_t v;
            if (!(decimal ? take_decimal(line, v) : take_hex(line, v)))
                return std::nullopt;
            values.push_back(v);
        } else {
            if (line.empty() || line[0] != format[f])
                return std::nullopt;
            line.remove_prefix(1);
            ++f;
        }
    }
    if (!line.empty())
        return std::nullopt;
    return values;
}

// The stream, split at newlines; every write the tool makes ends one.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos)
            finding("unterminated line", text);
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

struct captured {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = nullptr;

    captured() : f(open_memstream(&buf, &len))
    {
        if (f == nullptr)
            abort();
    }
    std::string_view close()
    {
        fclose(f);
        f = nullptr;
        return {buf, len};
    }
    ~captured()
    {
        if (f != nullptr)
            fclose(f);
        free(buf);
    }
};

// The word for argc, or empty; a heap block of exactly strlen + 1 bytes.
std::vector<char *> build_argv(const uint8_t *data, size_t size, int argc, char **&argv)
{
    std::vector<char *> blocks;
    argv = static_cast<char **>(malloc(sizeof(char *) * (static_cast<size_t>(argc) + 1)));
    size_t at = 0;
    for (int i = 0; i < argc; ++i) {
        size_t end = at;
        while (end < size && data[end] != 0)
            ++end;
        const size_t n = end - at;
        char *word = static_cast<char *>(malloc(n + 1));
        if (n != 0)
            memcpy(word, data + at, n);
        word[n] = '\0';
        argv[i] = word;
        blocks.push_back(word);
        at = end < size ? end + 1 : end;
    }
    argv[argc] = nullptr;
    return blocks;
}

// The command table's row for a request_cmd, or null.
const expected::command *row_of(uint32_t request_cmd)
{
    for (const expected::command &c : expected::commands)
        if (c.request_cmd == request_cmd)
            return &c;
    return nullptr;
}

void check_request(const inproc::logged_request &r)
{
    if (std::string_view(r.name, strnlen(r.name, sizeof(r.name))) != expected::interface_name)
        finding("request names another interface");
    bool known_code = false;
    for (unsigned long code : expected::sent_codes)
        known_code = known_code || r.code == code;
    if (!known_code)
        finding("request code outside the codes the tool sends");
    const expected::command *c = row_of(r.words[0]);
    if (c == nullptr)
        finding("request_cmd outside the commands the tool sends");
    if (r.code != c->code)
        finding("request_cmd sent with the wrong request code");
    for (size_t i : expected::unused_words)
        if (r.words[i] != 0)
            finding("a field that no command sets is set");
    // The record is cleared before the fields the command reads are set.
    for (size_t i = 1; i < sizeof(r.words) / sizeof(r.words[0]); ++i) {
        bool read = false;
        for (size_t k = 0; k < c->read_count; ++k)
            read = read || c->reads[k] == i;
        if (!read && r.words[i] != 0)
            finding("a field that the command does not read is set");
    }
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the first n bytes of word are want's, ignoring the case of ASCII
// letters; a word shorter than n never is.
bool same_letters(const char *word, std::string_view want, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (word[i] == '\0' || ascii_lower(word[i]) != ascii_lower(want[i]))
            return false;
    return true;
}

// Whether the command line selects the row: its word (whole, or its first
// four letters) and its operand word, ignoring the case of ASCII letters.
bool selects(const expected::command &c, int argc, char *const argv[])
{
    if (argc < 2)
        return false;
    const bool word = c.first_four ? same_letters(argv[1], c.word, c.word.size())
                                   : strlen(argv[1]) == c.word.size() &&
                                         same_letters(argv[1], c.word, c.word.size());
    return word && (c.operand.empty() || (argc > 2 && strlen(argv[2]) == c.operand.size() &&
                                          same_letters(argv[2], c.operand, c.operand.size())));
}

// Whether a line is the row's echo, showing the record's fields: %d of a
// field as an int32, %x and %lx as 32 bits. Only the fields the row reads
// are compared: a line after the request also shows what the driver wrote
// back, which the log of the request as sent does not hold.
bool is_echo(std::string_view line, const expected::command &c, const inproc::logged_request &r)
{
    if (c.echo.empty())
        return false;
    auto v = match_format(line, c.echo);
    if (!v)
        return false;
    if (v->size() != c.echo_count)
        finding("echo format and its fields disagree", c.echo);
    size_t at = 0;
    for (size_t i = 0; i < c.echo_count; ++i) {
        at = c.echo.find('%', at) + 1;
        const size_t field = c.echo_fields[i];
        bool read = false;
        for (size_t k = 0; k < c.read_count; ++k)
            read = read || c.reads[k] == field;
        const uint32_t word = r.words[field];
        // %d shows the field as an int32, %x and %lx as 32 bits (each
        // branch widened on its own: a common type would be unsigned).
        const int64_t want = c.echo[at] == 'd' ? int64_t{static_cast<int32_t>(word)} : int64_t{word};
        if (read && (*v)[i] != want)
            finding("echoed line differs from the record", line);
    }
    return true;
}

// Each line on its own stream and in the tool's fixed texts, paired with
// the command that was sent as the command table pairs them; the values it
// shows are those the request carried.
void check_output(std::string_view out, std::string_view err, const inproc::logged_request *r)
{
    int failure_lines = 0;
    for (bool on_stdout : {false, true}) {
        for (std::string_view line : lines_of(on_stdout ? out : err)) {
            if (r == nullptr)
                finding("a line without a request", line);
            const expected::command &c = *row_of(r->words[0]);
            if (line == c.failure && c.failure_on_stdout == on_stdout) {
                ++failure_lines;
                continue;
            }
            if (on_stdout && is_echo(line, c, *r))
                continue;
            finding(on_stdout ? "unexpected line on stdout" : "unexpected line on stderr", line);
        }
    }
    if (failure_lines > 1)
        finding("more than one failure line");
}

// The faults an input may name (fuzzed_faults.h).
constexpr std::string_view fuzzed_faults[] = {SWADM_FUZZED_FAULTS};

constexpr bool all_fuzzable()
{
    for (std::string_view word : fuzzed_faults) {
        const model::fault_word *w = model::find_fault_word(word.data(), word.size());
        if (w == nullptr || w->slow)
            return false;
    }
    return true;
}

static_assert(all_fuzzable(), "every fault the fuzzer names is in the fault table and not slow");
static_assert(std::size(fuzzed_faults) < 8, "byte 0 has three bits for the fault");

// The fault that the input's first two bytes name.
model::fault decode_fault(uint8_t flags, uint8_t parameter)
{
    const unsigned n = (flags >> 3) & 7;
    if (n == 0 || n > std::size(fuzzed_faults))
        return {};
    const std::string_view word = fuzzed_faults[n - 1];
    const model::fault_word &w = *model::find_fault_word(word.data(), word.size());
    return {w.what, w.read != nullptr ? parameter + 1 : 0};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int argc = data[0] & 7;
    const model::fault fault = decode_fault(data[0], data[1]);
    const bool socket_fails = fault.what == model::fault::kind::no_socket;

    inproc::reset();
    inproc::set_fault(fault);

    char **argv;
    std::vector<char *> words = build_argv(data + 2, size - 2, argc, argv);
    // One channel for every run, as a process's static one, left dirty by the
    // run before and filled with a pattern: a member that the run reads
    // before setting shows in the request that goes out.
    static switch_channel channel;
    memset(&channel, 0xa5, sizeof channel);
    captured out, err;
    const exit_status status = run_swadm(channel, argc, argv, out.f, err.f);
    const std::string_view out_text = out.close();
    const std::string_view err_text = err.close();

    const std::vector<inproc::logged_request> &log = inproc::log();
    if (log.size() > 1)
        finding("more than one request");
    const inproc::logged_request *request = log.empty() ? nullptr : &log[0];
    if (request != nullptr) {
        check_request(*request);
        if (!selects(*row_of(request->words[0]), argc, argv))
            finding("a request for another command than the line names", argv[1]);
    }

    switch (status) {
    case exit_status::no_channel:
        if (!socket_fails)
            finding("status 2 with a working socket");
        if (request != nullptr || !out_text.empty() ||
            err_text != std::string(expected::fatal) + "\n")
            finding("status 2 without exactly the FATAL line", err_text);
        break;
    case exit_status::bad_argument_count: {
        if (socket_fails)
            finding("status 1 with a failing socket");
        auto v = match_format(out_text.substr(0, out_text.size() - 1), expected::count_format);
        if (request != nullptr || !err_text.empty() || !v || (*v)[0] != argc ||
            !out_text.ends_with('\n'))
            finding("status 1 without exactly the argument-count message", out_text);
        break;
    }
    case exit_status::ok:
        if (socket_fails)
            finding("status 0 with a failing socket");
        if (argc < 3 || argc > 5)
            finding("status 0 with a wrong argument count");
        check_output(out_text, err_text, request);
        break;
    default:
        finding("exit status outside 0, 1 and 2");
    }

    for (char *w : words)
        free(w);
    free(argv);
    return 0;
}
