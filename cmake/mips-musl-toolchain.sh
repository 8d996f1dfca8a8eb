#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the board-class toolchain: musl 1.2.3 from Debian's musl source
# package, for big-endian 32-bit MIPS with Debian's mips-linux-gnu-gcc,
# static only, laid out as a board vendor ships a toolchain:
#
#   DIR/sysroot/usr/include   musl's headers and the kernel's UAPI headers
#   DIR/sysroot/usr/lib       libc.a and the start files
#   DIR/bin/mips-linux-musl-  gcc, g++, cc, c++, cpp and the binutils
#
# The preset mips-musl takes it through cmake/mips-linux-gnu.cmake with
# SWADM_CROSS_PREFIX=DIR/bin/mips-linux-musl- and SWADM_SYSROOT=DIR/sysroot.
# It is built once: a second run finds the stamp and does nothing.
set -eu

usage() {
    cat <<'EOF'
usage: cmake/mips-musl-toolchain.sh [--jobs N] [DIR]

Builds musl 1.2.3 (Debian's musl source package, fetched with apt-get source)
for big-endian MIPS32 with mips-linux-gnu-gcc, static only, into DIR
(default: build/toolchains/mips-musl). Does nothing when DIR holds a finished
build. apt-get source needs a deb-src entry: scripts/install-packages adds it.
EOF
}

die() { echo "mips-musl-toolchain: $1" >&2; exit "${2:-1}"; }

root=$(cd "$(dirname "$0")/.." && pwd)
dir=
jobs=4
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) usage; exit 0 ;;
    --jobs)
        [ $# -ge 2 ] || die "--jobs needs a number" 2
        case $2 in ''|*[!0-9]*) die "--jobs needs a number, not '$2'" 2 ;; esac
        jobs=$2; shift 2 ;;
    -*) die "unknown option '$1' (see --help)" 2 ;;
    *)
        [ -z "$dir" ] || die "one directory only (see --help)" 2
        dir=$1; shift ;;
    esac
done
[ -n "$dir" ] || dir=$root/build/toolchains/mips-musl
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

version=1.2.3
cross=mips-linux-gnu-
stamp=$dir/built.stamp
want="musl $version for ${cross%-} in $dir"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
fi

for tool in gcc g++ ar ranlib strip; do
    command -v "$cross$tool" >/dev/null ||
        die "$cross$tool not found (Debian package g++-mips-linux-gnu)"
done
command -v dpkg-source >/dev/null || die "dpkg-source not found (Debian package dpkg-dev)"
[ -d /usr/mips-linux-gnu/include/linux ] ||
    die "no kernel headers in /usr/mips-linux-gnu/include (Debian package linux-libc-dev-mips-cross)"
real_gcc=$(command -v "${cross}gcc")

echo "== building the mips-musl toolchain (musl $version) in $dir" >&2
rm -rf "$dir/src" "$dir/sysroot" "$dir/bin" "$stamp"
mkdir -p "$dir/src"

# The source comes from Debian's archive only, with Debian's patches applied
# by dpkg-source.
apt_opts=()
[ "$(id -u)" -ne 0 ] || apt_opts=(-o APT::Sandbox::User=root)
if ! (cd "$dir/src" && apt-get source -q "${apt_opts[@]}" musl >log 2>&1); then
    cat "$dir/src/log" >&2
    die "apt-get source musl failed: is there a deb-src entry? (run scripts/install-packages as root)"
fi
src=$dir/src/musl-$version
[ -x "$src/configure" ] || die "apt-get source gave no musl-$version (see $dir/src)"

echo "== compiling musl $version with ${cross}gcc ($jobs jobs)" >&2
(
    cd "$src"
    ./configure --target=mips-linux-gnu --prefix=/usr --syslibdir=/lib \
        --disable-shared --disable-wrapper CROSS_COMPILE="$cross" CC="${cross}gcc"
    make -j "$jobs"
    # make cannot name a file whose path has a space: DESTDIR is relative.
    make install DESTDIR=../../sysroot
) >"$dir/src/build.log" 2>&1 || { tail -n 30 "$dir/src/build.log" >&2; die "building musl failed (log: $dir/src/build.log)"; }

