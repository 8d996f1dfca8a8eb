# SPDX-License-Identifier: GPL-2.0-only
# What the test folders share: the facts of the C headers for the lab
# package, the Python test registration, the runners' emulator option, and
# the C++ view of the lab package's command table.

find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

# The facts of the lab's C headers (lab/facts.c, read by lab.facts), made
# once per build tree with the build machine's C compiler, a cross tree's
# too: they are this machine's facts (its errno numbers), as lab.facts makes
# them for a script run outside ctest. swadm_lab_command() runs the lab
# package on them.
find_program(SWADM_HOST_CC NAMES cc gcc clang NO_CMAKE_FIND_ROOT_PATH
    DOC "The build machine's C compiler, for lab/facts.c")
if(NOT SWADM_HOST_CC)
    message(FATAL_ERROR "no C compiler of the build machine (cc) for lab/facts.c (Debian: gcc)")
endif()
set(SWADM_FACTS ${PROJECT_BINARY_DIR}/lab/facts.json)
add_custom_command(OUTPUT ${SWADM_FACTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lab
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}
            ${Python3_EXECUTABLE} -m lab.facts --cc ${SWADM_HOST_CC} ${SWADM_FACTS}
    DEPENDS ${PROJECT_SOURCE_DIR}/lab/facts.c ${PROJECT_SOURCE_DIR}/lab/facts.py
            ${PROJECT_SOURCE_DIR}/include/ip175c_ioctl.h ${PROJECT_SOURCE_DIR}/model/switch_core.h
            ${PROJECT_SOURCE_DIR}/board/init/board_protocol.h ${PROJECT_SOURCE_DIR}/fuzz/fuzzed_faults.h
    COMMENT "Reading the C headers' facts for the lab package (lab/facts.c)"
    VERBATIM)
add_custom_target(swadm_facts ALL DEPENDS ${SWADM_FACTS})

# swadm_lab_command(VAR): the command prefix that runs Python with the lab
# package on this tree's facts; a target whose commands use it depends on
# swadm_facts.
function(swadm_lab_command var)
    set(${var} ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR} SWADM_FACTS=${SWADM_FACTS}
        ${Python3_EXECUTABLE} PARENT_SCOPE)
endfunction()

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
# root as the one import path (`lab`, `board`) and this tree's facts
# (SWADM_FACTS), and status 77 is a skip (lab.skip).
function(swadm_python_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND")
    if(NOT arg_NAME OR NOT arg_COMMAND)
        message(FATAL_ERROR "swadm_python_test needs NAME and COMMAND")
    endif()
    add_test(NAME ${arg_NAME} COMMAND ${Python3_EXECUTABLE} ${arg_COMMAND})
    set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE 77
        ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR};SWADM_FACTS=${SWADM_FACTS}")
endfunction()

# swadm_use_test_expected(TARGET): the target includes "test_expected.h", the
# command table, fixed texts and request rules of the lab package
# (lab.c_header), generated once per build tree.
function(swadm_use_test_expected target)
    set(dir ${PROJECT_BINARY_DIR}/generated)
    set(header ${dir}/test_expected.h)
    if(NOT TARGET swadm_test_expected)
        set(lab ${PROJECT_SOURCE_DIR}/lab)
        swadm_lab_command(python)
        add_custom_command(OUTPUT ${header}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${python} -m lab.c_header ${header}
            DEPENDS ${lab}/c_header.py ${lab}/commands.py ${lab}/texts.py
                    ${lab}/rules.py ${lab}/abi.py ${SWADM_FACTS}
            COMMENT "Generating the tests' command table, texts and request rules for C++"
            VERBATIM)
        add_custom_target(swadm_test_expected DEPENDS ${header})
        add_dependencies(swadm_test_expected swadm_facts)
    endif()
    add_dependencies(${target} swadm_test_expected)
    target_include_directories(${target} PRIVATE ${dir})
endfunction()
