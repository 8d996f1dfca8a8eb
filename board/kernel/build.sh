#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the emulated board's kernel for one machine, or the IP175C driver
# model as a module for it. The kernel is Debian's linux-source-6.1 for a
# Malta, tinyconfig plus board.config plus the machine's fragment
# (NAME.config beside this script) and byte order; the driver model
# (board/driver) is an out-of-tree module built against that kernel's build
# tree, which the board's /init loads.
#
#   build.sh OUT NAME [TARBALL]     the kernel of machine NAME
#   build.sh --module OUT NAME      the driver model, for the kernel built
#
# A machine is board/machines/NAME.machine, which names its cross compiler
# and byte order.
#
# The kernel leaves OUT/NAME/vmlinux and OUT/NAME/gen_init_cpio (the
# kernel's initramfs list tool), and OUT/linux, the unpacked source the
# machines share; then writes OUT/NAME/built.stamp, which names the inputs
# it was built from. The module leaves OUT/NAME/ip175c_model.ko and
# OUT/NAME/module.stamp, which names the module's inputs and the kernel's
# stamp: a change to the driver model, to the header it shares with swadm or
# to the switch core rebuilds the module alone, and a kernel built again
# gets its module built again. A run whose inputs match its stamp does
# nothing (but touch the stamp, so that make sees it newer than its
# inputs); otherwise everything is reused: the tarball is unpacked again
# only when it changed (the source's .unpacked names the tarball it came
# from), a configuration is rewritten only when it changes, and make
# rebuilds only what changed.
#
# Jobs: where the make that runs this script hands it its jobserver (a
# CMake build of the Makefile generator does, as the board's command names
# $(MAKE)), the kernel's make joins it, so the -j of that build bounds the
# kernel's too (cmake --build -jN, scripts/test --jobs N).
# SWADM_KERNEL_JOBS=N sets a number of the kernel's own; without either,
# one job per CPU.
#
# Kbuild refuses a source or object directory whose path has a space or a
# colon. Where OUT's path is not plain, the source and object trees live
# in a work folder of this user's under /var/tmp (SWADM_KERNEL_WORK names
# another), named after OUT, and OUT/linux links to it; the module is built
# in the folder that link leads to.
#
# Every folder written goes through the path rule (scripts/lib/paths.sh):
# OUT, the work folder and their parents belong to root or this user and
# no one else may write them, so no other user can rename OUT and swap a
# link in for what this build deletes. OUT and the work folder are this
# build's: each holds the marker .swadm-board-kernel, or is empty and gets
# it; any other folder is refused. The unpacked source gets the marker
# before it is filled and is deleted only with it. Runs take turns on
# OUT/.lock and on the work folder's .lock, so build trees that share a
# kernel, or a work folder, may build at once; a lock is a file only its
# owner can open, checked on its descriptor, so no other user can hold a
# build up.
set -euo pipefail

usage() {
    echo "usage: build.sh OUT NAME [TARBALL] | build.sh --module OUT NAME" >&2
    exit 2
}
what=kernel
if [ "${1:-}" = --module ]; then
    what=module
    shift
    [ $# -eq 2 ] || usage
fi
[ $# -ge 2 ] && [ $# -le 3 ] || usage
machine=$2
tarball=${3:-/usr/src/linux-source-6.1.tar.xz}
here=$(cd "$(dirname "$0")" && pwd)
board=$(dirname "$here")
repo=$(dirname "$board")
SAFE_PROG="board kernel"
. "$repo/scripts/lib/paths.sh"
marker=.swadm-board-kernel
marker_text="made by board/kernel/build.sh, which replaces linux/, NAME/ and the stamps here"

die() {
    echo "board kernel: $1" >&2
    exit 1
}

fragment=$here/board.config
machine_fragment=$here/$machine.config
machine_file=$board/machines/$machine.machine
if [ ! -f "$machine_file" ] || [ ! -f "$machine_fragment" ]; then
    echo "board kernel: unknown machine '$machine' (board/machines:" \
        "$(for f in "$board"/machines/*.machine; do basename "$f" .machine; done | xargs))" >&2
    exit 2
fi
fact() { sed -n "s/^$1=//p" "$machine_file"; }
cross=${SWADM_KERNEL_CROSS:-$(fact CROSS)}
case $(fact BYTE_ORDER) in
big) endian=BIG other=LITTLE ;;
little) endian=LITTLE other=BIG ;;
*)
    echo "board kernel: $machine_file: BYTE_ORDER is neither big nor little" >&2
    exit 2
    ;;
esac

