#pragma once

#include "packages/MinisignPublicKey.h"

#include <juce_core/juce_core.h>

#include <vector>

/**
    The public keys whose signatures the updater believes, several at once so that keys can be
    rotated. A key's name is its file's name without ".pub" (letters, digits, ".", "_" and "-"),
    which is what the owner is shown beside the key ID.
*/
class TrustedKeys
{
public:
    struct Key
    {
        juce::String name; ///< fit to be shown: checked when the key is added
        MinisignPublicKey key;
        juce::String origin; ///< where it came from, for the log: "built in", a path...
    };

    /** Adds a key; the reason when it is refused (an unfit name, or a key of the same ID there
        already), empty when added. */
    juce::String add (const juce::String& name, const MinisignPublicKey& key, const juce::String& origin);

    /** Adds the key of a file, named after it; the reason when it cannot, empty when added. */
    juce::String addFile (const juce::File& file, const juce::String& origin);

    /** Adds every "*.pub" file of a folder that only the system's administrator can change (the
        folder, the folders above it and each file owned by root and writable by no one else;
        links are not followed). Returns one line for each file, or for the folder, left out, and
        why; a folder that does not exist is no problem. */
    juce::StringArray addSystemFolder (const juce::File& folder);

    /** Adds the keys of another set, keeping those already here; the reasons of those refused. */
    juce::StringArray addAll (const TrustedKeys& others);

    const Key* find (const MinisignPublicKey::KeyId& keyId) const;
    const std::vector<Key>& getKeys() const { return keys; }
    bool isEmpty() const { return keys.empty(); }

    /** The name of a key file, when it is fit to be shown: the file name without ".pub". */
    static juce::String nameOfFile (const juce::File& file, juce::String& problem);

    /** Why a name cannot be a key's name; empty when it can. */
    static juce::String checkName (const juce::String& name);

private:
    std::vector<Key> keys;
};
