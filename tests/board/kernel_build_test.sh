#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# build.sh against a stand-in kernel tree: a tarball whose Makefile refuses
# a source or object directory with a space or colon in its path, as
# kbuild's does, and fails when two makes link in one object tree at once.
# A copy of the scripts, the driver model and the header builds from it, so
# that a row can change an input.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

# The stand-in kernel source; its VERSION reaches vmlinux.
fake=$tmp/src/linux-fake
mkdir -p "$fake/scripts/kconfig" "$fake/drivers/net"
echo "fake 1" >"$fake/VERSION"
: >"$fake/drivers/net/Kconfig"
: >"$fake/drivers/net/Makefile"
cat >"$fake/Makefile" <<'EOF'
ifneq ($(words $(CURDIR)),1)
$(error source directory cannot contain spaces or colons)
endif
ifneq ($(words $(O)),1)
$(error object directory contains a space)
endif
tinyconfig:
	mkdir -p $(O) && echo CONFIG_TINY=y >$(O)/.config
olddefconfig:
	@:
vmlinux:
	mkdir $(O)/.linking || { echo "two makes link in $(O)" >&2; exit 1; }
	sleep 1
	cat VERSION $(O)/.config drivers/net/ip175c-model/ip175c_model.c >$(O)/vmlinux
	mkdir -p $(O)/usr && printf '#!/bin/sh\n' >$(O)/usr/gen_init_cpio
	echo linked >>$(O)/../links
	rmdir $(O)/.linking
EOF
# Splits its file names at spaces, as kbuild's does.
cat >"$fake/scripts/kconfig/merge_config.sh" <<'EOF'
#!/bin/sh
# merge_config.sh -m -O DIR BASE FRAGMENT...
shift; shift; dir=$1; shift
for f in $*; do
    [ -f "$f" ] || { echo "The merge file '$f' does not exist.  Exit."; exit 1; }
    cat "$f"
done >"$dir/.config.new" && mv "$dir/.config.new" "$dir/.config"
EOF
chmod +x "$fake/scripts/kconfig/merge_config.sh"
tarball=$tmp/linux-fake.tar.xz
tar -cJf "$tarball" -C "$tmp/src" linux-fake

# A cross compiler that only tells its version.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\necho "fake-gcc 1.0"\n' >"$tmp/bin/x-gcc"
chmod +x "$tmp/bin/x-gcc"

# A copy of the pieces build.sh reads.
copy="$tmp/a checkout/bü ild/repo"
mkdir -p "$copy/board" "$copy/include" "$copy/model"
cp -r "$repo/board/kernel" "$copy/board/kernel"
cp -r "$repo/board/shapes" "$copy/board/shapes"
cp -r "$repo/board/driver" "$copy/board/driver"
cp "$repo/include/ip175c_ioctl.h" "$copy/include/"
cp "$repo/model/switch_core.h" "$copy/model/"

build() {
    SWADM_KERNEL_CROSS=$tmp/bin/x- SWADM_KERNEL_JOBS=1 SWADM_KERNEL_WORK=${work:-} \
        "$copy/board/kernel/build.sh" "$@" "$tarball"
}

# Catches a build that hands kbuild a path with a space or a non-ASCII
# letter (kbuild's O= and source directory).
out="$tmp/a checkout/bü ild/build/board-kernel"
work="$tmp/work" build "$out" mips >"$tmp/log" 2>&1 || fail "build in '$out': $(cat "$tmp/log")"
[ -f "$out/mips/vmlinux" ] && [ -x "$out/mips/gen_init_cpio" ] && [ -f "$out/mips/built.stamp" ] ||
    fail "build in '$out' left no vmlinux, gen_init_cpio or stamp"
[ -d "$out/linux/drivers/net/ip175c-model" ] || fail "no source tree at '$out/linux'"

