/*
 * Finds reasons why a package would not install, working on names and bytes alone. Every check
 * returns text or a list, empty when it has nothing to report, and keeps no state, so callers may
 * run them in any order and collect the results. The version checks read the version out of the
 * digest list's name, the image check walks the bytes once, and the machine check compares two
 * sets of names in both directions.
 */
#include "PackageAudit.h"

#include "DemoPackages.h"
#include "packages/FirmwarePackages.h"

namespace PackageAudit
{
namespace
{
constexpr int unsentTrailingBytes = 2;

juce::String hexByte (juce::uint8 byte)
{
    return "0x" + juce::String::toHexString ((int)byte).paddedLeft ('0', 2).toUpperCase();
}
} // namespace

juce::String checkVersion (const juce::String& digestListName)
{
    const auto version = versionTextFromFileName (digestListName);
    const auto problem = DemoPackages::checkVersion (version);

    if (problem.isEmpty())
        return {};

    return problem + ": the updater would offer it as " +
           MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (version)) +
           " and look for images of that name";
}

juce::String warnAboutVersion (const juce::String& digestListName)
{
    const auto version = versionTextFromFileName (digestListName);

    // A version that checkVersion() already refuses gets no second message here.
    if (!version.endsWith ("p0") || DemoPackages::checkVersion (version).isNotEmpty())
        return {};

    return "the version " + version + " ends in p0, which the instrument reports as " + version.dropLastCharacters (2) +
           ": the check after a successful installation fails";
}

juce::String checkSysEx (const juce::String& name, const juce::MemoryBlock& content)
{
    const auto* bytes = static_cast<const juce::uint8*> (content.getData());
    const auto size = (juce::int64)content.getSize();
    // One past the latest end byte, and 0 as long as no message has been completed.
    juce::int64 lastEnd = 0;
    bool inMessage = false;

    for (juce::int64 i = 0; i < size; ++i)
    {
        const auto byte = bytes[i];
        const bool expected = inMessage ? (byte < 0x80 || byte == 0xf7) : byte == 0xf0;

        // Take F0 01 F7 12 34: byte 3 is unexpected, but lastEnd is 3 and 5 - 3 is 2, so the image
        // passes. With one more byte the rest is 3 long and byte 3 is reported.
        if (!expected)
        {
            // What follows the last message may be the two bytes the sender leaves out.
            if (lastEnd > 0 && size - lastEnd <= unsentTrailingBytes)
                return {};

            return name + " is not System Exclusive data (byte " + juce::String (i) + " is " + hexByte (byte) + ")";
        }

        inMessage = byte != 0xf7;

        if (!inMessage)
            lastEnd = i + 1;
    }

    if (lastEnd == 0 && !inMessage)
        return name + " is not System Exclusive data (it holds no message)";

    // The two trailing bytes may themselves look like a new message: F0 01 F7 F0 01 ends inside
    // one, yet 5 - 3 is 2, so it passes.
    if (inMessage && !(lastEnd > 0 && size - lastEnd <= unsentTrailingBytes))
        return name + " is not System Exclusive data (its last message has no end byte 0xF7)";

    return {};
}

juce::StringArray checkAgainstMachine (const juce::StringArray& imageNames,
                                       const std::vector<RequiredImages::Request>& requested,
                                       const juce::String& deviceName)
{
    juce::StringArray problems, requestedNames;

    for (const auto& image : requested)
        requestedNames.addIfNotAlreadyThere (image.entryName);

    for (const auto& name : imageNames)
        if (!requestedNames.contains (name))
            problems.add (name + " is never asked for by a transfer of '" + deviceName + "' (they ask for " +
                          requestedNames.joinIntoString (", ") + ")");

    for (const auto& image : RequiredImages::findMissing (imageNames, requested))
        problems.add ("the transfer '" + image.messageKind + "' of state '" + image.state + "' finds no " +
                      image.entryName);

    return problems;
}
} // namespace PackageAudit
