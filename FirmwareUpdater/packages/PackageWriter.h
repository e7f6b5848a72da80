#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/**
    Writes firmware packages: ZIP archives of ".syx" images followed by their digest list, one line
    per image as common SHA-256 tools print it (64 lower-case hex digits, two spaces, the name, LF).
*/
class PackageWriter
{
public:
    struct Entry
    {
        juce::String name;
        juce::MemoryBlock content;
    };

    enum class Compression
    {
        stored,
        deflated
    };

    /** Why these names make no package the updater would accept; empty when they do. */
    static juce::String checkNames (const juce::String& digestListName, const juce::StringArray& imageNames);

    /** The digest list of the images, in their order. */
    static juce::String makeDigestList (const std::vector<Entry>& images);

    /** Writes the images and then their digest list, named digestListName, to output (replacing
        it). Returns an error text, empty on success. */
    static juce::String write (const juce::File& output, const juce::String& digestListName,
                               const std::vector<Entry>& images, Compression compression = Compression::stored);

    /** Writes the entries as they stand, in order, as a ZIP archive (no checks: for odd packages
        too). Returns an error text, empty on success. */
    static juce::String writeArchive (juce::OutputStream& output, const std::vector<Entry>& entries,
                                      Compression compression = Compression::stored);
    static juce::String writeArchive (const juce::File& output, const std::vector<Entry>& entries,
                                      Compression compression = Compression::stored);
};
