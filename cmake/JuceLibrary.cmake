# JUCE 7 from the system (Debian's juce-modules-source). JUCE's module targets are INTERFACE
# libraries that would compile the module sources into every executable; here they are compiled
# once, into the static library tfu_juce, which every target links.
find_package(JUCE CONFIG REQUIRED)

add_library(tfu_juce STATIC)

target_link_libraries(tfu_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_graphics
        juce::juce_gui_basics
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
if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    target_link_libraries(tfu_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
