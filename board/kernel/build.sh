#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the emulated board's kernel: Debian's linux-source-6.1 for a
# big-endian Malta, tinyconfig plus board.config, with the IP175C driver model
# built in. Everything lives under OUT and is reused: the tarball is unpacked
# once, the configuration is rewritten only when it changes, and make rebuilds
# only what changed.
#
#   build.sh OUT [TARBALL]
#
# Leaves OUT/vmlinux and OUT/gen_init_cpio (the kernel's initramfs list tool),
# then touches OUT/built.stamp.
set -euo pipefail
# Our own make, with our own -j, whatever make started us.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES

out=$(mkdir -p "$1" && cd "$1" && pwd)
tarball=${2:-/usr/src/linux-source-6.1.tar.xz}
here=$(cd "$(dirname "$0")" && pwd)
board=$(dirname "$here")
repo=$(dirname "$board")
jobs=${SWADM_KERNEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
cross=${SWADM_KERNEL_CROSS:-mips-linux-gnu-}

src=$out/linux
kbuild=$out/kbuild
kmake=(make -s -C "$src" O="$kbuild" ARCH=mips CROSS_COMPILE="$cross" KBUILD_BUILD_TIMESTAMP="1970-01-01 00:00 UTC" KBUILD_BUILD_USER=board KBUILD_BUILD_HOST=board)

if [ ! -f "$src/.unpacked" ]; then
    if [ ! -f "$tarball" ]; then
        # The tool builds without the board; the board's tests then say
        # that it cannot boot (and fail in CI).
        echo "board kernel: not built: no kernel source at $tarball (Debian package linux-source-6.1)" >&2
        rm -f "$out/built.stamp"
        exit 0
    fi
    echo "board kernel: unpacking $tarball"
    rm -rf "$src"
    mkdir -p "$src"
    tar -xJf "$tarball" -C "$src" --strip-components=1
    touch "$src/.unpacked"
fi

# Copies only what differs, so that make sees unchanged files as unchanged.
install_if_changed() {
    cmp -s "$1" "$2" || cp "$1" "$2"
}

# The driver model, the header it shares with swadm and the switch core it
# shares with the host models, hooked into drivers/net.
drv=$src/drivers/net/ip175c-model
mkdir -p "$drv"
install_if_changed "$board/driver/ip175c_model.c" "$drv/ip175c_model.c"
install_if_changed "$board/driver/Kconfig" "$drv/Kconfig"
install_if_changed "$board/driver/Makefile" "$drv/Makefile"
install_if_changed "$repo/include/ip175c_ioctl.h" "$drv/ip175c_ioctl.h"
install_if_changed "$repo/model/switch_core.h" "$drv/switch_core.h"
grep -q 'ip175c-model/Kconfig' "$src/drivers/net/Kconfig" ||
    echo 'source "drivers/net/ip175c-model/Kconfig"' >>"$src/drivers/net/Kconfig"
grep -q 'ip175c-model/' "$src/drivers/net/Makefile" ||
    echo 'obj-y += ip175c-model/' >>"$src/drivers/net/Makefile"

# The configuration, made aside and installed only when it differs.
fragment=$here/board.config
conf=$out/config
mkdir -p "$conf"
make -s -C "$src" O="$conf" ARCH=mips CROSS_COMPILE="$cross" tinyconfig >/dev/null
(cd "$conf" && KCONFIG_CONFIG=.config "$src/scripts/kconfig/merge_config.sh" -m -O "$conf" .config "$fragment" >/dev/null)
make -s -C "$src" O="$conf" ARCH=mips CROSS_COMPILE="$cross" olddefconfig >/dev/null

# merge_config.sh drops what it cannot set without a word.
"$here/check_config.sh" "$fragment" "$conf/.config"

mkdir -p "$kbuild"
if ! cmp -s "$conf/.config" "$kbuild/.config"; then
    cp "$conf/.config" "$kbuild/.config"
fi

echo "board kernel: make -j$jobs vmlinux"
"${kmake[@]}" -j"$jobs" olddefconfig >/dev/null
"${kmake[@]}" -j"$jobs" vmlinux

install_if_changed "$kbuild/vmlinux" "$out/vmlinux"
install_if_changed "$kbuild/usr/gen_init_cpio" "$out/gen_init_cpio"
chmod +x "$out/gen_init_cpio"
touch "$out/built.stamp"
