// Temporary stand-in for the in-process driver model; removed once model/
// provides it.
#pragma once

#include <stdint.h>

#include <vector>

namespace inproc {
struct logged_request {
    unsigned long code;
    char name[16];
    uint32_t words[10];
};
void reset();
void fail_socket(bool on);
void fail_next_request(int err);
void answer_with(int result);
const std::vector<logged_request> &log();
} // namespace inproc
