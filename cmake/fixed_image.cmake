# SPDX-License-Identifier: GPL-2.0-only
# The second image: static, at the linker's fixed addresses, with the
# read-only data placed inside the .text output section.
#
# The script is the toolchain's own default, read at configure time, with the
# input patterns of .rodata and .rodata1 moved to the end of .text. Working
# from the default keeps every other section where the toolchain puts it, for
# a board vendor's toolchain too.

# The compiler driver as the images' link runs it: its target and sysroot.
function(swadm_link_driver var)
    set(driver ${CMAKE_C_COMPILER})
    if(CMAKE_C_COMPILER_TARGET AND CMAKE_C_COMPILE_OPTIONS_TARGET)
        list(APPEND driver "${CMAKE_C_COMPILE_OPTIONS_TARGET}${CMAKE_C_COMPILER_TARGET}")
    endif()
    if(CMAKE_SYSROOT)
        list(APPEND driver "${CMAKE_C_COMPILE_OPTIONS_SYSROOT}${CMAKE_SYSROOT}")
    endif()
    set(${var} ${driver} PARENT_SCOPE)
endfunction()

# The script is edited from GNU ld's own default script, which no other
# linker prints: say so plainly rather than fail on its absence.
function(swadm_require_gnu_ld)
    swadm_link_driver(driver)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
    execute_process(COMMAND ${driver} ${flags} -Wl,--version -nostdlib -x c /dev/null -o /dev/null
        OUTPUT_VARIABLE version ERROR_VARIABLE version RESULT_VARIABLE status)
    string(REGEX MATCH "[^\n]*(LLD|GNU ld|GNU gold|ld64|mold)[^\n]*" line "${version}")
    if(NOT line MATCHES "^GNU ld")
        if(line STREQUAL "")
            set(line "no linker version (${status})")
        endif()
        message(FATAL_ERROR
            "swadm-fixed needs GNU ld (its linker script is GNU ld's default script with "
            ".rodata moved into .text), but ${CMAKE_C_COMPILER} links with: ${line}. "
            "Configure with -DSWADM_FIXED_IMAGE=OFF to build swadm alone.")
    endif()
endfunction()

function(swadm_link_rodata_into_text target)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/rodata-in-text.ld")
    swadm_link_driver(driver)
    execute_process(
        COMMAND ${driver} -static -nostdlib -Wl,-z,noseparate-code -Wl,--verbose
                -x c /dev/null -o /dev/null
        OUTPUT_VARIABLE verbose ERROR_QUIET)
    string(FIND "${verbose}" "==================================================" first)
    string(FIND "${verbose}" "==================================================" last REVERSE)
    if(first EQUAL -1 OR first EQUAL last)
        message(FATAL_ERROR "${CMAKE_C_COMPILER} printed no default linker script")
    endif()
    math(EXPR begin "${first} + 50")
    math(EXPR length "${last} - ${begin}")
    string(SUBSTRING "${verbose}" ${begin} ${length} lds)

    set(rodata_re "\n[ \t]*\\.rodata[ \t]*:[ \t]*{([^}\n]*)}")
    set(rodata1_re "\n[ \t]*\\.rodata1[ \t]*:[ \t]*{([^}\n]*)}")
    string(REGEX MATCH "${rodata_re}" _ "${lds}")
    set(rodata_inputs "${CMAKE_MATCH_1}")
    string(REGEX MATCH "${rodata1_re}" _ "${lds}")
    set(rodata1_inputs "${CMAKE_MATCH_1}")
    if(rodata_inputs STREQUAL "")
        message(FATAL_ERROR "no .rodata output section in the default linker script")
    endif()
    string(REGEX REPLACE "${rodata_re}" "" lds "${lds}")
    string(REGEX REPLACE "${rodata1_re}" "" lds "${lds}")
    # .gnu.warning closes the input list of .text in GNU ld's default scripts.
    string(REGEX REPLACE "(\n[ \t]*\\.text[ \t]*:[^{]*{[^}]*\\*\\(\\.gnu\\.warning\\))"
        "\\1\n    ${rodata_inputs}\n    ${rodata1_inputs}" patched "${lds}")
    if(patched STREQUAL lds)
        message(FATAL_ERROR "could not find the .text output section to extend")
    endif()
    file(WRITE "${script}" "${patched}")
    # One read-only segment for code and data: the few read-only bytes left
    # outside .text (the .eh_frame terminator) then cost no page of their own.
    target_link_options(${target} PRIVATE "-Wl,-T,${script}" "-Wl,-z,noseparate-code")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
endfunction()
