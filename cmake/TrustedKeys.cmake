# tfu_add_trusted_keys(TARGET [KEYFILE...]): a static library that builds the keys in, as
# BuiltInKeys::list() (Resources/BuiltInKeys.h), each named after its file (trelvo-2026.pub is
# "trelvo-2026"). Every file must be a minisign public key; a build fails on one that is not.
function(tfu_add_trusted_keys target)
    set(entries "")

    foreach(file IN LISTS ARGN)
        get_filename_component(path "${file}" ABSOLUTE)

        if(NOT EXISTS "${path}")
            message(FATAL_ERROR "The trusted key ${file} does not exist")
        endif()

        file(READ "${path}" text)

        if(NOT text MATCHES "^untrusted comment: [^\n]*\n[A-Za-z0-9+/=]+\n?$")
            message(FATAL_ERROR "${file} is not a minisign public key (a line \"untrusted comment: ...\", then the key)")
        endif()

        get_filename_component(name "${path}" NAME)
        string(REGEX REPLACE "\\.pub$" "" name "${name}")

        if(NOT name MATCHES "^[A-Za-z0-9._-]+$")
            message(FATAL_ERROR "The trusted key ${file}: its name is letters, digits, '.', '_' or '-' only")
        endif()

        string(APPEND entries "        { \"${name}\", R\"tfukey(${text})tfukey\" },\n")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endforeach()

    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
    file(WRITE "${source}.new"
         "// Made by the build from the trusted keys it was given: do not edit.\n"
         "#include \"BuiltInKeys.h\"\n\n"
         "const std::vector<BuiltInKeys::Key>& BuiltInKeys::list()\n{\n"
         "    static const std::vector<Key> keys {\n${entries}    };\n"
         "    return keys;\n}\n")
    # Rewritten only when it changes, so that a new configure run rebuilds nothing.
    file(COPY_FILE "${source}.new" "${source}" ONLY_IF_DIFFERENT)

    add_library(${target} STATIC "${source}")
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../Resources")
    tfu_enable_warnings(${target})
endfunction()
