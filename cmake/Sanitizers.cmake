# TFU_SANITIZE=address,undefined or TFU_SANITIZE=thread applies to every target of the build,
# JUCE included, so that the instrumented code sees all of its callers.
set(TFU_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")

if(TFU_SANITIZE)
    add_compile_options(-fsanitize=${TFU_SANITIZE} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${TFU_SANITIZE})
endif()
