#pragma once

#include "engine/UnfinishedUpdates.h"

#include <juce_core/juce_core.h>

/** How the chosen firmware stands to the one the instrument has: what an install would do. */
namespace FirmwareComparison
{
enum class Kind
{
    unknown, ///< either version is not a version (no device, "Unknown", nothing chosen)
    upgrade, ///< the chosen version is newer
    sameVersion,
    downgrade ///< the chosen version is older
};

Kind compare (const juce::String& installedVersion, const juce::String& chosenVersion);

/** One plain sentence for the owner about a reinstall or a downgrade; empty otherwise. */
juce::String describe (Kind kind, const juce::String& deviceName, const juce::String& installedVersion,
                       const juce::String& chosenVersion);

/** What to tell the owner while the updater rests, about the instrument found (or, with none,
    the last one of the model whose update did not finish): that update is to be finished, which
    no version the instrument reports can tell; else the note of describe(). */
juce::String noteAtRest (const juce::String& deviceName, const juce::String& installedVersion,
                         const juce::String& chosenVersion);
} // namespace FirmwareComparison
