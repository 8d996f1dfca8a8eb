#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds a board-class toolchain for 32-bit MIPS around Debian's cross GCC:
# a small static C library (musl from Debian's musl source package, or
# uClibc-ng from Debian's uclibc-source package), laid out as a board vendor
# ships a toolchain:
#
#   DIR/sysroot/usr/include   the C library's headers and the kernel's UAPI headers
#   DIR/sysroot/usr/lib       libc.a, libm.a, ... and the start files
#   DIR/bin/TRIPLE-           gcc, g++, cc, c++, cpp and the binutils
#
# TRIPLE is mips-linux-musl or mips-linux-uclibc (mipsel-... with --arch
# mipsel). The presets take it through cmake/mips-linux-gnu.cmake with
# SWADM_CROSS_PREFIX=DIR/bin/TRIPLE- and SWADM_SYSROOT=DIR/sysroot.
#
# Safety: DIR's path and the temporary work tree's go through the path rule
# of scripts/lib/paths.sh (every folder from / down root's or the caller's,
# writable by no one else), so no other user can swap DIR or a folder above
# it. DIR is checked before the source is fetched, and again when it is
# made right before it is touched, its missing folders one at a time: one
# that another user made meanwhile is refused. DIR is the builder's only
# when it holds the marker file .swadm-toolchain (a missing or empty DIR
# gets one); any other non-empty DIR, or one that cannot be listed, is
# refused. Inside it only src/, sysroot/, bin/ and built.stamp are ever
# replaced, and only while the marker is there; no name the builder makes
# in DIR may be a link. Runs on one DIR take turns on DIR/.lock, which only
# DIR's owner can open. built.stamp is written last, so a run cut short
# leaves no stamp and the next run builds afresh. A failure before DIR is
# touched changes nothing. The work tree is a temporary directory (neither
# library's build takes a path with spaces), removed at the end.
set -eu

usage() {
    cat <<'EOF'
usage: cmake/mips-toolchain.sh [--arch mips|mipsel] [--jobs N] LIBC [DIR]

Builds a static LIBC toolchain (LIBC: musl or uclibc-ng) for 32-bit MIPS,
big-endian (--arch mips, the default) or little-endian (--arch mipsel), with
Debian's ARCH-linux-gnu-gcc, into DIR (default:
build/toolchains/ARCH-musl or build/toolchains/ARCH-uclibc). musl 1.2.3 comes
from Debian's musl source package, uClibc-ng 1.0.35 from the uclibc-source
package, both fetched by scripts/apt-private. Does nothing when DIR holds a
finished build; refuses a non-empty DIR that it did not create.
EOF
}

die() { echo "cmake/mips-toolchain.sh: $1" >&2; exit "${2:-1}"; }

root=$(cd "$(dirname "$0")/.." && pwd)
arch=mips
jobs=4
libc=
dir=
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) usage; exit 0 ;;
    --arch)
        [ $# -ge 2 ] || die "--arch needs mips or mipsel" 2
        case $2 in mips|mipsel) arch=$2 ;; *) die "--arch needs mips or mipsel, not '$2'" 2 ;; esac
        shift 2 ;;
    --jobs)
        [ $# -ge 2 ] || die "--jobs needs a number" 2
        case $2 in ''|*[!0-9]*|0) die "--jobs needs a positive number, not '$2'" 2 ;; esac
        jobs=$2; shift 2 ;;
    -*) die "unknown option '$1' (see --help)" 2 ;;
    *)
        if [ -z "$libc" ]; then libc=$1
        elif [ -z "$dir" ]; then dir=$1
        else die "one LIBC and one directory only (see --help)" 2
        fi
        shift ;;
    esac
done
case $libc in
musl) version=1.2.3 short=musl ;;
uclibc-ng) version=1.0.35 short=uclibc ;;
'') die "needs LIBC: musl or uclibc-ng (see --help)" 2 ;;
*) die "unknown LIBC '$libc': musl or uclibc-ng" 2 ;;
esac
[ -n "$dir" ] || dir=$root/build/toolchains/$arch-$short
cross=$arch-linux-gnu-
triple=$arch-linux-$short
headers=/usr/$arch-linux-gnu/include
marker=.swadm-toolchain

SAFE_PROG=cmake/mips-toolchain.sh
. "$root/scripts/lib/paths.sh"