# musl carries no kernel headers; a vendor sysroot has them beside the libc's.
for sub in linux asm asm-generic mtd; do
    [ -d "/usr/mips-linux-gnu/include/$sub" ] &&
        cp -r "/usr/mips-linux-gnu/include/$sub" "$dir/sysroot/usr/include/"
done

# GCC's own headers (stddef.h, ...) and libgcc stay; the C library, its
# headers and start files are musl's, in the order GCC's driver links its
# own. Every link is static.
# The wrappers below name these paths in shell words, quoted: a checkout's
# path may hold spaces and quotes.
sysroot=$dir/sysroot
mkdir -p "$dir/bin"
q() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
gcc_file() { q "$("$real_gcc" -print-file-name="$1")"; }
libgcc=$("$real_gcc" -print-libgcc-file-name)
includes="-nostdinc -isystem $(q "$sysroot/usr/include") -isystem $(gcc_file include)"
startfiles="$(q "$sysroot/usr/lib/crt1.o") $(q "$sysroot/usr/lib/crti.o") $(gcc_file crtbeginT.o)"
libraries="$(q "-L$sysroot/usr/lib") $(q "-L${libgcc%/*}") -Wl,-nostdlib -Wl,--start-group $(q "$libgcc") $(gcc_file libgcc_eh.a) -lc -Wl,--end-group"
endfiles="$(gcc_file crtend.o) $(q "$sysroot/usr/lib/crtn.o")"

triple=mips-linux-musl
# The C++ driver is GCC's C driver: it compiles C++ by the file's suffix and
# links no C++ runtime, which this toolchain does not have. A run that only
# compiles, preprocesses or asks the driver a question links nothing, so it
# gets the headers alone; on a link, "-x none" keeps a language the caller
# named from applying to the libraries and end files.
for name in gcc cc g++ c++; do
    cat >"$dir/bin/$triple-$name" <<EOF
#!/bin/sh
# $triple-$name: ${real_gcc##*/} against the static musl sysroot $sysroot
for arg; do
    case \$arg in
    -c | -S | -E | -M | -MM | -print-* | -dump* | --version)
        exec $(q "$real_gcc") $includes -static "\$@" ;;
    esac
done
exec $(q "$real_gcc") $includes -static -nostdlib $startfiles "\$@" -x none $libraries $endfiles
EOF
    chmod 755 "$dir/bin/$triple-$name"
done
cat >"$dir/bin/$triple-cpp" <<EOF
#!/bin/sh
# $triple-cpp: ${real_gcc%gcc}cpp with the musl sysroot's headers
exec $(q "${real_gcc%gcc}cpp") $includes "\$@"
EOF
chmod 755 "$dir/bin/$triple-cpp"
for tool in addr2line ar as c++filt ld nm objcopy objdump ranlib readelf size strings strip; do
    ln -sf "$(command -v "$cross$tool")" "$dir/bin/$triple-$tool"
done

# A finished toolchain links a static big-endian MIPS program without a
# program interpreter.
probe=$dir/src/probe
printf '#include <stdio.h>\n#include <linux/sockios.h>\nint main(void){printf("%%d\\n", SIOCDEVPRIVATE);return 0;}\n' >"$probe.c"
"$dir/bin/$triple-gcc" -Os -o "$probe" "$probe.c" || die "the new toolchain cannot link a program"
header=$("$dir/bin/$triple-readelf" -h -l "$probe")
echo "$header" | grep -q 'ELF32' && echo "$header" | grep -q 'big endian' &&
    echo "$header" | grep -q 'MIPS' && ! echo "$header" | grep -q 'INTERP' ||
    die "the probe program is not a static big-endian MIPS32 ELF"

echo "$want" >"$stamp"
echo "== mips-musl toolchain ready: $dir/bin/$triple-" >&2
