# The second image: static, at the linker's fixed addresses, with the
# read-only data placed inside the .text output section.
#
# The script is the toolchain's own default, read at configure time, with the
# input patterns of .rodata and .rodata1 moved to the end of .text. Working
# from the default keeps every other section where the toolchain puts it, for
# a board vendor's toolchain too.

function(swadm_link_rodata_into_text target)
    set(script "${CMAKE_BINARY_DIR}/rodata-in-text.ld")
    execute_process(
        COMMAND ${CMAKE_C_COMPILER} -static -nostdlib -Wl,-z,noseparate-code -Wl,--verbose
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
