# SPDX-License-Identifier: GPL-2.0-only
# Compile and link flags for a flash-constrained board, on every toolchain.

# The warnings, in the tool and in every piece of test equipment. They are
# errors where CMAKE_COMPILE_WARNING_AS_ERROR is on (the presets, CI), and a
# packager with a newer compiler can turn that off.
add_library(swadm_warnings INTERFACE)
target_compile_options(swadm_warnings INTERFACE -Wall -Wextra)

add_library(swadm_flags INTERFACE)
target_link_libraries(swadm_flags INTERFACE swadm_warnings)
target_compile_options(swadm_flags INTERFACE
    -Os -ffunction-sections -fdata-sections
    # Nothing unwinds the stack (no exceptions, no backtraces): no tables.
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# What the shipped images add at link time: static, not position-independent,
# unused sections dropped, a stack that is not executable. Debian's static
# MIPS glibc objects carry no .note.GNU-stack, so without -z noexecstack the
# linker asks for an executable stack (GNU_STACK RWE); nothing in the images
# runs code on the stack (docs/toolchains.md, "The stack").
add_library(swadm_image_link INTERFACE)
target_link_options(swadm_image_link INTERFACE -Wl,--gc-sections -Wl,-z,noexecstack)
if(SWADM_STATIC)
    # Whatever links the objects must link them position-dependent too.
    target_compile_options(swadm_flags INTERFACE -fno-pie)
    target_link_options(swadm_flags INTERFACE -no-pie)
    target_link_options(swadm_image_link INTERFACE -static -no-pie)
endif()
