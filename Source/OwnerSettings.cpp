/*
 * Keeps a yes/no choice as a line of text in a small file in the user's configuration folder.
 * Reader and writer both ask file() for the path at each call, so nothing is cached between them.
 * The reader turns every failure into "no", while the writer reports its failures as text.
 */
#include "OwnerSettings.h"

#include "packages/RegularFileStream.h"

#include <cstdlib>

namespace
{
constexpr int maxFileBytes = 4096;
// setRequireSignature spells this line out itself, so the two must be changed together.
const char* const requireSignatureLine = "require-signature=yes";

juce::File configFolder()
{
#if JUCE_MAC
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Preferences");
#else
    const char* configHome = std::getenv ("XDG_CONFIG_HOME");

    // As XDG says: a relative path is to be ignored.
    if (configHome != nullptr && configHome[0] == '/')
        return juce::File (juce::String::fromUTF8 (configHome));

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");
#endif
}
} // namespace

namespace OwnerSettings
{
juce::File file()
{
    return configFolder().getChildFile ("Trelvo Firmware Updater").getChildFile ("quarn7-updater.conf");
}

bool requireSignature()
{
    juce::String problem;
    auto stream = RegularFileStream::open (file(), problem);

    if (stream == nullptr || stream->getTotalLength() > maxFileBytes)
        return false;

    juce::MemoryBlock bytes;
    stream->readIntoMemoryBlock (bytes, maxFileBytes);
    const auto lines = juce::StringArray::fromLines (bytes.toString());
    // Matches a whole line, case included: "require-signature=Yes" or a trailing space reads as
    // no.
    return lines.contains (requireSignatureLine);
}

juce::String setRequireSignature (bool require)
{
    const auto target = file();
    const auto folder = target.getParentDirectory();

    // Comes first because the temporary file is made in this folder; a folder already there counts
    // as success.
    if (!folder.createDirectory())
        return "cannot make the folder " + folder.getFullPathName();

    // Written beside it and moved over it, so that a failure leaves the old setting whole.
    juce::TemporaryFile temporary (target);

    if (!temporary.getFile().replaceWithText (
            "# The Quarn 7 Firmware Updater's settings (its Preferences)\nrequire-signature=" +
            juce::String (require ? "yes" : "no") + "\n"))
        return "cannot write " + target.getFullPathName();

    if (!temporary.overwriteTargetFileWithTemporary())
        return "cannot replace " + target.getFullPathName();

    return {};
}
} // namespace OwnerSettings
