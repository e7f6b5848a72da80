#pragma once

#include "engine/FirmwareUpdater.h"

#include <memory>
#include <vector>

/**
    The analysis behind `tfu check` and `tfu graph`: a definition document loaded the way the
    updater loads it, the transitions of its machine, what the loader lets through but the engine
    will need, and the machine as a Graphviz graph.
*/
namespace tfu
{
/** A document loaded for one device name and console mode. */
struct LoadedDefinitions
{
    std::unique_ptr<FirmwareUpdater> updater; ///< null when the document is faulty
    juce::String reason;                      ///< the loader's reason when it is, without the window's
                                              ///< closing "The app will quit."
};

LoadedDefinitions loadDefinitions (const juce::String& documentText, const juce::String& deviceName, bool consoleMode);

/** The definition document a command names: the file FILE, or the built-in document without one. */
struct DocumentArgument
{
    juce::String text;
    juce::String error; ///< a usage error (no such file, too many arguments) when not empty
};

DocumentArgument readDocumentArgument (const juce::StringArray& positional);

/** What `tfu check` finds, and its exit status: 1 with the loader's reason for a faulty document,
    1 with the warnings when there is no machine for the device, else 0 with a summary of the
    machine and the warnings. */
struct CheckReport
{
    int status = 0;
    juce::String reason;
    juce::String summary;
    juce::StringArray warnings;
};

CheckReport checkDefinitions (const juce::String& documentText, const juce::String& deviceName, bool consoleMode);

/** One way from a state to another, with what takes it. Only targets that exist are listed. */
struct Transition
{
    juce::String from, to, label;
};

/** Every transition of the machine, state by state in name order, each state's in document order. */
std::vector<Transition> findTransitions (const FirmwareUpdater& updater);

/** The problems the loader does not check, one text each; empty for a sound machine. */
juce::StringArray findDefinitionWarnings (const FirmwareUpdater& updater);

/** The updater's machine as a DOT digraph; the updater must have a machine. */
juce::String makeDefinitionGraph (const FirmwareUpdater& updater);
} // namespace tfu