# The jobs of every make below (see Jobs above); nothing else of the make
# that started us reaches them.
jobs=()
jobserver=
for word in ${MAKEFLAGS:-}; do
    case $word in
    -j[0-9]*) jobserver_j=$word ;;
    --jobserver-auth=fifo:*) [ -p "${word#*fifo:}" ] && jobserver=$word ;;
    --jobserver-auth=*,* | --jobserver-fds=*,*)
        fds=${word#*=}
        [ -p "/dev/fd/${fds%,*}" ] && [ -p "/dev/fd/${fds#*,}" ] && jobserver=$word ;;
    esac
done
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
if [ -n "${SWADM_KERNEL_JOBS:-}" ]; then
    [[ $SWADM_KERNEL_JOBS =~ ^[1-9][0-9]*$ ]] ||
        die "SWADM_KERNEL_JOBS must be a positive number, not '$SWADM_KERNEL_JOBS'"
    jobs=(-j"$SWADM_KERNEL_JOBS")
    jobs_text="-j$SWADM_KERNEL_JOBS (SWADM_KERNEL_JOBS)"
elif [ -n "$jobserver" ] && [ -n "${jobserver_j:-}" ]; then
    export MAKEFLAGS="$jobserver_j $jobserver"
    jobs_text="$jobserver_j, the jobserver of the make that runs this build"
else
    jobs=(-j"$(nproc 2>/dev/null || echo 2)")
    jobs_text="${jobs[0]}, one job per CPU"
fi

# made DIR: DIR, under a folder this build has checked, is there (made if
# missing) and passes the path rule.
made() {
    safe_dir --make "$1" || exit 1
}

# lock FD DIR: holds DIR/.lock on FD to the end of the run; two builds in
# one DIR would unpack, configure and link over each other. DIR has passed
# the path rule, so no one else can put a link there; what was opened is
# checked on its descriptor.
lock() {
    [ ! -L "$2/.lock" ] || die "$2/.lock is a link, not a lock of this build's"
    (umask 077 && : >>"$2/.lock") || die "cannot create $2/.lock"
    eval "exec $1>>\"\$2/.lock\""
    [ -f "/dev/fd/$1" ] && [ "$(stat -L -c '%h %u' "/dev/fd/$1")" = "1 $(id -u)" ] ||
        die "$2/.lock is not a file of this user's with one link"
    chmod 600 "/dev/fd/$1"
    if ! flock -n "$1"; then
        echo "board kernel: waiting for another build in $2"
        flock "$1"
    fi
}

claim_dir "$1" "$marker" "$marker_text" || exit 1
out=$SAFE_DIR
lock 9 "$out"
dest=$out/$machine
made "$dest"
stamp=$dest/built.stamp
module_stamp=$dest/module.stamp
driver_files=("$board/driver/ip175c_model.c" "$board/driver/Kbuild"
              "$repo/include/ip175c_ioctl.h" "$repo/model/switch_core.h")

# work_folder: sets work, where kbuild works, and takes its lock. The
# kernel puts it where OUT's path is plain, or in a folder of its own (and
# links OUT/linux there); the module builds where the kernel did.
work_folder() {
    if [ $what = module ]; then
        work=$out
        [ ! -L "$out/linux" ] || work=$(dirname "$(readlink "$out/linux")")
    else
        case "$out" in
        *[!A-Za-z0-9._/+=@,~-]*)
            work=${SWADM_KERNEL_WORK:-}
            if [ -z "$work" ]; then
                # A folder of this user's in a directory every user can write.
                made "/var/tmp/swadm-board-kernel-$(id -u)"
                work=$SAFE_DIR/$(printf '%s' "$out" | sha256sum | cut -c1-16)
            fi
            ;;
        *) work=$out ;;
        esac
    fi
    [ "$work" = "$out" ] && return
    claim_dir "$work" "$marker" "$marker_text" || exit 1
    work=$SAFE_DIR
    lock 8 "$work"
    [ $what = module ] && return
    [ ! -e "$out/linux" ] || [ -L "$out/linux" ] || die "$out/linux is not a link of this build's"
    ln -sfn "$work/linux" "$out/linux"
}

# Copies only what differs, so that make sees unchanged files as unchanged.
install_if_changed() {
    cmp -s "$1" "$2" || cp "$1" "$2"
}

# up_to_date STAMP INPUTS SAYS FILE...: STAMP names INPUTS and each FILE
# is there: prints SAYS and touches STAMP (make's target).
# Else STAMP goes, so that a build stopped half way is done again.
up_to_date() {
    local stamp=$1 inputs=$2 says=$3 f
    shift 3
    for f; do
        [ -f "$f" ] || { rm -f "$stamp"; return 1; }
    done
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs" ]; then
        echo "board kernel $machine: $says"
        touch "$stamp"
        return 0
    fi
    rm -f "$stamp"
    return 1
}

