# SPDX-License-Identifier: GPL-2.0-only
"""The one reader of what the lab's C headers declare for the Python side
(the switch core, the board's protocol): X-macro lists and plain #define
constants. Each reader of a header says only what its rows mean.

    x_rows(text, name, path)   the rows of "#define NAME(X) X(a, "b", ...) ...",
                               each a tuple of its arguments as written: an
                               identifier or number, or a string literal
                               with its quotes
    is_string(arg)             whether an argument is a string literal
    unquoted(arg)              a string literal's value
    define(text, name, path)   the value of "#define NAME VALUE", as written
    string(text, name, path)   ... that is a string literal, unquoted
    number(text, name, path)   ... that is a decimal number (u suffix allowed)

Anything these cannot read is an abi.HeaderError naming the header and the
name, never a guess.
"""
import ast
import re

from .abi import HeaderError

_STRING = r'"(?:[^"\\\n]|\\.)*"'
_ARGUMENT = re.compile(r'\s*(%s|[A-Za-z0-9_]+)\s*([,)])' % _STRING)


def _body(text, name, path):
    m = re.search(r"^#define %s\(X\)((?:[^\n]*\\\n)*[^\n]*)" % name, text, flags=re.M)
    if not m:
        raise HeaderError("%s: no %s(X)" % (path, name))
    return m.group(1).replace("\\\n", " ")


def x_rows(text, name, path):
    body, rows, at = _body(text, name, path), [], 0
    while True:
        start = body.find("X(", at)
        if start < 0:
            if body[at:].strip():
                raise HeaderError("%s: %s: %r is no row X(...)" % (path, name, body[at:].strip()))
            return rows
        if body[at:start].strip():
            raise HeaderError("%s: %s: %r is no row X(...)" % (path, name, body[at:start].strip()))
        args, at = [], start + 2
        while True:
            m = _ARGUMENT.match(body, at)
            if not m:
                raise HeaderError("%s: %s: a row cannot be read at %r" % (path, name, body[start:start + 60]))
            args.append(m.group(1))
            at = m.end()
            if m.group(2) == ")":
                break
        rows.append(tuple(args))


def is_string(arg):
    return re.fullmatch(_STRING, arg) is not None


def unquoted(arg):
    return ast.literal_eval(arg)


def define(text, name, path):
    m = re.search(r"^#define %s[ \t]+([^\n]*?)\s*$" % name, text, flags=re.M)
    if not m:
        raise HeaderError("%s: no %s" % (path, name))
    return m.group(1)


def string(text, name, path):
    value = define(text, name, path)
    if not is_string(value):
        raise HeaderError("%s: %s is no plain string literal" % (path, name))
    return unquoted(value)


def number(text, name, path):
    value = define(text, name, path)
    if not re.fullmatch(r"[0-9]+u?", value):
        raise HeaderError("%s: %s is no decimal number" % (path, name))
    return int(value.rstrip("u"))
