#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# build.sh against a stand-in kernel tree: a tarball whose Makefile refuses
# a source, object or module directory with a space or colon in its path,
# as kbuild's does, fails when two makes link in one object tree at once,
# and "builds" the driver model as a module only once the kernel's symbols
# are there. A copy of the scripts, the driver model and the header builds
# from it, so that a row can change an input. Each build is the kernel and
# then its driver model, as the board's CMake commands run them.
set -u
unset SWADM_KERNEL_JOBS SWADM_KERNEL_WORK MAKEFLAGS
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$repo/scripts/lib/paths.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

# The stand-in kernel source; its VERSION reaches vmlinux and the module,
# and each records the MAKEFLAGS it was made with.
fake=$tmp/src/linux-fake
mkdir -p "$fake/scripts/kconfig"
echo "fake 1" >"$fake/VERSION"
cat >"$fake/Makefile" <<'EOF'
ifneq ($(words $(CURDIR)),1)
$(error source directory cannot contain spaces or colons)
endif
ifneq ($(words $(O)),1)
$(error object directory contains a space)
endif
ifneq ($(M),)
ifneq ($(words $(M)),1)
$(error module directory contains a space)
endif
modules:
	test -f $(O)/Module.symvers
	cat VERSION $(O)/.config $(M)/ip175c_model.c $(M)/Kbuild $(M)/ip175c_ioctl.h $(M)/switch_core.h >$(M)/ip175c_model.ko
	echo built >>$(O)/../modules
else
tinyconfig:
	mkdir -p $(O) && echo CONFIG_TINY=y >$(O)/.config
olddefconfig:
	@:
vmlinux:
	mkdir $(O)/.linking || { echo "two makes link in $(O)" >&2; exit 1; }
	sleep 1
	cat VERSION $(O)/.config >$(O)/vmlinux
	mkdir -p $(O)/usr && printf '#!/bin/sh\n' >$(O)/usr/gen_init_cpio
	echo linked >>$(O)/../links
	echo "$(MAKEFLAGS)" >$(O)/../makeflags
	rmdir $(O)/.linking
modules: vmlinux
	touch $(O)/Module.symvers
endif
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
mkdir -p "$copy/board" "$copy/include" "$copy/model" "$copy/scripts"
cp -r "$repo/board/kernel" "$copy/board/kernel"
cp -r "$repo/board/machines" "$copy/board/machines"
cp -r "$repo/board/driver" "$copy/board/driver"
cp -r "$repo/scripts/lib" "$copy/scripts/lib"
cp "$repo/include/ip175c_ioctl.h" "$copy/include/"
cp "$repo/model/switch_core.h" "$copy/model/"

# build OUT NAME: the kernel, then its driver model.
build() {
    kernel "$@" && kernel --module "$@"
}

# kernel [--module] OUT NAME: one of the two; cross, kernel_jobs and work
# stand for SWADM_KERNEL_CROSS, _JOBS (default 1) and _WORK.
kernel() {
    [ "$1" = --module ] || set -- "$@" "$tarball"
    SWADM_KERNEL_CROSS=${cross:-$tmp/bin/x-} SWADM_KERNEL_JOBS=${kernel_jobs-1} SWADM_KERNEL_WORK=${work:-} \
        "$copy/board/kernel/build.sh" "$@"
}

# Catches a build that hands kbuild a path with a space or a non-ASCII
# letter (kbuild's O=, M= and source directory).
out="$tmp/a checkout/bü ild/build/board-kernel"
work="$tmp/work" build "$out" mips >"$tmp/log" 2>&1 || fail "build in '$out': $(cat "$tmp/log")"
for made in vmlinux gen_init_cpio built.stamp ip175c_model.ko module.stamp; do
    [ -f "$out/mips/$made" ] || fail "build in '$out' left no $made"
done
[ -f "$out/linux/VERSION" ] || fail "no source tree at '$out/linux'"

