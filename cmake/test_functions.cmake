# SPDX-License-Identifier: GPL-2.0-only
# What the test folders share: the Python test registration, the runners'
# emulator option, and the C++ view of the lab package's command table.

find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

# swadm_emulator_option(VAR): the runners' --emulator=... option for the
# cross-compiling emulator, or empty on the host.
function(swadm_emulator_option var)
    set(option "")
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        string(REPLACE ";" " " words "${CMAKE_CROSSCOMPILING_EMULATOR}")
        set(option "--emulator=${words}")
    endif()
    set(${var} "${option}" PARENT_SCOPE)
endfunction()

# swadm_python_test(NAME name COMMAND script [args...])
# A Python test: the script runs under the interpreter with the checkout's
# root as the one import path (`lab`, `board`), and status 77 is a skip
# (lab.skip).
function(swadm_python_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND")
    if(NOT arg_NAME OR NOT arg_COMMAND)
        message(FATAL_ERROR "swadm_python_test needs NAME and COMMAND")
    endif()
    add_test(NAME ${arg_NAME} COMMAND ${Python3_EXECUTABLE} ${arg_COMMAND})
    set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE 77
        ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}")
endfunction()

# swadm_use_test_oracle(TARGET): the target includes "test_oracle.h", the
# command table, fixed texts and request rules of the lab package
# (lab.c_header), generated once per build tree.
function(swadm_use_test_oracle target)
    set(dir ${PROJECT_BINARY_DIR}/generated)
    set(oracle ${dir}/test_oracle.h)
    if(NOT TARGET swadm_test_oracle)
        set(lab ${PROJECT_SOURCE_DIR}/lab)
        add_custom_command(OUTPUT ${oracle}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}
                    ${Python3_EXECUTABLE} -m lab.c_header ${oracle}
            DEPENDS ${lab}/c_header.py ${lab}/commands.py ${lab}/texts.py
                    ${lab}/rules.py ${lab}/abi.py ${PROJECT_SOURCE_DIR}/include/ip175c_ioctl.h
            COMMENT "Generating the tests' command table, texts and request rules for C++"
            VERBATIM)
        add_custom_target(swadm_test_oracle DEPENDS ${oracle})
    endif()
    add_dependencies(${target} swadm_test_oracle)
    target_include_directories(${target} PRIVATE ${dir})
endfunction()
