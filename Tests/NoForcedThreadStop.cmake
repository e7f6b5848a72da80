# Fails when a source of the project stops a juce::Thread with stopThread: its time limit ends in
# a forced kill, which leaves the thread's locks and objects half changed and can free or restart
# the thread's object under it. Threads are stopped with stopThreadPatiently (support/ThreadStop.h).
#   cmake -DSOURCE_DIR=<repository> -P NoForcedThreadStop.cmake
cmake_policy(SET CMP0007 NEW)
set(found "")
foreach(folder FirmwareUpdater Simulator Source Tools Tests bench fuzz)
    file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h"
                              "${SOURCE_DIR}/${folder}/*.mm")
    foreach(source ${sources})
        file(STRINGS "${source}" lines REGEX "(^|[^A-Za-z0-9_])stopThread[ \t]*\\(")
        foreach(line ${lines})
            string(STRIP "${line}" line)
            list(APPEND found "${source}: ${line}")
        endforeach()
    endforeach()
endforeach()

if(found)
    list(JOIN found "\n" report)
    message(FATAL_ERROR "stopThread can end in a forced kill; use stopThreadPatiently:\n${report}")
endif()
