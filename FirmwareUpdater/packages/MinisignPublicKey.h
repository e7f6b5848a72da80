#pragma once

#include "packages/MinisignText.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

/**
    An Ed25519 public key in minisign's file form: a line "untrusted comment: ..." and the base64
    of the algorithm "Ed", the key ID (8 bytes) and the key (32 bytes).
*/
class MinisignPublicKey
{
public:
    using KeyId = MinisignText::KeyId;
    using Key = std::array<std::uint8_t, 32>;

    /** A key file is read no further than this. */
    static constexpr size_t maxFileBytes = 4096;

    MinisignPublicKey (const KeyId& keyId, const Key& key);

    /** Reads a key file's bytes; nullopt, with the reason, for anything that is not one. */
    static std::optional<MinisignPublicKey> parse (const void* data, size_t size, juce::String& problem);

    /** Reads a key file: a regular file only, no larger than maxFileBytes. */
    static std::optional<MinisignPublicKey> load (const juce::File& file, juce::String& problem);

    const KeyId& getKeyId() const { return keyId; }
    const Key& getKey() const { return key; }

    /** The key ID as minisign prints it (16 upper-case hexadecimal digits). */
    juce::String getKeyIdText() const { return MinisignText::keyIdText (keyId); }

    /** The key's line: the base64 that minisign's -P takes. */
    juce::String toBase64() const;

    /** The file form, with minisign's own comment ("minisign public key ID") when none is given. */
    juce::String toText (const juce::String& comment = {}) const;

private:
    KeyId keyId;
    Key key;
};
