# Builds the host image and its supervisor for the board's comparison:
#   cmake -DSOURCE=<source tree> -DBUILD=<host build tree> -P host_build.cmake
# A build tree that is not configured yet is configured from the host preset
# (or, for another folder, with the host's defaults).
foreach(var SOURCE BUILD)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "host_build.cmake: -D${var}=... is required")
    endif()
endforeach()

if(NOT EXISTS ${BUILD}/CMakeCache.txt)
    get_filename_component(build ${BUILD} ABSOLUTE)
    if(build STREQUAL "${SOURCE}/build/host")
        set(configure ${CMAKE_COMMAND} --preset host)
    else()
        set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD})
    endif()
    execute_process(COMMAND ${configure} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "host_build.cmake: configuring the host build in ${BUILD} failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target swadm swadm-sim -j4
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "host_build.cmake: building swadm and swadm-sim in ${BUILD} failed")
endif()
