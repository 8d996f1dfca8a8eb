# SPDX-License-Identifier: GPL-2.0-only
"""The targets that the images are held to, each written once.

A limit names the figure it reads, its bound, and how it reads in words; the
report's target table, its method section and the verdicts are all rendered
from these objects, so a bound changed here changes everywhere at once.

    LIMITS[preset]          the limits of one toolchain's images, in order
    FUZZ                    the limits of the fuzz target's speed
    applies(limit, command, first_command)  whether it judges that command's runs
    judge(limit, row, baseline)  a Verdict for one row against its baseline
    sentence(limits)        the limits as a clause of the method section
"""
from dataclasses import dataclass

KB = 1024


@dataclass(frozen=True)
class Figure:
    """A measured figure: where a row keeps it and how it is named."""
    name: str       # in a label: "syscalls", "instructions", "size"
    words: str      # in a sentence: "system calls", "the stripped size"
    per_image: bool  # one figure per image rather than per run
    unit: str = ""  # of an amount: "" for counts, "B" for bytes
    size_key: str | None = None  # a size: its key in the row's sizes

    def of(self, row):
        return row.size[self.size_key] if self.size_key else getattr(row, self.name)


SYSCALLS = Figure("syscalls", "system calls", per_image=False)
FUZZ_SPEED = Figure("runs_per_second", "its runs per second", per_image=True)
INSTRUCTIONS = Figure("instructions", "instructions", per_image=False)
# A board image's size is its stripped file, which is what the board's
# flash holds. A host test image is judged by what it needs, its loaded
# size: its file is padded so that each segment starts a page, and one
# command row more (128 B) grew the x86_64 musl image's file by 4 KB.
SIZE = Figure("size", "the stripped size", per_image=True, unit="B", size_key="stripped")
LOADED = Figure("loaded", "the loaded size", per_image=True, unit="B", size_key="loaded")


def amount(value, figure):
    """A bound as the report writes it: bytes in KB where they are whole KB."""
    if figure.unit == "B" and value % KB == 0:
        return f"{value // KB} KB"
    return f"{value:,}" + (f" {figure.unit}" if figure.unit else "")


@dataclass(frozen=True)
class SameAsBaseline:
    """The figure equals the baseline's: the tool adds nothing to it."""
    figure: Figure
    needs_baseline = True

    def bound(self, baseline):
        return baseline

    def met(self, value, baseline):
        return value == baseline

    def label(self):
        return f"{self.figure.name} = baseline"

    def clause(self):
        return f"{self.figure.words} equal to the baseline's"


@dataclass(frozen=True)
class NearBaseline:
    """The figure is at most `ratio` times the baseline's, or at most `excess`
    above it, whichever allows more; without a ratio, the excess alone."""
    figure: Figure
    excess: int
    ratio: float | None = None
    needs_baseline = True

    def bound(self, baseline):
        plus = baseline + self.excess
        return plus if self.ratio is None else max(self.ratio * baseline, plus)

    def met(self, value, baseline):
        return value <= self.bound(baseline)

    def label(self):
        if self.ratio is None:
            return f"{self.figure.name} ≤ baseline + {amount(self.excess, self.figure)}"
        return f"{self.figure.name} ≤ {self.ratio:.2f}× or +{amount(self.excess, self.figure)}"

    def clause(self):
        if self.ratio is None:
            return (f"{self.figure.words} at most {amount(self.excess, self.figure)} "
                    "above the baseline's")
        return (f"{self.figure.words} within {self.ratio:.2f}× of the baseline's or at most "
                f"{amount(self.excess, self.figure)} above it")


@dataclass(frozen=True)
class AtMost:
    """The figure is at most a fixed value, whatever the baseline's; with a
    command, on that command's runs alone."""
    figure: Figure
    most: int
    command: str | None = None
    needs_baseline = False

    def bound(self, baseline):
        return self.most

    def met(self, value, baseline):
        return value <= self.most

    def label(self):
        return f"{self.figure.name} ≤ {amount(self.most, self.figure)}"

    def clause(self):
        per = "" if self.figure.per_image else " per run"
        if self.command:
            per += f" of `{self.command}`"
        return f"{self.figure.words} at most {amount(self.most, self.figure)}{per}"


