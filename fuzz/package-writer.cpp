// Fuzzes the round trip from the package writer to the updater's verifier: the input, split at
// 0xFF bytes, is a digest list's name and then image names and contents in turns, each name made
// text as bytes from outside are. Whatever names the writer takes (tfu pack writes with them),
// the package it writes is accepted by the verifier, with its version and every image and digest.

#include "packages/FirmwarePackages.h"
#include "packages/PackageWriter.h"
#include "packages/Sha256.h"
#include "support/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    std::vector<juce::MemoryBlock> fields (1);

    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0xff)
            fields.emplace_back();
        else
            fields.back().append (data + i, 1);
    }

    const auto text = [] (const juce::MemoryBlock& bytes)
    { return Utf8::toText (static_cast<const char*> (bytes.getData()), bytes.getSize()); };

    // A size check of the input's own: the writer's limits are the verifier's, and far larger.
    if (fields.size() > 65)
        return 0;

    const auto digestListName = text (fields[0]);
    std::vector<PackageWriter::Entry> images;
    juce::StringArray names;

    for (std::size_t i = 1; i + 1 < fields.size(); i += 2)
    {
        images.push_back ({text (fields[i]), fields[i + 1]});
        names.add (images.back().name);
    }

    if (PackageWriter::checkNames (digestListName, names).isNotEmpty())
        return 0;

    // As PackageWriter::write writes it, here into memory, stored or deflated by the input's size.
    auto entries = images;
    const auto list = PackageWriter::makeDigestList (images);
    entries.push_back ({digestListName, juce::MemoryBlock (list.toRawUTF8(), list.getNumBytesAsUTF8())});
    juce::MemoryOutputStream package;
    const auto compression = size % 2 == 0 ? PackageWriter::Compression::stored : PackageWriter::Compression::deflated;

    if (PackageWriter::writeArchive (package, entries, compression).isNotEmpty())
        std::abort();

    const auto verification = FirmwarePackages::verify (package.getData(), package.getDataSize());

    if (!verification.isAccepted() || verification.version != versionFromFileName (digestListName) ||
        verification.images.size() != images.size())
        std::abort();

    for (std::size_t i = 0; i < images.size(); ++i)
        if (verification.images[i].name != images[i].name ||
            verification.images[i].digest != Sha256::ofData (images[i].content.getData(), images[i].content.getSize()))
            std::abort();

    return 0;
}
