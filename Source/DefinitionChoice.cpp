/*
 * Builds the engine, and words the message about an unknown device, from one of two sources: the
 * definition file when it exists on disk, else the text compiled into the program. createEngine
 * and noMachineFor each look for the file themselves, so a file that appears or goes between the
 * two calls changes which document the message describes. A file that exists but is faulty ends in
 * an exception; the built-in text does not step in for it.
 */
#include "DefinitionChoice.h"

#include "BinaryData.h"
#include "engine/FirmwareUpdaterException.h"
#include "support/Logging.h"

namespace DefinitionChoice
{
juce::String builtInDocument()
{
    return juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
}

std::unique_ptr<FirmwareUpdater> createEngine (const juce::File& definitionFile, const juce::String& builtInText,
                                               const juce::String& deviceName, FirmwareUpdaterCallback* callback,
                                               juce::StringArray& firmwareFolders, const SignaturePolicy& signatures)
{
    // A folder at this path counts as no file, so it leads to the built-in text as a missing path
    // does.
    if (!definitionFile.existsAsFile())
    {
        auto engine = std::make_unique<FirmwareUpdater> (builtInText, deviceName, false, callback, firmwareFolders,
                                                         false, signatures);
        tfu_log ("Using inbuilt state machine definitions");
        return engine;
    }

    try
    {
        auto engine = std::make_unique<FirmwareUpdater> (definitionFile, deviceName, false, callback, firmwareFolders,
                                                         false, signatures);
        // Written after the constructor has returned, so this line in the log means that the
        // engine accepted the file.
        tfu_log ("Using state machine definition in " + definitionFile.getFullPathName());
        return engine;
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& exception)
    {
        const auto path = definitionFile.getFullPathName();
        // The log gets a single line: the reason is cut at its first blank line and its other line
        // breaks become spaces, so "Bad tag\nin state A\n\nDetails" is logged as "Bad tag in state
        // A".
        tfu_log ("Faulty state machine definition in " + path + ": " +
                 exception.getReason().upToFirstOccurrenceOf ("\n\n", false, false).replace ("\n", " "));
        // The type is kept because MainComponent chooses its message box by it, and the reason
        // goes on uncut.
        throw FirmwareUpdater::FirmwareUpdaterException (
            exception.getType(), "The definition document " + path + " is faulty:\n" + exception.getReason());
    }
}

juce::String noMachineFor (const juce::String& deviceName, const juce::File& definitionFile,
                           const juce::String& builtInText)
{
    const auto names = definitionFile.existsAsFile() ? FirmwareUpdater::getAvailableDeviceNames (definitionFile, false)
                                                     : FirmwareUpdater::getAvailableDeviceNames (builtInText, false);
    juce::StringArray quoted;

    for (const auto& name : names)
        quoted.add ("'" + name + "'");

    return "the definition document has no machine for '" + deviceName +
           "' (devices: " + (quoted.isEmpty() ? juce::String ("none") : quoted.joinIntoString (", ")) + ")";
}
} // namespace DefinitionChoice
