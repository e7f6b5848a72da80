/*
 * Reads and writes minisign signature files and checks a signature against a public key. parse
 * fills the fields from the four lines and toText writes them back, so both must keep the same
 * offsets in the block of algorithm, key ID and signature. verify passes only when two Ed25519
 * checks succeed: one over the prehash of the message, one over globallySigned, which ties the
 * comment to that signature. Failures come back as a reason in words.
 */
#include "packages/MinisignSignature.h"

#include "packages/Sodium.h"

#include <sodium.h>

namespace
{
constexpr const char* untrustedPrefix = "untrusted comment: ";
constexpr const char* trustedPrefix = "trusted comment: ";
} // namespace

std::optional<MinisignSignature> MinisignSignature::parse (const void* data, size_t size, juce::String& problem)
{
    // Comes before the bytes are split into lines, so oversized input costs no further work;
    // exactly 4096 bytes still pass.
    if (size > maxFileBytes)
    {
        problem = "a signature is no larger than " + juce::String ((int)maxFileBytes) + " bytes";
        return std::nullopt;
    }

    const auto lines = MinisignText::readLines (data, size, problem);

    if (!lines.has_value())
        return std::nullopt;

    if (lines->size() != 4)
    {
        problem = "not a minisign signature (four lines: an untrusted comment, the signature, a trusted comment and "
                  "its signature)";
        return std::nullopt;
    }

    MinisignSignature result;
    const auto untrusted = MinisignText::readComment ((*lines)[0], untrustedPrefix);
    const auto trusted = MinisignText::readComment ((*lines)[2], trustedPrefix);

    if (!untrusted.has_value())
    {
        problem = "the first line is not an untrusted comment of at most 1024 bytes";
        return std::nullopt;
    }

    if (!trusted.has_value())
    {
        problem = "the third line is not a trusted comment of at most 1024 bytes";
        return std::nullopt;
    }

    // 2 bytes of algorithm at offset 0, 8 of key ID at 2 and 64 of signature at 10: 74 in all.
    std::array<std::uint8_t, 2 + 8 + 64> bytes{};

    if (!Sodium::decodeBase64 ((*lines)[1], bytes.data(), bytes.size()))
    {
        problem = "the signature is not the base64 of a minisign signature";
        return std::nullopt;
    }

    // The two kinds differ only in the case of the second letter. "Ed" signs the message itself,
    // so verify, which checks the hash, could not match it; the separate reason tells how to get a
    // usable signature.
    if (bytes[0] == 'E' && bytes[1] == 'd')
    {
        problem = "the signature is of minisign's legacy kind, not prehashed (\"Ed\"): sign again with minisign's "
                  "default (\"ED\")";
        return std::nullopt;
    }

    if (bytes[0] != 'E' || bytes[1] != 'D')
    {
        problem = "the signature is for an unknown algorithm (only prehashed Ed25519, \"ED\", is known)";
        return std::nullopt;
    }

    if (!Sodium::decodeBase64 ((*lines)[3], result.globalSignature.data(), result.globalSignature.size()))
    {
        problem = "the trusted comment's signature is not the base64 of 64 bytes";
        return std::nullopt;
    }

    std::copy (bytes.begin() + 2, bytes.begin() + 10, result.keyId.begin());
    std::copy (bytes.begin() + 10, bytes.end(), result.signature.begin());
    result.untrustedComment = *untrusted;
    result.trustedComment = *trusted;
    return result;
}

juce::String MinisignSignature::toText() const
{
    std::array<std::uint8_t, 2 + 8 + 64> bytes{'E', 'D'};
    std::copy (keyId.begin(), keyId.end(), bytes.begin() + 2);
    std::copy (signature.begin(), signature.end(), bytes.begin() + 10);
    return untrustedPrefix + untrustedComment + "\n" + Sodium::encodeBase64 (bytes.data(), bytes.size()) + "\n" +
           trustedPrefix + trustedComment + "\n" +
           Sodium::encodeBase64 (globalSignature.data(), globalSignature.size()) + "\n";
}

// The null key makes this plain, unkeyed BLAKE2b. The output size is part of the hash's
// parameters: another size gives a different hash, not a shortened one.
std::array<std::uint8_t, 64> MinisignSignature::prehash (const void* message, size_t size)
{
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash (hash.data(), hash.size(), static_cast<const unsigned char*> (message), size, nullptr, 0);
    return hash;
}

// The comment goes in without its prefix, line break or terminating NUL: a comment of 10 bytes
// gives 74 bytes.
juce::MemoryBlock MinisignSignature::globallySigned() const
{
    juce::MemoryBlock bytes (signature.data(), signature.size());
    bytes.append (trustedComment.toRawUTF8(), trustedComment.getNumBytesAsUTF8());
    return bytes;
}

juce::String MinisignSignature::verify (const MinisignPublicKey& key, const void* message, size_t size) const
{
    if (!Sodium::ready())
        return "the signature cannot be checked: libsodium does not start";

    // The ID is a label and proves nothing; comparing it first gives a clearer reason than a
    // failed check would.
    if (keyId != key.getKeyId())
        return "it is signed with the key " + MinisignText::keyIdText (keyId) + ", not " + key.getKeyIdText();

    const auto hash = prehash (message, size);

    if (crypto_sign_verify_detached (signature.data(), hash.data(), hash.size(), key.getKey().data()) != 0)
        return "the signature does not match the digest list";

    // The check above covers the message alone; without this second one a changed trusted comment
    // would go unnoticed.
    const auto comment = globallySigned();

    if (crypto_sign_verify_detached (globalSignature.data(), static_cast<const unsigned char*> (comment.getData()),
                                     comment.getSize(), key.getKey().data()) != 0)
        return "the trusted comment does not match its signature";

    return {};
}