# claim: DIR holds the builder's marker, or is empty and gets it now (made
# with O_EXCL, so of two runs on an empty DIR one writes it, the other finds
# it), its path checked again and its missing folders made. Done right
# before anything in DIR changes, and again under the lock.
claim() {
    claim_dir "$dir" "$marker" \
        "made by cmake/mips-toolchain.sh; it replaces src/, sysroot/, bin/ and built.stamp here" || exit 1
}

# DIR as its real absolute path, checked and not made yet.
claim_dir --check "$dir" "$marker" || exit 1
dir=$SAFE_DIR
stamp=$dir/built.stamp
# A changed builder (other options, say) makes a new toolchain.
builder=$(sha256sum <"${BASH_SOURCE[0]}")
want="$libc $version for $arch with ${cross}gcc in $dir by builder ${builder%% *}"
finished() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; }
finished && exit 0

for tool in gcc ar ranlib strip readelf; do
    command -v "$cross$tool" >/dev/null ||
        die "$cross$tool not found (Debian package g++-$arch-linux-gnu)"
done
[ -d "$headers/linux" ] ||
    die "no kernel headers in $headers (Debian package linux-libc-dev-$arch-cross)"
for tool in make flock python3 apt-get; do
    command -v "$tool" >/dev/null || die "$tool not found"
done
[ $libc = uclibc-ng ] || command -v dpkg-source >/dev/null ||
    die "dpkg-source not found (Debian package dpkg-dev)"
real_gcc=$(command -v "${cross}gcc")

work=$(mktemp -d "${TMPDIR:-/tmp}/mips-toolchain.XXXXXX") ||
    die "cannot make a temporary folder in ${TMPDIR:-/tmp}"
# The library's source and what it installs pass through here: a folder
# above it that another user may write is refused like one above DIR.
safe_dir "$work" || { rmdir -- "$work" 2>/dev/null || :; exit 1; }
work=$SAFE_DIR
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
case $work in *[[:space:]]*) die "the temporary directory '$work' has a space in its path: set TMPDIR" ;; esac

# The source, from Debian's archive only, through the private apt
# configuration under the checkout's build tree.
mkdir "$work/fetch"
if [ $libc = musl ]; then
    fetch=(source musl) origin="Debian's musl source package"
else
    fetch=(download uclibc-source) origin="Debian's uclibc-source package"
fi
if ! (cd "$work/fetch" && "$root/scripts/apt-private" "$root/build/apt" "${fetch[@]}") >"$work/fetch.log" 2>&1; then
    why=$(grep -E '^(E: |scripts/apt-private: )' "$work/fetch.log" | head -n 1)
    die "could not fetch $libc from Debian's archive (apt-get ${fetch[*]}): ${why:-$(tail -n 1 "$work/fetch.log")}"
