# The release: its version and names, in one place. The top-level project takes its VERSION from
# here; FirmwareUpdater/ProjectInfo.h.in hands these to the programs and packaging/ to the package.
set(TFU_VERSION 1.0.1)
# The updater writes a patch level as the suffix pN (1.0.1p5), and a release without one ranks
# above all its patch levels. Empty for such a release.
set(TFU_PATCH_LEVEL 5)
set(TFU_PRODUCT_NAME "Quarn 7 Firmware Updater")
# The model this edition serves, and the name of its log file.
set(TFU_DEVICE_NAME "Quarn 7")
set(TFU_LOG_FILE_NAME "tfu-quarn7.log")

if(TFU_PATCH_LEVEL STREQUAL "")
    set(TFU_VERSION_TEXT ${TFU_VERSION})
else()
    set(TFU_VERSION_TEXT ${TFU_VERSION}p${TFU_PATCH_LEVEL})
endif()

# The day of this release, for the package's change log and the software centres' metadata.
set(TFU_RELEASE_DATE 2026-12-18)
