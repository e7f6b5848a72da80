#pragma once

#include <vector>

/**
    The makers' public keys built into the programs (the TFU_TRUSTED_KEYS of the build: a release
    build carries the maker's), each with the name of its file and its minisign text.
*/
namespace BuiltInKeys
{
struct Key
{
    const char* name;
    const char* text;
};

const std::vector<Key>& list();
} // namespace BuiltInKeys
