#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/**
    libsodium, the crypto library of the package signatures, set up once, and the strict base64 of
    minisign's files (the standard alphabet, padded, nothing else in the text).
*/
namespace Sodium
{
/** True once libsodium is ready to use; false only when it cannot start (nothing verifies then). */
bool ready();

/** Decodes text that is exactly the base64 of size bytes into out; false for anything else. */
bool decodeBase64 (const juce::String& text, void* out, size_t size);

juce::String encodeBase64 (const void* data, size_t size);

/**
    Bytes that hold a secret: kept in memory of libsodium's own (guarded, locked where the system
    allows it) and wiped when they go.
*/
class SecretBytes
{
public:
    explicit SecretBytes (size_t size);
    ~SecretBytes();

    unsigned char* data() { return bytes; }
    const unsigned char* data() const { return bytes; }
    size_t size() const { return length; }

    /** False when the memory could not be had. */
    bool isValid() const { return bytes != nullptr; }

private:
    unsigned char* bytes = nullptr;
    size_t length = 0;

    JUCE_DECLARE_NON_COPYABLE (SecretBytes)
};
} // namespace Sodium
