# SPDX-License-Identifier: GPL-2.0-only
"""The one way the runners make fresh namespaces for a program: a network
namespace (a private request then finds no real interface), with more
namespaces where asked.

    prefix(extra=())  -> (argv prefix, None), or (None, why not here)

extra are unshare options added to --net (("--pid", "--fork",
"--mount-proc") for a pid namespace; ("--mount", "--propagation",
"private") for a mount namespace). As root the namespaces are plain ones;
otherwise they are made inside a user namespace where the caller is root.
Which of the two works is found once per set of options.
"""
import shutil
import subprocess

_found = {}


def prefix(extra=()):
    extra = tuple(extra)
    if extra not in _found:
        _found[extra] = _probe(extra)
    return _found[extra]


def _probe(extra):
    if not shutil.which("unshare"):
        return None, "unshare not found (Debian: util-linux)"
    said = ""
    for user in ((), ("--user", "--map-root-user")):
        argv = ["unshare", *user, *extra, "--net", "--"]
        try:
            p = subprocess.run(argv + ["true"], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            said = str(e)
            continue
        if p.returncode == 0:
            return argv, None
        said = (p.stderr.strip().splitlines() or [""])[-1]
    return None, ("cannot create a network namespace%s (unshare said: %s): that needs root, "
                  "or user namespaces (unshare --user --map-root-user)"
                  % (" with " + " ".join(extra) if extra else "", said))
