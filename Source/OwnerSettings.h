#pragma once

#include <juce_core/juce_core.h>

/**
    The one setting that outlives a run: whether only firmware signed by Trelvo is installed
    (the Preferences dialog's "Install only firmware signed by Trelvo"). It is kept as the line
    "require-signature=yes" in "quarn7-updater.conf" in the subfolder "Trelvo Firmware Updater" of
    $XDG_CONFIG_HOME (~/.config by default; ~/Library/Preferences on macOS).
*/
namespace OwnerSettings
{
juce::File file();

/** False when nothing is stored, or the file cannot be read as settings. */
bool requireSignature();

/** Stores the setting; the reason when it cannot, empty when stored. */
juce::String setRequireSignature (bool require);
} // namespace OwnerSettings