# The same without SWADM_KERNEL_WORK: the trees go to this user's folder
# under /var/tmp, and OUT/linux links there.
out="$tmp/a checkout/bü ild/build2/board-kernel"
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "build in '$out': $(cat "$tmp/log")"
case $(readlink "$out/linux") in
/var/tmp/swadm-board-kernel-"$(id -u)"/*/linux)
    remove_claimed "$(dirname "$(readlink "$out/linux")")" .swadm-board-kernel ||
        fail "the work folder under /var/tmp holds no marker of the build's" ;;
*) fail "'$out/linux' links to '$(readlink "$out/linux")', not a folder under /var/tmp" ;;
esac
[ -f "$out/mips/vmlinux" ] && [ -f "$out/mips/ip175c_model.ko" ] || fail "build in '$out' left no vmlinux or module"

# Catches two builds on one OUT racing each other (the presets share one).
out=$tmp/shared
work='' build "$out" mips >"$tmp/log1" 2>&1 &
first=$!
work='' build "$out" mips >"$tmp/log2" 2>&1 || fail "the second of two builds at once: $(cat "$tmp/log2")"
wait "$first" || fail "the first of two builds at once: $(cat "$tmp/log1")"
[ "$(wc -l <"$out/mips/links")" -eq 1 ] || fail "two builds at once linked $(wc -l <"$out/mips/links") times, not once"
[ "$(wc -l <"$out/mips/modules")" -eq 1 ] || fail "two builds at once built the module $(wc -l <"$out/mips/modules") times"

# Catches a build that runs again on unchanged inputs, and a change to the
# driver model, its header or the switch core that rebuilds the kernel or
# does not reach the module.
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "third build: $(cat "$tmp/log")"
[ "$(grep -c 'up to date' "$tmp/log")" -eq 2 ] || fail "unchanged inputs built again: $(cat "$tmp/log")"
for input in board/driver/ip175c_model.c board/driver/Kbuild include/ip175c_ioctl.h model/switch_core.h; do
    echo "# changed $input" >>"$copy/$input"
    work='' build "$out" mips >"$tmp/log" 2>&1 || fail "build after a change of $input: $(cat "$tmp/log")"
    grep -q "board kernel mips: up to date" "$tmp/log" || fail "a change of $input rebuilt the kernel"
    grep -q "changed $input" "$out/mips/ip175c_model.ko" || fail "a change of $input did not reach the module"
done
grep -q changed "$out/mips/vmlinux" && fail "the driver model's files reached vmlinux"

# Catches a fragment that does not reach its kernel, or reaches another
# machine's, and a module left as it was built for the kernel before.
echo 'CONFIG_EXTRA=y' >>"$copy/board/kernel/mipsel.config"
work='' build "$out" mipsel >"$tmp/log" 2>&1 || fail "mipsel build: $(cat "$tmp/log")"
grep -qx 'CONFIG_EXTRA=y' "$out/mipsel/vmlinux" || fail "the mipsel fragment did not reach its kernel"
grep -qx 'CONFIG_EXTRA=y' "$out/mipsel/ip175c_model.ko" || fail "the mipsel module was not built for its kernel"
grep -q 'CONFIG_EXTRA' "$out/mips/vmlinux" && fail "the mipsel fragment reached the mips kernel"
# Catches a kernel of the other byte order than its machine's.
grep -qx 'CONFIG_CPU_LITTLE_ENDIAN=y' "$out/mipsel/vmlinux" && grep -qx 'CONFIG_CPU_BIG_ENDIAN=y' "$out/mips/vmlinux" ||
    fail "a kernel's byte order is not its machine's"
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "mips build: $(cat "$tmp/log")"
[ "$(grep -c 'up to date' "$tmp/log")" -eq 2 ] || fail "another machine's fragment rebuilt mips: $(cat "$tmp/log")"

# Catches a changed kernel tarball that does not reach vmlinux (the source
# unpacked from the old one taken as current) or the module.
echo "fake 2" >"$fake/VERSION"
tar -cJf "$tarball" -C "$tmp/src" linux-fake
touch -d '+1 minute' "$tarball"
work='' build "$out" mips >"$tmp/log" 2>&1 || fail "build after a new tarball: $(cat "$tmp/log")"
grep -qx 'fake 2' "$out/mips/vmlinux" || fail "a changed tarball did not reach vmlinux: $(head -n 1 "$out/mips/vmlinux")"
grep -qx 'fake 2' "$out/mips/ip175c_model.ko" || fail "a changed tarball did not reach the module"

# Catches a kernel make that takes a -j of its own inside a make that
# bounds the jobs (cmake --build -jN, scripts/test --jobs N): run from a
# make -jN line that names $(MAKE), as the board's CMake command does, it
# joins that make's jobserver; alone, it takes one job per CPU.
n=3
[ "$(nproc)" -ne 3 ] || n=2
printf 'all:\n\tenv SWADM_KERNEL_MAKE=$(MAKE) "$(BUILD)" "$(OUT)" mips "$(TARBALL)"\n' >"$tmp/jobs.mk"
SWADM_KERNEL_CROSS=$tmp/bin/x- make -s -j"$n" -f "$tmp/jobs.mk" BUILD="$copy/board/kernel/build.sh" \
    OUT="$tmp/jobs" TARBALL="$tarball" >"$tmp/log" 2>&1 || fail "a build from make -j$n: $(cat "$tmp/log")"
grep -qw -- "-j$n" "$tmp/jobs/mips/makeflags" && grep -q -- '--jobserver-auth=' "$tmp/jobs/mips/makeflags" ||
    fail "run from make -j$n, the kernel's make had '$(cat "$tmp/jobs/mips/makeflags")'"
rm -f "$tmp/jobs/mips/built.stamp"
kernel_jobs='' kernel "$tmp/jobs" mips >"$tmp/log" 2>&1 || fail "a build with no make around it: $(cat "$tmp/log")"
grep -qw -- "-j$(nproc)" "$tmp/jobs/mips/makeflags" ||
    fail "alone, the kernel's make had '$(cat "$tmp/jobs/mips/makeflags")', not -j$(nproc)"

# Catches a machine that is not one (its fragment would be missing), and one
# whose byte order is neither.
work='' build "$out" mips32 >"$tmp/log" 2>&1 && fail "machine mips32 was accepted"
sed 's/^BYTE_ORDER=.*/BYTE_ORDER=middle/' "$copy/board/machines/mips.machine" >"$copy/board/machines/odd.machine"
cp "$copy/board/kernel/mips.config" "$copy/board/kernel/odd.config"
work='' build "$out" odd >"$tmp/log" 2>&1 && fail "BYTE_ORDER=middle was accepted"

