// Fuzzes the readers of the makers' signatures: the first byte chooses one, the rest is its input.
//   0  a package's signature entry, checked against a digest list with a trusted key
//   1  a minisign public key file
//   2  a minisign secret key file (without a password: an encrypted one is refused unread)
//   3  a trusted comment (a line of printable ASCII, as the signature's reader passes it on)
// Whatever a reader accepts must read back from the form it writes.

#include "packages/MinisignPublicKey.h"
#include "packages/MinisignSecretKey.h"
#include "packages/MinisignSignature.h"
#include "packages/MinisignText.h"
#include "packages/PackageSignature.h"
#include "packages/TrustedKeys.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
// The simulator's demo key: the seeds of fuzz/corpus/signatures/ are signed with it.
const char* const trustedKey = "untrusted comment: minisign public key 8A778CC44821C922\n"
                               "RWQiySFIxIx3ildRNq14S2pPM7u46UAGVePsi5yRYiR6aCwPTgwmA1g/\n";

const TrustedKeys& keys()
{
    static const TrustedKeys trusted = []
    {
        TrustedKeys result;
        juce::String problem;
        result.add ("demo", *MinisignPublicKey::parse (trustedKey, std::strlen (trustedKey), problem), "fuzzer");
        return result;
    }();
    return trusted;
}

void checkSignatureEntry (const std::uint8_t* data, std::size_t size)
{
    const juce::String listText (
        "a70d3bce042c8970226f1cac04abf700f2df06bdcb384cec672d8df7ee91a71a  aurln-fw-1.2.0.syx\n");
    const juce::MemoryBlock list (listText.toRawUTF8(), listText.getNumBytesAsUTF8());
    const juce::MemoryBlock entry (data, size);
    const auto result = PackageSignature::check (list, "aurln-fw-1.2.0.sha", entry, {&keys(), "Aurelon", false});

    if (result.status == PackageSignature::Status::bad && result.problem.isEmpty())
        __builtin_trap(); // a refusal always has its reason

    juce::String problem;

    if (const auto signature = MinisignSignature::parse (data, size, problem))
    {
        const auto text = signature->toText();
        const auto again = MinisignSignature::parse (text.toRawUTF8(), text.getNumBytesAsUTF8(), problem);

        if (!again.has_value() || again->signature != signature->signature || again->keyId != signature->keyId ||
            again->trustedComment != signature->trustedComment)
            __builtin_trap();
    }
}

void readPublicKey (const std::uint8_t* data, std::size_t size)
{
    juce::String problem;

    if (const auto key = MinisignPublicKey::parse (data, size, problem))
    {
        const auto text = key->toText();
        const auto again = MinisignPublicKey::parse (text.toRawUTF8(), text.getNumBytesAsUTF8(), problem);

        if (!again.has_value() || again->getKey() != key->getKey() || again->getKeyId() != key->getKeyId())
            __builtin_trap();
    }
}

void readSecretKey (const std::uint8_t* data, std::size_t size)
{
    juce::String problem;
    const auto key = MinisignSecretKey::parse (
        data, size, [] { return std::optional<std::string>(); }, problem);

    if (key == nullptr && problem.isEmpty())
        __builtin_trap();
}

void readTrustedComment (const std::uint8_t* data, std::size_t size)
{
    // As a signature's reader hands it over: a line of printable ASCII.
    juce::String problem;
    const auto lines = MinisignText::readLines (data, size, problem);

    if (!lines.has_value() || lines->size() != 1)
        return;

    const auto& comment = (*lines)[0];
    juce::String device, list;

    if (PackageSignature::readTrustedComment (comment, device, list) &&
        PackageSignature::trustedComment (device, list) != comment)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;

    switch (data[0] % 4)
    {
    case 0:
        checkSignatureEntry (data + 1, size - 1);
        break;
    case 1:
        readPublicKey (data + 1, size - 1);
        break;
    case 2:
        readSecretKey (data + 1, size - 1);
        break;
    default:
        readTrustedComment (data + 1, size - 1);
        break;
    }

    return 0;
}