# The same without SWADM_KERNEL_WORK: the trees go to this user's folder
# under /var/tmp, and OUT/linux links there.
out="$tmp/a checkout/bü ild/build2/board-kernel"
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "build in '$out': $(cat "$tmp/log")"
case $(readlink "$out/linux") in
/var/tmp/swadm-board-kernel-"$(id -u)"/*/linux) rm -rf "$(dirname "$(readlink "$out/linux")")" ;;
*) fail "'$out/linux' links to '$(readlink "$out/linux")', not a folder under /var/tmp" ;;
esac
[ -f "$out/mips/vmlinux" ] || fail "build in '$out' left no vmlinux"

# Catches two builds on one OUT racing each other (the presets share one).
out=$tmp/shared
work='' build "$out" mips >"$tmp/log1" 2>&1 &
first=$!
work='' build "$out" mips >"$tmp/log2" 2>&1 || fail "the second of two builds at once: $(cat "$tmp/log2")"
wait "$first" || fail "the first of two builds at once: $(cat "$tmp/log1")"
[ "$(wc -l <"$out/mips/links")" -eq 1 ] || fail "two builds at once linked $(wc -l <"$out/mips/links") times, not once"

# Catches a build that runs again on unchanged inputs, or not on changed
# ones: the driver model, a fragment, the shape.
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "third build: $(cat "$tmp/log")"
grep -q 'up to date' "$tmp/log" || fail "unchanged inputs built again: $(cat "$tmp/log")"
echo '/* changed */' >>"$copy/board/driver/ip175c_model.c"
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "build after a change: $(cat "$tmp/log")"
grep -q 'changed' "$out/mips/vmlinux" || fail "a changed driver model did not reach vmlinux"
echo 'CONFIG_EXTRA=y' >>"$copy/board/kernel/mipsel.config"
work='' build "$out" mipsel >"$tmp/log" 2>&1 || fail "mipsel build: $(cat "$tmp/log")"
grep -qx 'CONFIG_EXTRA=y' "$out/mipsel/vmlinux" || fail "the mipsel fragment did not reach its kernel"
grep -q 'CONFIG_EXTRA' "$out/mips/vmlinux" && fail "the mipsel fragment reached the mips kernel"
# Catches a kernel of the other byte order than its shape's.
grep -qx 'CONFIG_CPU_LITTLE_ENDIAN=y' "$out/mipsel/vmlinux" && grep -qx 'CONFIG_CPU_BIG_ENDIAN=y' "$out/mips/vmlinux" ||
    fail "a kernel's byte order is not its shape's"
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "mips build: $(cat "$tmp/log")"
grep -q 'up to date' "$tmp/log" || fail "another shape's fragment rebuilt mips"

# Catches a changed kernel tarball that does not reach vmlinux (the source
# unpacked from the old one taken as current).
echo "fake 2" >"$fake/VERSION"
tar -cJf "$tarball" -C "$tmp/src" linux-fake
touch -d '+1 minute' "$tarball"
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "build after a new tarball: $(cat "$tmp/log")"
grep -qx 'fake 2' "$out/mips/vmlinux" || fail "a changed tarball did not reach vmlinux: $(head -n 1 "$out/mips/vmlinux")"

# Catches a shape that is not one (its fragment would be missing), and one
# whose byte order is neither.
work='' build "$out" mips32 >"$tmp/log" 2>&1 && fail "shape mips32 was accepted"
sed 's/^BYTE_ORDER=.*/BYTE_ORDER=middle/' "$copy/board/shapes/mips.shape" >"$copy/board/shapes/odd.shape"
cp "$copy/board/kernel/mips.config" "$copy/board/kernel/odd.config"
work='' build "$out" odd >"$tmp/log" 2>&1 && fail "BYTE_ORDER=middle was accepted"

# Catches two builds whose OUTs share one work folder racing in it (each
# OUT's lock alone lets them).
shared_work=$tmp/shared-work
work=$shared_work build "$tmp/out one" mips >"$tmp/log1" 2>&1 &
first=$!
work=$shared_work build "$tmp/out two" mips >"$tmp/log2" 2>&1 || fail "the second OUT on one work folder: $(cat "$tmp/log2")"
wait "$first" || fail "the first OUT on one work folder: $(cat "$tmp/log1")"

# Catches OUT/.lock opened through a link (its target truncated).
mkdir -p "$tmp/linked"
echo precious >"$tmp/victim"
ln -s "$tmp/victim" "$tmp/linked/.lock"
work='' build "$tmp/linked" mips >"$tmp/log" 2>&1 && fail "a link as OUT/.lock was taken"
grep -q 'is a link' "$tmp/log" || fail "a link as OUT/.lock: $(cat "$tmp/log")"
[ "$(cat "$tmp/victim")" = precious ] || fail "the target of OUT/.lock was changed"

# The rows of another user: nobody, against root's builds.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    open=$tmp/open
    mkdir -m 755 "$open"
    chmod 755 "$tmp"
    # Catches a lock any user can open: nobody's flock -s holds up root's
    # builds for ever.
    work='' build "$open/out" mips >"$tmp/log" 2>&1 || fail "build in $open/out: $(cat "$tmp/log")"
    nobody flock -n -s "$open/out/.lock" true 2>/dev/null && fail "nobody could take the lock of root's build"
    # Catches a work folder of another user's taken (its owner could swap
    # links in for what root writes there).
    mkdir -m 755 "$open/nobody's work" && chown 65534:65534 "$open/nobody's work"
    work="$open/nobody's work" build "$open/out two" mips >"$tmp/log" 2>&1 &&
        fail "a work folder of nobody's was taken"
    grep -q 'belongs to another user' "$tmp/log" || fail "nobody's work folder: $(cat "$tmp/log")"
    [ -z "$(ls -A "$open/nobody's work")" ] || fail "root's build wrote into nobody's work folder"
    chmod 700 "$tmp"
else
    echo "SKIP: the rows of another user need root and setpriv"
    [ "${SWADM_NO_SKIP:-}" = 1 ] && failed=1
    [ "$failed" -eq 0 ] && exit 77
fi

[ "$failed" -eq 0 ] && echo "build.sh: all rows as expected"
exit "$failed"