# Catches two builds whose OUTs share one work folder racing in it (each
# OUT's lock alone lets them).
shared_work=$tmp/shared-work
work=$shared_work build "$tmp/out one" mips >"$tmp/log1" 2>&1 &
first=$!
work=$shared_work build "$tmp/out two" mips >"$tmp/log2" 2>&1 || fail "the second OUT on one work folder: $(cat "$tmp/log2")"
wait "$first" || fail "the first OUT on one work folder: $(cat "$tmp/log1")"

# Catches a build that takes a folder it did not make for its own (it
# replaces linux/ and NAME/ there).
mkdir "$tmp/foreign" && echo mine >"$tmp/foreign/linux"
work='' build "$tmp/foreign" mips >"$tmp/log" 2>&1 && fail "a folder the build did not make was taken as OUT"
grep -q 'holds no .swadm-board-kernel' "$tmp/log" || fail "a folder the build did not make: $(cat "$tmp/log")"
[ "$(ls -A "$tmp/foreign")" = linux ] && [ "$(cat "$tmp/foreign/linux")" = mine ] ||
    fail "the build changed a folder it did not make"

# Catches OUT/.lock opened through a link (its target truncated).
mkdir "$tmp/linked"
echo "made by board/kernel/build.sh" >"$tmp/linked/.swadm-board-kernel"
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
    # Catches an OUT whose parent another user may write: nobody renames OUT
    # once root's build holds its lock and puts a link to another folder in
    # its place (the cross compiler, asked its version after the lock, plays
    # nobody), and root's build deletes that folder's linux.
    mkdir "$open/shared" && chmod 777 "$open/shared"
    mkdir -p "$tmp/decoy/linux" && echo precious >"$tmp/decoy/linux/file"
    {
        echo '#!/bin/sh'
        printf 'setpriv --reuid=65534 --regid=65534 --clear-groups sh -c %s 2>/dev/null\n' \
            "'mv \"$open/shared/out\" \"$open/shared/moved\" && ln -s \"$tmp/decoy\" \"$open/shared/out\"'"
        echo 'echo "fake-gcc 1.0"'
    } >"$tmp/bin/swap-gcc"
    chmod +x "$tmp/bin/swap-gcc"
    cross=$tmp/bin/swap- work='' kernel "$open/shared/out" mips >"$tmp/log" 2>&1 &&
        fail "an OUT in a folder every user may write was taken"
    [ -f "$tmp/decoy/linux/file" ] || fail "root's build deleted the linux of a folder nobody linked in for OUT"
    grep -qF "'$open/shared' is writable by other users" "$tmp/log" ||
        fail "an OUT in a folder every user may write: $(cat "$tmp/log")"
    chmod 700 "$tmp"
else
    echo "SKIP: the rows of another user need root and setpriv"
    [ "${SWADM_NO_SKIP:-}" = 1 ] && failed=1
    [ "$failed" -eq 0 ] && exit 77
fi

[ "$failed" -eq 0 ] && echo "build.sh: all rows as expected"
exit "$failed"
