#include "packages/Sodium.h"

#include <sodium.h>

namespace Sodium
{
bool ready()
{
    // sodium_init may be called from any thread, as often as one likes: 1 means it ran before.
    static const bool initialised = sodium_init() >= 0;
    return initialised;
}

bool decodeBase64 (const juce::String& text, void* out, size_t size)
{
    if (!ready() || !text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
        return false;

    const auto* characters = text.toRawUTF8();
    size_t decoded = 0;
    const char* end = nullptr;

    // Decoding into exactly size bytes fails on more; the end pointer tells of anything after the padding.
    if (sodium_base642bin (static_cast<unsigned char*> (out), size, characters, text.getNumBytesAsUTF8(), nullptr,
                           &decoded, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;

    return decoded == size && end == characters + text.getNumBytesAsUTF8();
}

juce::String encodeBase64 (const void* data, size_t size)
{
    if (!ready())
        return {};

    juce::HeapBlock<char> text (sodium_base64_encoded_len (size, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64 (text.get(), sodium_base64_encoded_len (size, sodium_base64_VARIANT_ORIGINAL),
                       static_cast<const unsigned char*> (data), size, sodium_base64_VARIANT_ORIGINAL);
    return juce::String (text.get());
}

SecretBytes::SecretBytes (size_t size)
{
    if (ready())
        bytes = static_cast<unsigned char*> (sodium_malloc (size));

    if (bytes != nullptr)
    {
        length = size;
        sodium_memzero (bytes, length);
    }
}

SecretBytes::~SecretBytes()
{
    // sodium_free wipes the memory before it lets it go.
    if (bytes != nullptr)
        sodium_free (bytes);
}
} // namespace Sodium
