#pragma once

#include "engine/FirmwareUpdater.h"

#include <memory>

/** The one place that chooses the definition document for a front end's engine: the definition
    file when it exists, else the built-in document, with the log line that says which. */
namespace DefinitionChoice
{
/** The built-in StateMachines.xml. */
juce::String builtInDocument();

/** The engine for deviceName on definitionFile when that file exists, else on builtInText, its
    packages found under the signature policy.
    Throws FirmwareUpdater::FirmwareUpdaterException for a faulty document; for a file, its reason
    starts by naming the file, and the log records the path and the reason as well. */
std::unique_ptr<FirmwareUpdater> createEngine (const juce::File& definitionFile, const juce::String& builtInText,
                                               const juce::String& deviceName, FirmwareUpdaterCallback* callback,
                                               juce::StringArray& firmwareFolders, const SignaturePolicy& signatures);
/** What to say when the document in use (the file when it exists, else the built-in text) has no
    machine for deviceName: "the definition document has no machine for 'NAME' (devices: 'A',
    'B')". */
juce::String noMachineFor (const juce::String& deviceName, const juce::File& definitionFile,
                           const juce::String& builtInText);
} // namespace DefinitionChoice
