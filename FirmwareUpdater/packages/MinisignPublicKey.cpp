/*
 * Converts Ed25519 public keys between minisign's two-line text form and an object holding the key
 * ID and the key. load reads a file under a size limit and passes its bytes to parse, which builds
 * a key only after each check has passed and otherwise gives a reason. toBase64 and toText go the
 * other way, with the same byte layout.
 */
#include "packages/MinisignPublicKey.h"

#include "packages/RegularFileStream.h"
#include "packages/Sodium.h"

namespace
{
constexpr const char* commentPrefix = "untrusted comment: ";
} // namespace

MinisignPublicKey::MinisignPublicKey (const KeyId& id, const Key& publicKey) : keyId (id), key (publicKey) {}

std::optional<MinisignPublicKey> MinisignPublicKey::parse (const void* data, size_t size, juce::String& problem)
{
    if (size > maxFileBytes)
    {
        problem = "a public key file is no larger than " + juce::String ((int)maxFileBytes) + " bytes";
        return std::nullopt;
    }

    const auto lines = MinisignText::readLines (data, size, problem);

    if (!lines.has_value())
        return std::nullopt;

    if (lines->size() != 2 || !MinisignText::readComment ((*lines)[0], commentPrefix).has_value())
    {
        problem = "not a minisign public key (a line \"untrusted comment: ...\", then the key)";
        return std::nullopt;
    }

    // Algorithm, key ID and key: 2 + 8 + 32 = 42 bytes, which are 56 base64 characters without
    // padding.
    std::array<std::uint8_t, 2 + 8 + 32> bytes{};

    if (!Sodium::decodeBase64 ((*lines)[1], bytes.data(), bytes.size()))
    {
        problem = "the key is not the base64 of a minisign public key";
        return std::nullopt;
    }

    if (bytes[0] != 'E' || bytes[1] != 'd')
    {
        problem = "the key is for an unknown algorithm (only Ed25519, \"Ed\", is known)";
        return std::nullopt;
    }

    KeyId id;
    Key publicKey;
    // Bytes 2 to 9 are the key ID, and bytes 10 to 41 the key.
    std::copy (bytes.begin() + 2, bytes.begin() + 10, id.begin());
    std::copy (bytes.begin() + 10, bytes.end(), publicKey.begin());
    return MinisignPublicKey (id, publicKey);
}

std::optional<MinisignPublicKey> MinisignPublicKey::load (const juce::File& file, juce::String& problem)
{
    auto stream = RegularFileStream::open (file, problem);

    if (stream == nullptr)
        return std::nullopt;

    juce::MemoryBlock bytes;

    // Asks for one byte more than allowed: if 4097 bytes arrive, the file is too large even though
    // its reported length said otherwise.
    if (stream->getTotalLength() > (juce::int64)maxFileBytes ||
        stream->readIntoMemoryBlock (bytes, (ssize_t)maxFileBytes + 1) > maxFileBytes)
    {
        problem = "a public key file is no larger than " + juce::String ((int)maxFileBytes) + " bytes";
        return std::nullopt;
    }

    return parse (bytes.getData(), bytes.getSize(), problem);
}

juce::String MinisignPublicKey::toBase64() const
{
    // Must match the layout that parse takes apart.
    std::array<std::uint8_t, 2 + 8 + 32> bytes{'E', 'd'};
    std::copy (keyId.begin(), keyId.end(), bytes.begin() + 2);
    std::copy (key.begin(), key.end(), bytes.begin() + 10);
    return Sodium::encodeBase64 (bytes.data(), bytes.size());
}

juce::String MinisignPublicKey::toText (const juce::String& comment) const
{
    return commentPrefix + (comment.isNotEmpty() ? comment : "minisign public key " + getKeyIdText()) + "\n" +
           toBase64() + "\n";
}
