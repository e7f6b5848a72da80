#pragma once

#include "packages/MinisignPublicKey.h"
#include "packages/MinisignSignature.h"
#include "packages/Sodium.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

/**
    An Ed25519 secret key in minisign's file form, for the makers' tools: a line "untrusted
    comment: ..." and the base64 of the algorithms ("Ed", the password hashing "Sc" or none,
    the checksum "B2"), scrypt's salt and limits, and the key ID, the secret key and a BLAKE2b-256
    checksum of them, which with a password are XORed with scrypt's output.

    The secret stays in libsodium's guarded memory for the key's life.
*/
class MinisignSecretKey
{
public:
    /** scrypt's limits; minisign's own (and the default) are libsodium's "sensitive" ones. */
    struct PasswordHashing
    {
        std::uint64_t operations;
        std::uint64_t memoryBytes;

        static PasswordHashing sensitive();
    };

    /** Gives the password when the key is encrypted; nullopt when there is none to be had. */
    using PasswordSource = std::function<std::optional<std::string>()>;

    /** A key file is read no further than this. */
    static constexpr size_t maxFileBytes = 4096;

    /** A new key pair with a random key ID; null, with the reason, when libsodium cannot start. */
    static std::unique_ptr<MinisignSecretKey> generate (juce::String& problem);

    /** Reads a key file's bytes, asking password for the password only when the key is
        encrypted; null, with the reason (a wrong password among them), otherwise. */
    static std::unique_ptr<MinisignSecretKey> parse (const void* data, size_t size, const PasswordSource& password,
                                                     juce::String& problem);

    /** Reads a key file: a regular file only, no larger than maxFileBytes. */
    static std::unique_ptr<MinisignSecretKey> load (const juce::File& file, const PasswordSource& password,
                                                    juce::String& problem);

    MinisignPublicKey getPublicKey() const;

    /** The file form: encrypted with the password when one is given (with those limits),
        otherwise not encrypted. */
    juce::String toText (const std::string* password,
                         const PasswordHashing& hashing = PasswordHashing::sensitive()) const;

    /** The prehashed signature of a message with that trusted comment. */
    MinisignSignature sign (const void* message, size_t size, const juce::String& trustedComment,
                            const juce::String& untrustedComment) const;

private:
    MinisignSecretKey();

    MinisignText::KeyId keyId{};
    Sodium::SecretBytes secret{64};

    JUCE_DECLARE_NON_COPYABLE (MinisignSecretKey)
};
