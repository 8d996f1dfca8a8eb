# SPDX-License-Identifier: GPL-2.0-only
# Cross toolchain for the board: 32-bit MIPS Linux, big-endian, or
# little-endian where the prefix names a mipsel target (mipsel-linux-gnu-).
#
# SWADM_CROSS_PREFIX and SWADM_SYSROOT select the toolchain, so a board
# vendor's (a uClibc or musl one, say) plugs in from the command line:
#   cmake --toolchain cmake/mips-linux-gnu.cmake \
#         -DSWADM_CROSS_PREFIX=/opt/board/bin/mips-linux-uclibc- \
#         -DSWADM_SYSROOT=/opt/board/sysroot
#
# Every tool comes from that prefix: the compilers (unless CMAKE_C_COMPILER
# or CMAKE_CXX_COMPILER are given, which are then used as they are) and the
# binutils, so that `cmake --install --strip` strips with the toolchain's own
# strip. The images are static, so nothing here needs a shared C library.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(SWADM_CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the cross toolchain's tools")
set(SWADM_SYSROOT "" CACHE PATH "Sysroot of the cross toolchain (empty: the compiler's own)")
# The prefix's name without its last dash is its target (also given to
# clang); a little-endian one runs under qemu-user's mipsel emulator.
string(REGEX REPLACE "^.*/" "" triple "${SWADM_CROSS_PREFIX}")
string(REGEX REPLACE "-$" "" triple "${triple}")
set(emulator "qemu-mips-static")
if(triple MATCHES "^mips[a-z0-9]*el-")
    set(emulator "qemu-mipsel-static")
endif()
set(SWADM_EMULATOR "${emulator}" CACHE STRING "Runs target programs on the build machine")
# try_compile() reads this file again in a project of its own: hand it the
# same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SWADM_CROSS_PREFIX SWADM_SYSROOT SWADM_EMULATOR)

# The compiler of a build tree is fixed at its first configure; a new prefix
# would leave the old compiler in place with the new prefix's binutils.
if(DEFINED CACHE{SWADM_CONFIGURED_PREFIX} AND NOT SWADM_CONFIGURED_PREFIX STREQUAL SWADM_CROSS_PREFIX)
    message(FATAL_ERROR
        "SWADM_CROSS_PREFIX changed from '${SWADM_CONFIGURED_PREFIX}' to '${SWADM_CROSS_PREFIX}' "
        "on an existing build tree, whose compiler cannot change: configure a new build "
        "directory, or this one with --fresh")
endif()
set(SWADM_CONFIGURED_PREFIX "${SWADM_CROSS_PREFIX}" CACHE INTERNAL "SWADM_CROSS_PREFIX of the first configure")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tool named by the prefix, as a full path; a missing one stops here.
function(swadm_prefixed_tool var name required)
    find_program(tool NAMES "${SWADM_CROSS_PREFIX}${name}" NO_CACHE)
    if(tool)
        set(${var} "${tool}" PARENT_SCOPE)
    elseif(required)
        set(hint "")
        if(SWADM_CROSS_PREFIX MATCHES "/toolchains/(mipsel|mips)-(musl|uclibc)/")
            set(libc ${CMAKE_MATCH_2})
            if(libc STREQUAL "uclibc")
                set(libc uclibc-ng)
            endif()
            set(hint " (this toolchain is built by cmake/mips-toolchain.sh")
            if(CMAKE_MATCH_1 STREQUAL "mipsel")
                string(APPEND hint " --arch mipsel")
            endif()
            string(APPEND hint " ${libc})")
        endif()
        message(FATAL_ERROR "SWADM_CROSS_PREFIX='${SWADM_CROSS_PREFIX}': no ${SWADM_CROSS_PREFIX}${name}${hint}")
    endif()
endfunction()

# Compilers given on the command line win over the prefix's; the prefix's
# target is theirs (used by clang).
foreach(lang C CXX)
    if(lang STREQUAL "C")
        set(name gcc)
    else()
        set(name g++)
    endif()
    if(NOT DEFINED CACHE{CMAKE_${lang}_COMPILER} OR "$CACHE{CMAKE_${lang}_COMPILER}" STREQUAL "")
        swadm_prefixed_tool(CMAKE_${lang}_COMPILER ${name} TRUE)
    endif()
    if(NOT DEFINED CMAKE_${lang}_COMPILER_TARGET AND triple)
        set(CMAKE_${lang}_COMPILER_TARGET "${triple}")
    endif()
endforeach()

swadm_prefixed_tool(CMAKE_AR ar TRUE)
swadm_prefixed_tool(CMAKE_RANLIB ranlib TRUE)
swadm_prefixed_tool(CMAKE_STRIP strip TRUE)
swadm_prefixed_tool(CMAKE_OBJCOPY objcopy TRUE)
swadm_prefixed_tool(CMAKE_READELF readelf TRUE)
swadm_prefixed_tool(CMAKE_NM nm TRUE)
swadm_prefixed_tool(CMAKE_OBJDUMP objdump FALSE)
swadm_prefixed_tool(CMAKE_ADDR2LINE addr2line FALSE)
swadm_prefixed_tool(CMAKE_LINKER ld FALSE)

if(SWADM_SYSROOT)
    if(NOT IS_DIRECTORY "${SWADM_SYSROOT}")
        message(FATAL_ERROR "SWADM_SYSROOT='${SWADM_SYSROOT}' is not a directory")
    endif()
    set(CMAKE_SYSROOT "${SWADM_SYSROOT}")
endif()
# Every image is static and a board's C library may have no shared object at
# all: the compiler checks build static libraries and link nothing.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${SWADM_EMULATOR}")
