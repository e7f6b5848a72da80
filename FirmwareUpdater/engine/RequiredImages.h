#pragma once

#include "engine/FirmwareUpdater.h"

#include <juce_core/juce_core.h>

#include <vector>

/**
    The images a machine's transfers ask for at a version, and whether a package holds them all.
    The engine offers only packages that do, checks the chosen one again before an update's first
    erase or transfer, and the toolbox (tfu pack, verify, list) applies the same rule.
*/
namespace RequiredImages
{
/** An image that a transfer of a machine asks for with one version text. */
struct Request
{
    juce::String state, messageKind, entryName;
};

/** The images the machine's transfers ask for with that version (the built-in device commands
    left out), state by state in name order; a check other than "versionNumber" never runs its
    instructions, so its transfers are not counted. */
std::vector<Request> find (const FirmwareUpdater::StatesMachine& machine, const juce::String& version);

/** The requests whose image is not among the names, in order. */
std::vector<Request> findMissing (const juce::StringArray& imageNames, const std::vector<Request>& requested);

/** Why the machine of the device cannot install a package of that version with these images:
    the images it lacks and the states that send them; empty when it holds them all. */
juce::String checkPackage (const FirmwareUpdater::StatesMachine& machine, const juce::String& deviceName,
                           const juce::String& version, const std::vector<FirmwarePackages::Image>& images);
} // namespace RequiredImages
