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

/** What is known of the instrument's last update in this run. */
enum class LastUpdate
{
    none,      ///< no update known
    succeeded, ///< an update ended in success in this run: the instrument holds the chosen firmware
    unfinished ///< an update began and did not end in success: its version alone proves nothing
};

/** The note for the owner beside the installed version, or empty. With no instrument there, only
    the record of an earlier update of the model that did not finish is named (connect it to
    finish). With one: an unfinished update of this run, or an earlier one recorded for this
    instrument, is to be finished, whatever version the instrument reports; after a successful
    update there is nothing to say; otherwise a reinstall or a downgrade is named. */
juce::String noteFor (LastUpdate lastUpdate, bool instrumentThere, const juce::String& deviceName,
                      const juce::String& installedVersion, const juce::String& chosenVersion);
} // namespace FirmwareComparison
