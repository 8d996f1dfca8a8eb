# SPDX-License-Identifier: GPL-2.0-only
# Builds targets of another build tree of this project that a board check
# needs (the host image and its supervisor, the glibc MIPS images):
#   cmake -DSOURCE=<source tree> -DBUILD=<build tree> -DPRESET=<preset>
#         -DTARGETS=<target;...> -P other_build.cmake
# A build tree that is not configured yet is configured from the preset when
# it is the preset's own folder, and with the project's defaults otherwise.
foreach(var SOURCE BUILD PRESET TARGETS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "other_build.cmake: -D${var}=... is required")
    endif()
endforeach()

get_filename_component(build ${BUILD} ABSOLUTE BASE_DIR ${SOURCE})
if(NOT EXISTS ${build}/CMakeCache.txt)
    if(build STREQUAL "${SOURCE}/build/${PRESET}")
        set(configure ${CMAKE_COMMAND} --preset ${PRESET})
    else()
        set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${build})
    endif()
    execute_process(COMMAND ${configure} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "other_build.cmake: configuring ${build} failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target ${TARGETS} -j4
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "other_build.cmake: building ${TARGETS} in ${build} failed")
endif()