fi
if [ $libc = musl ]; then
    src=$work/fetch/musl-$version
    [ -x "$src/configure" ] || die "apt-get source gave no musl-$version"
    dsc=$(ls "$work/fetch"/musl_*.dsc 2>/dev/null | head -n 1)
    [ -n "$dsc" ] || die "apt-get source gave no musl .dsc"
    debian_version=${dsc##*/musl_}
    debian_version=${debian_version%.dsc}
else
    deb=$(ls "$work/fetch"/uclibc-source_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] && dpkg-deb -x "$deb" "$work/deb" && [ -f "$work/deb/usr/src/uClibc-ng-$version.tar.xz" ] ||
        die "the uclibc-source package holds no uClibc-ng-$version.tar.xz"
    tar -xJf "$work/deb/usr/src/uClibc-ng-$version.tar.xz" -C "$work" ||
        die "cannot unpack uClibc-ng-$version.tar.xz from $deb"
    src=$work/uClibc-ng-$version
    debian_version=$(dpkg-deb -f "$deb" Version)
fi

# DIR is touched from here on, one run at a time. The lock is a file only
# DIR's owner can open, so no other user can hold a run up; it is checked
# on its descriptor once open (bash's test reads /dev/fd/9 as descriptor 9).
claim
[ ! -L "$dir/.lock" ] || die "'$dir/.lock' is a link, not this builder's lock"
mask=$(umask)
umask 077
exec 9>>"$dir/.lock"
umask "$mask"
[ -f /dev/fd/9 ] && [ -O /dev/fd/9 ] && [ "$(stat -L -c %h /dev/fd/9)" = 1 ] ||
    die "'$dir/.lock' is not a file of this user's with one link"
chmod 600 "$dir/.lock"  # a lock of an older builder was 0644
flock 9
claim
finished && exit 0
echo "== building the $triple toolchain ($libc $version) in $dir" >&2
for made in src sysroot bin built.stamp built.stamp.new; do
    [ ! -L "$dir/$made" ] || die "'$dir/$made' is a link, not what this builder made"
done
rm -rf "$dir/src" "$dir/sysroot" "$dir/bin" "$stamp"
mkdir "$dir/src" "$dir/sysroot" "$dir/sysroot/usr" "$dir/sysroot/usr/include" "$dir/bin"
sysroot=$dir/sysroot
log=$dir/src/build.log

# The kernel's UAPI headers, which neither library carries; uClibc-ng builds
# against them too.
for sub in linux asm asm-generic mtd; do
    [ -d "$headers/$sub" ] && cp -r "$headers/$sub" "$sysroot/usr/include/"
done

build_musl() {
    cd "$src"
    ./configure --target="${cross%-}" --prefix=/usr --syslibdir=/lib \
        --disable-shared --disable-wrapper CROSS_COMPILE="$cross" CC="${cross}gcc"
    make -j "$jobs"
    make install DESTDIR="$work/dest"
}

# uClibc-ng's options for a small board: no locale, no wide characters and
# no threads, which swadm does not use and which cost a board flash. What an
# external toolchain is expected to offer stays: IPv6, C99 math (libm.a),
# stack-smashing protection. A static link pulls in IPv6 and libm only where
# a program calls them; the stack guard is set up at every program's start,
# and SSP_QUICK_CANARY makes that one gettimeofday call instead of opening
# and reading /dev/urandom (three calls, and a file every run must find).
# HAVE_SHARED stays on: without it 1.0.35 leaves _dl_pagesize undefined in
# libc.a. The wrappers link statically anyway.
uclibc_options() {
    local endian=BIG
    [ "$arch" = mips ] || endian=LITTLE
    cat <<EOF
TARGET_mips=y
CONFIG_MIPS_O32_ABI=y
ARCH_WANTS_${endian}_ENDIAN=y
KERNEL_HEADERS="$work/kernel-headers"
CROSS_COMPILER_PREFIX="$cross"
RUNTIME_PREFIX="/"
DEVEL_PREFIX="/usr/"
HAVE_SHARED=y
HAS_NO_THREADS=y
# UCLIBC_HAS_LOCALE is not set
# UCLIBC_HAS_XLOCALE is not set
# UCLIBC_HAS_WCHAR is not set
UCLIBC_HAS_IPV6=y
UCLIBC_HAS_FLOATS=y
DO_C99_MATH=y
UCLIBC_HAS_SSP=y
SSP_QUICK_CANARY=y
EOF
}

build_uclibc() {
    local line key
    mkdir "$work/kernel-headers"
    cp -r "$sysroot/usr/include/." "$work/kernel-headers/"
    cd "$src"
    make ARCH=mips defconfig
    while IFS= read -r line; do
        key=${line#\# }
        key=${key%%[= ]*}
        sed -i -e "/^$key=/d" -e "/^# $key is not set\$/d" .config
        echo "$line" >>.config
    done < <(uclibc_options)
    make ARCH=mips olddefconfig
    while IFS= read -r line; do
        case $line in
        '# '*) key=${line#\# }; key=${key%% *}; ! grep -q "^$key=" .config ;;
        *) grep -qxF "$line" .config ;;
        esac || { echo "uClibc-ng did not take the option: $line"; return 1; }
    done < <(uclibc_options)
    make -j "$jobs" ARCH=mips
    make ARCH=mips PREFIX="$work/dest" install
}

echo "== compiling $libc $version with ${cross}gcc ($jobs jobs)" >&2
# The build runs in a subshell of its own, where a failing step stops it.
set +e
(set -e; "build_${libc%-ng}") >"$log" 2>&1
status=$?
set -e
[ $status -eq 0 ] || { tail -n 30 "$log" >&2; die "building $libc failed (log: $log)"; }
[ $libc = musl ] || cp "$src/.config" "$dir/src/uclibc-ng.config"
echo "$libc $debian_version ($origin)" >"$dir/src/source"
cp -r "$work/dest/usr/." "$sysroot/usr/"

# q WORD: WORD quoted for a POSIX shell.
q() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
# sed_text TEXT: TEXT as the replacement of sed's s|...|...|, where \, |
# and & would otherwise mean something.
sed_text() { printf '%s' "$1" | sed 's/[\\|&]/\\&/g'; }

# GCC's own headers (stddef.h, ...) and libgcc stay; the C library, its
# headers and start files are the sysroot's, in the order GCC's driver links
# its own. Every link is static. --sysroot and -B make the driver's
# questions (-print-sysroot, -print-file-name=libc.a) answer with this
# sysroot, not the Debian one it was configured with.
gcc_file() { "$real_gcc" -print-file-name="$1"; }
libgcc=$("$real_gcc" -print-libgcc-file-name)
lib=$sysroot/usr/lib
base="$(q "$real_gcc") --sysroot=$(q "$sysroot") -B$(q "$lib/") -nostdinc -isystem $(q "$sysroot/usr/include") -isystem $(q "$(gcc_file include)") -static"
startfiles="$(q "$lib/crt1.o") $(q "$lib/crti.o") $(q "$(gcc_file crtbeginT.o)")"
libraries="-L$(q "$lib") -L$(q "${libgcc%/*}") -Wl,-nostdlib -Wl,--start-group $(q "$libgcc") $(q "$(gcc_file libgcc_eh.a)") -lc -Wl,--end-group"
endfiles="$(q "$(gcc_file crtend.o)") $(q "$lib/crtn.o")"
configured="--with-sysroot=$sysroot"

# The C++ driver is GCC's C driver: it compiles C++ by the file's suffix and
# links no C++ runtime, which this toolchain does not have. A run that only
# compiles, preprocesses or asks the driver a question links nothing, so it
# gets the headers alone; on a link, "-x none" keeps a language the caller
# named from applying to the libraries and end files. "-v" alone prints the
# configuration with this sysroot in place of the distribution's.
for name in gcc cc g++ c++; do
    cat >"$dir/bin/$triple-$name" <<EOF
#!/bin/sh
# $triple-$name: ${real_gcc##*/} against the static $libc sysroot
if [ "\$*" = -v ]; then
    $base -v 2>&1 | sed 's|--with-sysroot=[^ ]*|'$(q "$(sed_text "$configured")")'|' >&2
    exit 0
fi
for arg; do
    case \$arg in
    -c | -S | -E | -M | -MM | -print-* | -dump* | --version)
        exec $base "\$@" ;;
    esac
