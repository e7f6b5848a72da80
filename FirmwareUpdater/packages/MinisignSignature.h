#pragma once

#include "packages/MinisignPublicKey.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

/**
    A minisign signature in its file form, the prehashed kind only ("ED": Ed25519 over the
    BLAKE2b-512 of the message):

        untrusted comment: TEXT
        base64 of "ED", the key ID (8 bytes) and the signature (64 bytes)
        trusted comment: TEXT
        base64 of the global signature: Ed25519 over the signature and the trusted comment

    The trusted comment is signed with the message; the untrusted one is not, and is never shown.
*/
struct MinisignSignature
{
    using Signature = std::array<std::uint8_t, 64>;

    /** A signature file is read no further than this. */
    static constexpr size_t maxFileBytes = 4096;

    /** Reads a signature file's bytes; nullopt, with the reason, for anything that is not one of
        the prehashed kind. */
    static std::optional<MinisignSignature> parse (const void* data, size_t size, juce::String& problem);

    juce::String toText() const;

    /** Why the signature does not vouch for the message and the trusted comment with that key;
        empty when it does. */
    juce::String verify (const MinisignPublicKey& key, const void* message, size_t size) const;

    /** The BLAKE2b-512 of a message: what the prehashed signature signs. */
    static std::array<std::uint8_t, 64> prehash (const void* message, size_t size);

    /** What the global signature signs: the signature, then the trusted comment's bytes. */
    juce::MemoryBlock globallySigned() const;

    MinisignPublicKey::KeyId keyId{};
    Signature signature{};
    juce::String untrustedComment, trustedComment;
    Signature globalSignature{};
};
