#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds one shape of the emulated board's kernel: Debian's linux-source-6.1
# for a Malta, tinyconfig plus board.config plus the shape's fragment
# (SHAPE.config beside this script) and byte order, with the IP175C driver
# model built in.
#
#   build.sh OUT SHAPE [TARBALL]
#
# A shape is board/shapes/SHAPE.shape, which names its cross compiler and
# byte order.
#
# Leaves OUT/SHAPE/vmlinux and OUT/SHAPE/gen_init_cpio (the kernel's
# initramfs list tool), and OUT/linux, the unpacked source the shapes share;
# then writes OUT/SHAPE/built.stamp, which names the inputs it was built
# from. A run whose inputs match the stamp does nothing; otherwise everything
# is reused: the tarball is unpacked again only when it changed (the
# source's .unpacked names the tarball it came from), a configuration is
# rewritten only when it changes, and make rebuilds only what changed.
#
# Kbuild refuses a source or object directory whose path has a space or a
# colon. Where OUT's path is not plain, the source and the object trees live
# in a work folder of this user's under /var/tmp (SWADM_KERNEL_WORK names
# another), named after OUT, and OUT/linux links to it.
#
# Runs take turns on OUT/.lock and on the work folder's .lock, so build
# trees that share a kernel, or a work folder, may build at once. OUT and
# the work folder must be this user's and writable by no one else, and a
# lock is a file only its owner can open: no other user can swap a link in
# or hold a build up.
set -euo pipefail
# Our own make, with our own -j, whatever make started us.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: build.sh OUT SHAPE [TARBALL]" >&2
    exit 2
fi
out=$(mkdir -p "$1" && cd "$1" && pwd -P)
shape=$2
tarball=${3:-/usr/src/linux-source-6.1.tar.xz}
here=$(cd "$(dirname "$0")" && pwd)
board=$(dirname "$here")
repo=$(dirname "$board")
jobs=${SWADM_KERNEL_JOBS:-$(nproc 2>/dev/null || echo 2)}

fragment=$here/board.config
shape_fragment=$here/$shape.config
shape_file=$board/shapes/$shape.shape
if [ ! -f "$shape_file" ] || [ ! -f "$shape_fragment" ]; then
    echo "board kernel: unknown shape '$shape' (board/shapes:" \
        "$(for f in "$board"/shapes/*.shape; do basename "$f" .shape; done | xargs))" >&2
    exit 2
fi
fact() { sed -n "s/^$1=//p" "$shape_file"; }
cross=${SWADM_KERNEL_CROSS:-$(fact CROSS)}
case $(fact BYTE_ORDER) in
big) endian=BIG other=LITTLE ;;
little) endian=LITTLE other=BIG ;;
*)
    echo "board kernel: $shape_file: BYTE_ORDER is neither big nor little" >&2
    exit 2
    ;;
esac

die() {
    echo "board kernel: $1" >&2
    exit 1
}

