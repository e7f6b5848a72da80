#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/**
    The direct children of a folder, read with the system's own directory calls: the framework's
    iterator makes a string of every entry's bytes unchecked, which a name that is not UTF-8
    (250 bytes of 0xF0, say) turns into a write past the end of its buffer. Here a name becomes a
    string only when it is UTF-8 text; the others are told apart, with their bytes shown as U+FFFD,
    since no juce::File could name them anyway.
*/
namespace FolderListing
{
struct Entry
{
    juce::File file;
    bool isFolder = false; ///< a folder, or a link to one
};

struct Listing
{
    std::vector<Entry> entries; ///< sorted by name, "." and ".." left out
    juce::StringArray notText;  ///< the names that are not UTF-8 text, U+FFFD where a byte was
};

/** The folder's children; empty when it cannot be read. */
Listing list (const juce::File& folder);
} // namespace FolderListing