done
exec $base -nostdlib $startfiles "\$@" -x none $libraries $endfiles
EOF
    chmod 755 "$dir/bin/$triple-$name"
done
cat >"$dir/bin/$triple-cpp" <<EOF
#!/bin/sh
# $triple-cpp: ${real_gcc%gcc}cpp with the $libc sysroot's headers
exec $(q "${real_gcc%gcc}cpp") --sysroot=$(q "$sysroot") -nostdinc -isystem $(q "$sysroot/usr/include") -isystem $(q "$(gcc_file include)") "\$@"
EOF
chmod 755 "$dir/bin/$triple-cpp"
for tool in addr2line ar as c++filt ld nm objcopy objdump ranlib readelf size strings strip; do
    ln -sf "$(command -v "$cross$tool")" "$dir/bin/$triple-$tool"
done

# A finished toolchain links a static 32-bit MIPS program of the right byte
# order without a program interpreter, and answers the driver's questions
# with its own sysroot.
probe=$dir/src/probe
printf '#include <stdio.h>\n#include <linux/sockios.h>\nint main(void){printf("%%d\\n", SIOCDEVPRIVATE);return 0;}\n' >"$probe.c"
"$dir/bin/$triple-gcc" -Os -o "$probe" "$probe.c" || die "the new toolchain cannot link a program"
endian="big endian"
[ "$arch" = mips ] || endian="little endian"
header=$("$dir/bin/$triple-readelf" -h -l "$probe")
echo "$header" | grep -q 'ELF32' && echo "$header" | grep -q "$endian" &&
    echo "$header" | grep -q 'MIPS' && ! echo "$header" | grep -q 'INTERP' ||
    die "the probe program is not a static $endian 32-bit MIPS ELF"
[ "$("$dir/bin/$triple-gcc" -print-sysroot)" = "$sysroot" ] &&
    [ "$("$dir/bin/$triple-gcc" -print-file-name=libc.a)" = "$lib/libc.a" ] ||
    die "the new toolchain's driver does not answer with its own sysroot"

echo "$want" >"$stamp.new"
mv "$stamp.new" "$stamp"
echo "== $triple toolchain ready: $dir/bin/$triple-" >&2