# own_dir DIR: DIR is a folder of this user's that no one else may write.
own_dir() {
    [ ! -L "$1" ] && [ -d "$1" ] || die "$1 is not a folder (a link is not taken)"
    [ "$(stat -c %u "$1")" = "$(id -u)" ] || die "$1 belongs to another user (uid $(stat -c %u "$1"))"
    ! (( 8#$(stat -c %a "$1") & 8#022 )) || die "$1 is writable by other users (chmod go-w)"
}

# lock FD DIR: holds DIR/.lock on FD to the end of the run; two builds in
# one DIR would unpack, configure and link over each other.
lock() {
    own_dir "$2"
    [ ! -L "$2/.lock" ] || die "$2/.lock is a link, not a lock of this build's"
    (umask 077 && : >>"$2/.lock") || die "cannot create $2/.lock"
    [ -f "$2/.lock" ] && [ -O "$2/.lock" ] || die "$2/.lock is not a file of this user's"
    chmod 600 "$2/.lock"
    eval "exec $1<\"\$2/.lock\""
    if ! flock -n "$1"; then
        echo "board kernel: waiting for another build in $2"
        flock "$1"
    fi
}

lock 9 "$out"

dest=$out/$shape
mkdir -p "$dest"
stamp=$dest/built.stamp
driver_files=("$board/driver/ip175c_model.c" "$board/driver/Kconfig" "$board/driver/Makefile"
              "$repo/include/ip175c_ioctl.h" "$repo/model/switch_core.h")

if [ ! -f "$tarball" ] && [ ! -f "$out/linux/.unpacked" ]; then
    # The tool builds without the board; the board's tests then say that it
    # cannot boot (and fail in CI).
    echo "board kernel: not built: no kernel source at $tarball (Debian package linux-source-6.1)" >&2
    rm -f "$stamp"
    exit 0
fi

# The tarball as it is now (path, size, modification time); without it, the
# one the source was unpacked from.
tarball_id=$(stat -L -c 'tarball %n %s %Y' "$tarball" 2>/dev/null || cat "$out/linux/.unpacked")

# Everything the kernel is made from. A stamp that names the same inputs
# (and its vmlinux still there) leaves nothing to do.
inputs=$({
    echo "shape $shape cross $cross"
    "${cross}gcc" --version | head -n 1
    echo "$tarball_id"
    sha256sum "$0" "$fragment" "$shape_fragment" "$shape_file" "${driver_files[@]}" | cut -d' ' -f1
} | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs" ] &&
    [ -f "$dest/vmlinux" ] && [ -x "$dest/gen_init_cpio" ]; then
    echo "board kernel $shape: up to date"
    exit 0
fi
rm -f "$stamp"

# Where kbuild works: OUT, unless its path is one kbuild refuses.
case "$out" in
*[!A-Za-z0-9._/+=@,~-]*)
    work=${SWADM_KERNEL_WORK:-}
    if [ -z "$work" ]; then
        # A folder of this user's in a directory every user can write.
        mine=/var/tmp/swadm-board-kernel-$(id -u)
        mkdir -m 700 "$mine" 2>/dev/null || true
        own_dir "$mine"
        work=$mine/$(printf '%s' "$out" | sha256sum | cut -c1-16)
    fi
    [ -e "$work" ] || [ -L "$work" ] || mkdir -p -m 755 "$work" || die "cannot create $work"
    own_dir "$work"
    work=$(cd "$work" && pwd -P)
    lock 8 "$work"
    [ ! -e "$out/linux" ] || [ -L "$out/linux" ] || die "$out/linux is not a link of this build's"
    ln -sfn "$work/linux" "$out/linux"
    ;;
*) work=$out ;;
esac
src=$work/linux
kbuild=$work/$shape/kbuild
conf=$work/$shape/config
kmake=(make -s -C "$src" O="$kbuild" ARCH=mips CROSS_COMPILE="$cross" KBUILD_BUILD_TIMESTAMP="1970-01-01 00:00 UTC" KBUILD_BUILD_USER=board KBUILD_BUILD_HOST=board)

# The source is the tarball's while .unpacked names the tarball as it is
# now; a tarball that changed is unpacked afresh.
if [ ! -f "$src/.unpacked" ] || [ "$(cat "$src/.unpacked")" != "$tarball_id" ]; then
    echo "board kernel: unpacking $tarball"
    rm -rf "$src"
    mkdir -p "$src"
    tar -xJf "$tarball" -C "$src" --strip-components=1
    echo "$tarball_id" >"$src/.unpacked"
fi

# Copies only what differs, so that make sees unchanged files as unchanged.
install_if_changed() {
    cmp -s "$1" "$2" || cp "$1" "$2"
}

# The driver model, the header it shares with swadm and the switch core it
# shares with the host models, hooked into drivers/net.
drv=$src/drivers/net/ip175c-model
mkdir -p "$drv"
for f in "${driver_files[@]}"; do
    install_if_changed "$f" "$drv/$(basename "$f")"
done
grep -q 'ip175c-model/Kconfig' "$src/drivers/net/Kconfig" ||
    echo 'source "drivers/net/ip175c-model/Kconfig"' >>"$src/drivers/net/Kconfig"
grep -q 'ip175c-model/' "$src/drivers/net/Makefile" ||
    echo 'obj-y += ip175c-model/' >>"$src/drivers/net/Makefile"

# The configuration, made aside and installed only when it differs. The
# fragments are merged from copies in the work tree: merge_config.sh splits
# its file names at spaces. The shape's byte order joins its fragment.
mkdir -p "$conf"
cp "$fragment" "$conf/board.fragment"
{
    cat "$shape_fragment"
    echo "CONFIG_CPU_${endian}_ENDIAN=y"
    echo "# CONFIG_CPU_${other}_ENDIAN is not set"
} >"$conf/shape.fragment"
make -s -C "$src" O="$conf" ARCH=mips CROSS_COMPILE="$cross" tinyconfig >/dev/null
(cd "$conf" && KCONFIG_CONFIG=.config "$src/scripts/kconfig/merge_config.sh" -m -O "$conf" \
    .config board.fragment shape.fragment >/dev/null)
make -s -C "$src" O="$conf" ARCH=mips CROSS_COMPILE="$cross" olddefconfig >/dev/null

# merge_config.sh drops what it cannot set without a word.
"$here/check_config.sh" "$fragment" "$conf/.config"
"$here/check_config.sh" "$conf/shape.fragment" "$conf/.config"

mkdir -p "$kbuild"
if ! cmp -s "$conf/.config" "$kbuild/.config"; then
    cp "$conf/.config" "$kbuild/.config"
fi

echo "board kernel $shape: make -j$jobs vmlinux"
"${kmake[@]}" -j"$jobs" olddefconfig >/dev/null
"${kmake[@]}" -j"$jobs" vmlinux

install_if_changed "$kbuild/vmlinux" "$dest/vmlinux"
install_if_changed "$kbuild/usr/gen_init_cpio" "$dest/gen_init_cpio"
chmod +x "$dest/gen_init_cpio"
echo "$inputs" >"$stamp"
