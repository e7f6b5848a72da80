#pragma once

#include "engine/RequiredImages.h"

#include <juce_core/juce_core.h>

#include <vector>

/**
    What makes a package that the updater accepts fail to install later, for `tfu pack` and
    `tfu verify`: a version text the updater does not give back as written, a version ending in
    p0, images that are not System Exclusive data, and image names that the transfers of a
    machine never ask for.
*/
namespace PackageAudit
{
/** Why the version in the digest list's name can never install: the updater would offer and
    name images with another text. Empty when it comes back as written. */
juce::String checkVersion (const juce::String& digestListName);

/** A warning for a version ending in p0: the instrument reports patch 0 as no patch, so the check
    after a successful installation compares 1.2.0p0 with 1.2.0 and fails. Empty otherwise. */
juce::String warnAboutVersion (const juce::String& digestListName);

/** Why the image is not System Exclusive data (messages F0, data bytes, F7, perhaps followed by
    two bytes, which the sender leaves out); empty when it is. */
juce::String checkSysEx (const juce::String& name, const juce::MemoryBlock& content);

/** The images no transfer of the device asks for and the transfers that find no image. */
juce::StringArray checkAgainstMachine (const juce::StringArray& imageNames,
                                       const std::vector<RequiredImages::Request>& requested, const juce::String& deviceName);
} // namespace PackageAudit