@dataclass(frozen=True)
class AtLeast:
    """The figure is at least a fixed value."""
    figure: Figure
    least: int
    needs_baseline = False

    def bound(self, baseline):
        return self.least

    def met(self, value, baseline):
        return value >= self.least

    def label(self):
        return f"{self.figure.name} ≥ {amount(self.least, self.figure)}"

    def clause(self):
        return f"{self.figure.words} at least {amount(self.least, self.figure)}"


def glibc_class(size):
    """Every image against the baseline of its own libc."""
    return (
        SameAsBaseline(SYSCALLS),
        NearBaseline(INSTRUCTIONS, excess=3000, ratio=1.15),
        NearBaseline(size, excess=8 * KB),
    )


def small_libc(size):
    """A small static libc as a board carries it: the image fits the flash
    budget and a run makes no more calls than it must."""
    return (
        AtMost(size, 32 * KB),
        AtMost(SYSCALLS, 8),
    )


# The board-class image, against a baseline built by the same musl toolchain:
# the instruction count is exact there, so its bound is tight.
BOARD_CLASS = (
    SameAsBaseline(SYSCALLS),
    NearBaseline(INSTRUCTIONS, excess=500, ratio=1.10),
    NearBaseline(SIZE, excess=8 * KB),
) + small_libc(SIZE)

# uClibc-ng, the C library a board vendor's SDK most often ships, against a
# baseline built by the same toolchain: a tighter flash budget than musl's,
# and a read of a register in no more calls than musl makes.
UCLIBC_CLASS = (
    AtMost(SIZE, 24 * KB),
    NearBaseline(SIZE, excess=4 * KB),
    SameAsBaseline(SYSCALLS),
    AtMost(SYSCALLS, 7, command="miir 1 2"),
    NearBaseline(INSTRUCTIONS, excess=500, ratio=1.10),
)

# The host test images (host, musl) by their loaded size, the board images
# by their stripped one.
LIMITS = {
    "host": glibc_class(LOADED),
    "mips": glibc_class(SIZE),
    "musl": glibc_class(LOADED) + small_libc(LOADED),
    "mips-musl": BOARD_CLASS,
    "mipsel": glibc_class(SIZE),
    "mipsel-musl": BOARD_CLASS,
    "mips-uclibc": UCLIBC_CLASS,
}

# The libFuzzer target (preset fuzz) against the in-process model: tens of
# thousands of runs a second on a loaded machine. A bound ten times lower
# leaves room for the load, and fails a decoder that sends inputs to a slow
# fault (a hundred times slower).
FUZZ = (AtLeast(FUZZ_SPEED, 4000),)


@dataclass(frozen=True)
class Verdict:
    limit: object
    value: int
    baseline: int | None
    met: bool
    over: float     # how far above the bound the figure is (when missed)

    def words(self):
        if self.met:
            return "met"
        return f"missed by {amount(round(self.over), self.limit.figure)}"


def applies(limit, command, first_command):
    """Whether limit judges a run of command: a limit on the image itself
    only the first command's, one on a single command only that one's."""
    if limit.figure.per_image and command != first_command:
        return False
    return getattr(limit, "command", None) in (None, command)


def judge(limit, row, baseline):
    """Judges row against limit; baseline is the baseline's row of the same
    toolchain and command (None where the limit needs none)."""
    value = limit.figure.of(row)
    base = limit.figure.of(baseline) if limit.needs_baseline else None
    met = limit.met(value, base)
    over = 0 if met else abs(value - limit.bound(base))
    return Verdict(limit, value, base, met, over)


def sentence(limits):
    return "; ".join(l.clause() for l in limits)
