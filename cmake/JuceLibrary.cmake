# JUCE 7 from the system (Debian's juce-modules-source). JUCE's module targets are INTERFACE
# libraries that would compile the module sources into every executable; here they are compiled
# once, into the static library tfu_juce, which every target links.
find_package(JUCE CONFIG REQUIRED)

# A build that needs fewer modules (the fuzzers: no GUI) sets TFU_JUCE_MODULES before including this.
if(NOT DEFINED TFU_JUCE_MODULES)
    set(TFU_JUCE_MODULES juce_core juce_events juce_data_structures juce_audio_basics juce_audio_devices
                         juce_graphics juce_gui_basics)
endif()
list(TRANSFORM TFU_JUCE_MODULES PREPEND juce:: OUTPUT_VARIABLE tfu_juce_module_targets)

add_library(tfu_juce STATIC)

target_link_libraries(tfu_juce
    PRIVATE
        ${tfu_juce_module_targets}
    PUBLIC
        juce::juce_recommended_config_flags)

target_compile_definitions(tfu_juce
    PUBLIC
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=1
        JUCE_JACK=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_USE_XINERAMA=0
        JUCE_DISABLE_JUCE_VERSION_PRINTING=1
        JUCE_CHECK_MEMORY_LEAKS=0
    INTERFACE
        $<TARGET_PROPERTY:tfu_juce,COMPILE_DEFINITIONS>)

target_include_directories(tfu_juce SYSTEM
    INTERFACE
        $<TARGET_PROPERTY:tfu_juce,INCLUDE_DIRECTORIES>)

set_target_properties(tfu_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Debian's JUCE decodes images with the system's libpng and libjpeg.
if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS AND "juce_graphics" IN_LIST TFU_JUCE_MODULES)
    target_link_libraries(tfu_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
