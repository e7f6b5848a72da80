#include "packages/PackageWriter.h"

#include "packages/FirmwarePackages.h"
#include "packages/PackageArchive.h"
#include "packages/PackageSignature.h"
#include "packages/Sha256.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr int deflateLevel = 9;

// Entries get one fixed time so that a package's bytes depend on its content alone.
const juce::Time entryTime (2024, 0, 1, 0, 0);
} // namespace

namespace
{
/** Why the reader would refuse an entry of that name, or could not find its digest line: the
    same UTF-8 check as the archive's reader, and no line break (a digest line ends there). */
juce::String checkEntryName (const juce::String& what, const juce::String& name)
{
    // The bytes as they are kept: a string made laxly from bytes may hold an overlong NUL, which
    // the string's own length stops at.
    const auto bytes = name.toRawUTF8();

    if (name.isEmpty() || ! PackageArchive::isValidUtf8 (bytes, std::strlen (bytes)))
        return what + " " + name.quoted() + " is not a name the updater reads (UTF-8 text)";

    if (name.containsAnyOf ("\r\n"))
        return what + " " + name.quoted() + " holds a line break, which would end its digest line";

    return {};
}
} // namespace

juce::String PackageWriter::checkNames (const juce::String& digestListName, const juce::StringArray& imageNames)
{
    if (auto problem = checkEntryName ("the digest list name", digestListName); problem.isNotEmpty())
        return problem;

    if (! digestListName.endsWith (".sha"))
        return "the digest list name " + digestListName.quoted() + " does not end in \".sha\"";

    if (versionFromFileName (digestListName) < 0)
        return "no version in the digest list name " + digestListName.quoted();

    if (imageNames.size() + 1 > FirmwarePackages::maxEntries)
        return juce::String (imageNames.size()) + " images, more than a package may hold";

    juce::StringArray seen;
    juce::int64 nameBytes = 0;

    for (const auto& name : imageNames)
    {
        if (auto problem = checkEntryName ("the image name", name); problem.isNotEmpty())
            return problem;

        if (! name.endsWith (".syx"))
            return "the image name " + name.quoted() + " does not end in \".syx\"";

        if (seen.contains (name))
            return "two images are named " + name.quoted();

        seen.add (name);
        nameBytes += (juce::int64) name.getNumBytesAsUTF8();
    }

    if (nameBytes > FirmwarePackages::maxImageNameBytes)
        return "the images' names are longer together than the updater reads";

    return {};
}

juce::String PackageWriter::makeDigestList (const std::vector<Entry>& images)
{
    // The updater compares the digest before the first occurrence of a name, so a name that
    // stands inside a longer one (a.syx in ba.syx) must have its line first: shorter names lead.
    std::vector<const Entry*> ordered;

    for (const auto& image : images)
        ordered.push_back (&image);

    std::stable_sort (ordered.begin(), ordered.end(),
                      [] (const Entry* a, const Entry* b) { return a->name.length() < b->name.length(); });

    juce::String list;

    for (const auto* image : ordered)
        list << Sha256::ofData (image->content.getData(), image->content.getSize()) << "  " << image->name << "\n";

    return list;
}

std::optional<PackageWriter::Entry> PackageWriter::makeSignature (const juce::MemoryBlock& digestList,
                                                                  const juce::String& digestListName,
                                                                  const Signing& signing, juce::String& problem)
{
    problem = PackageSignature::checkSignable (signing.deviceName, digestListName);

    if (problem.isNotEmpty())
        return std::nullopt;

    const auto text = PackageSignature::sign (signing.key, digestList, digestListName, signing.deviceName);
    return Entry{PackageSignature::entryName (digestListName),
                 juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), Compression::stored};
}

juce::String PackageWriter::write (const juce::File& output, const juce::String& digestListName,
                                   const std::vector<Entry>& images, Compression compression, const Signing* signing)
{
    juce::StringArray names;

    for (const auto& image : images)
        names.add (image.name);

    if (auto problem = checkNames (digestListName, names); problem.isNotEmpty())
        return problem;

    auto entries = images;
    const auto list = makeDigestList (images);
    entries.push_back ({ digestListName, juce::MemoryBlock (list.toRawUTF8(), list.getNumBytesAsUTF8()) });

    if (signing != nullptr)
    {
        juce::String problem;
        auto signature = makeSignature (entries.back().content, digestListName, *signing, problem);

        if (!signature.has_value())
            return problem;

        entries.push_back (std::move (*signature));
    }

    return writeArchive (output, entries, compression);
}

juce::String PackageWriter::writeArchive (juce::OutputStream& output, const std::vector<Entry>& entries,
                                          Compression compression)
{
    juce::ZipFile::Builder builder;

    for (const auto& entry : entries)
        builder.addEntry (new juce::MemoryInputStream (entry.content, false),
                          entry.compression.value_or (compression) == Compression::deflated ? deflateLevel : 0,
                          entry.name, entryTime);

    if (! builder.writeToStream (output, nullptr))
        return "cannot write the archive";

    output.flush();
    return {};
}

juce::String PackageWriter::writeArchive (const juce::File& output, const std::vector<Entry>& entries,
                                          Compression compression)
{
    // Written beside the target and moved over it, so that a failure leaves no half package.
    juce::TemporaryFile temporary (output);

    {
        juce::FileOutputStream stream (temporary.getFile());

        if (! stream.openedOk())
            return "cannot write " + output.getFullPathName() + ": " + stream.getStatus().getErrorMessage();

        if (auto problem = writeArchive (stream, entries, compression); problem.isNotEmpty())
            return problem;

        if (stream.getStatus().failed())
            return "cannot write " + output.getFullPathName() + ": " + stream.getStatus().getErrorMessage();
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        return "cannot replace " + output.getFullPathName();

    return {};
}
