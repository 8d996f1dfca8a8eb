#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Sets up the standard descriptors, then becomes the program.

    exec_with.py [--stdout closed|full] [--stderr closed|full] [--no-argv]
                 -- PROGRAM ARGV0 [ARG]...

Run as the command of the supervisor, so that the descriptors are changed
in the very process that becomes the tool, after the supervisor has made
its own. --no-argv executes PROGRAM with an empty argument vector
(the kernel may give it one empty word instead). Imports nothing of the
package: it runs by its path (lab.model.EXEC_WITH).
"""
import ctypes
import os
import signal
import sys


def main():
    args = sys.argv[1:]
    no_argv = False
    setups = []
    while args and args[0] != "--":
        opt = args.pop(0)
        if opt == "--no-argv":
            no_argv = True
        elif opt in ("--stdout", "--stderr") and args:
            setups.append((1 if opt == "--stdout" else 2, args.pop(0)))
        else:
            sys.exit("exec_with.py: bad option %s" % opt)
    if len(args) < 3:
        sys.exit("exec_with.py: no program and argv[0]")
    program = os.fsencode(args[1])
    words = [os.fsencode(a) for a in args[2:]]
    for fd, how in setups:
        if how == "closed":
            os.close(fd)
        elif how == "full":
            full = os.open("/dev/full", os.O_WRONLY)
            os.dup2(full, fd)
            os.close(full)
        else:
            sys.exit("exec_with.py: bad setup %s" % how)
    # Python ignores SIGPIPE, and an ignored signal stays ignored across
    # exec: give the tool the disposition a shell would.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if not no_argv:
        os.execv(program, words)
    libc = ctypes.CDLL(None, use_errno=True)
    argv = (ctypes.c_char_p * 1)(None)
    envp = (ctypes.c_char_p * 1)(None)
    libc.execve(program, argv, envp)
    os._exit(126)


if __name__ == "__main__":
    main()
