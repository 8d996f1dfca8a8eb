# Cross toolchain for the board: big-endian 32-bit MIPS Linux.
#
# SWADM_CROSS_PREFIX and SWADM_SYSROOT select the toolchain, so a board
# vendor's (a uClibc one, say) plugs in from the command line:
#   cmake --preset mips -DSWADM_CROSS_PREFIX=/opt/board/bin/mips-linux-uclibc- \
#         -DSWADM_SYSROOT=/opt/board/sysroot

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(SWADM_CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the cross compiler's tools")
set(SWADM_SYSROOT "" CACHE PATH "Sysroot of the cross toolchain (empty: the compiler's own)")
set(SWADM_EMULATOR "qemu-mips-static" CACHE STRING "Runs target programs on the build machine")

set(CMAKE_C_COMPILER "${SWADM_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${SWADM_CROSS_PREFIX}g++")
if(SWADM_SYSROOT)
    set(CMAKE_SYSROOT "${SWADM_SYSROOT}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${SWADM_EMULATOR}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