kmake() {
    make -s -C "$src" O="$kbuild" ARCH=mips CROSS_COMPILE="$cross" KBUILD_BUILD_TIMESTAMP="1970-01-01 00:00 UTC" \
        KBUILD_BUILD_USER=board KBUILD_BUILD_HOST=board "${jobs[@]}" "$@"
}

build_module() {
    if [ ! -f "$stamp" ]; then
        echo "board kernel: the $machine driver model not built: its kernel is not built" >&2
        rm -f "$module_stamp"
        exit 0
    fi
    # The module's inputs: its own files, and the kernel it is built for.
    inputs=$({
        cat "$stamp"
        sha256sum "$0" "${driver_files[@]}" | cut -d' ' -f1
    } | sha256sum | cut -d' ' -f1)
    up_to_date "$module_stamp" "$inputs" "the driver model is up to date" "$dest/ip175c_model.ko" && exit 0
    work_folder
    src=$work/linux
    kbuild=$work/$machine/kbuild
    [ -f "$kbuild/Module.symvers" ] || die "no kernel build tree at $kbuild: build the $machine kernel again"
    module=$work/$machine/module
    made "$module"
    for f in "${driver_files[@]}"; do
        install_if_changed "$f" "$module/$(basename "$f")"
    done
    echo "board kernel $machine: make modules M=driver model ($jobs_text)"
    kmake M="$module" modules
    install_if_changed "$module/ip175c_model.ko" "$dest/ip175c_model.ko"
    echo "$inputs" >"$module_stamp"
}

[ $what = kernel ] || { build_module; exit 0; }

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
    echo "machine $machine cross $cross"
    "${cross}gcc" --version | head -n 1
    echo "$tarball_id"
    sha256sum "$0" "$fragment" "$machine_fragment" "$machine_file" | cut -d' ' -f1
} | sha256sum | cut -d' ' -f1)
[ -x "$dest/gen_init_cpio" ] || rm -f "$stamp"
up_to_date "$stamp" "$inputs" "up to date" "$dest/vmlinux" "$dest/gen_init_cpio" && exit 0

work_folder
src=$work/linux
kbuild=$work/$machine/kbuild
conf=$work/$machine/config

# The source is the tarball's while .unpacked names the tarball as it is
# now; a tarball that changed is unpacked afresh.
if [ ! -f "$src/.unpacked" ] || [ "$(cat "$src/.unpacked")" != "$tarball_id" ]; then
    echo "board kernel: unpacking $tarball"
    remove_claimed "$src" "$marker" || exit 1
    claim_dir "$src" "$marker" "$marker_text" || exit 1
    tar -xJf "$tarball" -C "$src" --strip-components=1
    echo "$tarball_id" >"$src/.unpacked"
fi

# The configuration, made aside and installed only when it differs. The
# fragments are merged from copies in the work tree: merge_config.sh splits
# its file names at spaces. The machine's byte order joins its fragment.
made "$work/$machine"
made "$conf"
cp "$fragment" "$conf/board.fragment"
{
    cat "$machine_fragment"
    echo "CONFIG_CPU_${endian}_ENDIAN=y"
    echo "# CONFIG_CPU_${other}_ENDIAN is not set"
} >"$conf/machine.fragment"
make -s -C "$src" O="$conf" ARCH=mips CROSS_COMPILE="$cross" tinyconfig >/dev/null
(cd "$conf" && KCONFIG_CONFIG=.config "$src/scripts/kconfig/merge_config.sh" -m -O "$conf" \
    .config board.fragment machine.fragment >/dev/null)
make -s -C "$src" O="$conf" ARCH=mips CROSS_COMPILE="$cross" olddefconfig >/dev/null

# merge_config.sh drops what it cannot set without a word.
"$here/check_config.sh" "$fragment" "$conf/.config"
"$here/check_config.sh" "$conf/machine.fragment" "$conf/.config"

made "$kbuild"
install_if_changed "$conf/.config" "$kbuild/.config"

# vmlinux, and the symbols a module is linked against (Module.symvers).
echo "board kernel $machine: make vmlinux modules ($jobs_text)"
kmake olddefconfig >/dev/null
kmake vmlinux modules

install_if_changed "$kbuild/vmlinux" "$dest/vmlinux"
install_if_changed "$kbuild/usr/gen_init_cpio" "$dest/gen_init_cpio"
chmod +x "$dest/gen_init_cpio"
echo "$inputs" >"$stamp"
