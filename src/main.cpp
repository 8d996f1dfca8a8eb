// SPDX-License-Identifier: GPL-2.0-only
// swadm: control the IP175C switch behind eth0 from the command line.
#include <stdio.h>
#include <unistd.h>

#include "front_end.h"

int main(int argc, char *argv[])
{
    // Standard output is line-buffered on a terminal and fully buffered
    // otherwise, so that in a file that both streams go to the stderr lines
    // come first. glibc and uClibc (which also defines __GLIBC__) decide so
    // by themselves; musl writes out the first line before it finds out that
    // the stream is not a terminal, so there the tool decides.
#ifndef __GLIBC__
    setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
#endif
    // The channel lives for the whole run, in static storage rather than in
    // a stack frame: no local array of the tool then needs a stack guard, so
    // a build with stack protection links no guard code from the C library.
    static switch_channel channel;
    return static_cast<int>(run_swadm(channel, argc, argv, stdout, stderr));
}
