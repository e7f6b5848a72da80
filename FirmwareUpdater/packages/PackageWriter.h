#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

class MinisignSecretKey;

/**
    Writes firmware packages: ZIP archives of ".syx" images followed by their digest list, one line
    per image as common SHA-256 tools print it (64 lower-case hex digits, two spaces, the name, LF),
    and, when signed, the digest list's signature.
*/
class PackageWriter
{
public:
    enum class Compression
    {
        stored,
        deflated
    };

    struct Entry
    {
        juce::String name;
        juce::MemoryBlock content;
        std::optional<Compression> compression = {}; ///< the archive's when not set
    };

    /** The maker's key and the device the package is for. */
    struct Signing
    {
        const MinisignSecretKey& key;
        juce::String deviceName;
    };

    /** Why these names make no package the updater would accept; empty when they do. */
    static juce::String checkNames (const juce::String& digestListName, const juce::StringArray& imageNames);

    /** The digest list of the images, in their order. */
    static juce::String makeDigestList (const std::vector<Entry>& images);

    /** Writes the images and then their digest list, named digestListName, to output (replacing
        it), and the digest list's signature when signing is given. Returns an error text, empty on
        success. */
    static juce::String write (const juce::File& output, const juce::String& digestListName,
                               const std::vector<Entry>& images, Compression compression = Compression::stored,
                               const Signing* signing = nullptr);

    /** The signature entry of a digest list (its bytes, under its entry name); an error text in
        problem, and no entry, when the names cannot be signed. */
    static std::optional<Entry> makeSignature (const juce::MemoryBlock& digestList, const juce::String& digestListName,
                                               const Signing& signing, juce::String& problem);

    /** Writes the entries as they stand, in order, as a ZIP archive (no checks: for odd packages
        too). Returns an error text, empty on success. */
    static juce::String writeArchive (juce::OutputStream& output, const std::vector<Entry>& entries,
                                      Compression compression = Compression::stored);
    static juce::String writeArchive (const juce::File& output, const std::vector<Entry>& entries,
                                      Compression compression = Compression::stored);
};
