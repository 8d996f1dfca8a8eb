# SPDX-License-Identifier: GPL-2.0-only
# x86_64 with musl instead of glibc, static: proves that the tool needs
# nothing of glibc and shows what a small libc makes of the images.
#
# C goes through Debian's musl-gcc wrapper. C++ is compiled by g++ against
# musl's headers and GCC's own (stddef.h, stdarg.h, ...), never against
# glibc's, and every program is linked by musl-gcc: the tool uses only the C
# library at run time, so no C++ runtime is needed. musl has no copy of the
# kernel's UAPI headers, which the header shared with the driver includes;
# they are libc-neutral, so a directory of links to the system's copy is put
# after the libc headers.

# The programs run on the build machine: this is not a cross build, so
# CMAKE_SYSTEM_NAME stays unset and the tests run the images directly.

set(SWADM_MUSL_GCC "musl-gcc" CACHE STRING "The musl-gcc wrapper")
set(SWADM_MUSL_INCLUDE "/usr/include/x86_64-linux-musl" CACHE PATH "musl's headers")
set(SWADM_KERNEL_INCLUDE "/usr/include" CACHE PATH "Where linux/ and asm-generic/ live")
set(SWADM_KERNEL_ARCH_INCLUDE "/usr/include/x86_64-linux-gnu" CACHE PATH "Where asm/ lives")

set(CMAKE_C_COMPILER "${SWADM_MUSL_GCC}")
set(CMAKE_CXX_COMPILER "g++")

set(kernel_links "${CMAKE_BINARY_DIR}/musl-kernel-headers")
file(MAKE_DIRECTORY "${kernel_links}")
foreach(dir linux asm-generic)
    file(CREATE_LINK "${SWADM_KERNEL_INCLUDE}/${dir}" "${kernel_links}/${dir}" SYMBOLIC)
endforeach()
file(CREATE_LINK "${SWADM_KERNEL_ARCH_INCLUDE}/asm" "${kernel_links}/asm" SYMBOLIC)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

set(CMAKE_C_FLAGS_INIT "-idirafter ${kernel_links}")
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${SWADM_MUSL_INCLUDE} -isystem ${gcc_include} -idirafter ${kernel_links}")
# C++ objects link like C ones: through musl-gcc, without libstdc++.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${CMAKE_C_COMPILER} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
