#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/**
    SHA-256 over data given piece by piece, so that an image can be hashed while it is read. The
    one place that knows which library computes it.
*/
class Sha256
{
public:
    Sha256();
    ~Sha256();

    void update (const void* data, size_t size);

    /** The digest of everything given so far, as 64 lower-case hexadecimal digits. Ends the
        computation: call it once. */
    juce::String finishAsHex();

    /** The digest of one block of data, as 64 lower-case hexadecimal digits. */
    static juce::String ofData (const void* data, size_t size);

private:
    struct Context;
    std::unique_ptr<Context> context;

    JUCE_DECLARE_NON_COPYABLE (Sha256)
};
