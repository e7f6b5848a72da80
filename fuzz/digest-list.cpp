// Fuzzes the digest-list parser: the input is the content of a package's ".sha" entry, packed with
// two fixed images into a package that is then verified. Any text must be accepted or rejected.

#include "packages/FirmwarePackages.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace
{
// The images the seed digest lists name (fuzz/corpus/digest-list/).
const char* const imageNames[] = {"quarn7-fw2-1.2.0.syx", "quarn7-fw3-1.2.0.syx"};

const juce::uint8 imageContents[][5] = {{0xF0, 0x04, 0x0C, 0x00, 0xF7}, {0xF0, 0x04, 0x0C, 0x01, 0xF7}};

/** The entry reads the bytes in place: they outlive the builder. ZIP times start in 1980. */
void addEntry (juce::ZipFile::Builder& builder, const void* content, std::size_t size, const juce::String& name)
{
    builder.addEntry (new juce::MemoryInputStream (content, size, false), 0, name, juce::Time (2026, 0, 1, 0, 0));
}

juce::MemoryBlock packageWithDigestList (const std::uint8_t* digestList, std::size_t size)
{
    juce::ZipFile::Builder builder;

    for (int i = 0; i < (int)std::size (imageNames); ++i)
        addEntry (builder, imageContents[i], sizeof (imageContents[i]), imageNames[i]);

    addEntry (builder, digestList, size, "quarn7-fw-1.2.0.sha");

    juce::MemoryOutputStream package;
    builder.writeToStream (package, nullptr);
    return package.getMemoryBlock();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto package = packageWithDigestList (data, size);
    juce::MemoryInputStream stream (package, false);
    const auto verification = FirmwarePackages::verify (stream);

    if (verification.isAccepted() && verification.imageCount != (int)std::size (imageNames))
        __builtin_trap(); // an accepted package had every image checked

    return 0;
}
