/*
 * Judges a click by the named state's own target for the button, and words the reason shown during
 * an update.
 */
#include "ButtonAvailability.h"

#include "engine/FirmwareUpdaterStatesMachine.h"

namespace ButtonAvailability
{
bool takesClick (const FirmwareUpdater::StatesMachine* machine, const juce::String& stateName,
                 const juce::String& buttonName)
{
    const auto* state = machine != nullptr ? machine->findState (stateName) : nullptr;

    if (state == nullptr)
        return false;

    // A target that names no state of this machine counts as none.
    const auto target = state->getButtonTarget (buttonName);
    return target.isNotEmpty() && machine->findState (target) != nullptr;
}

juce::String reasonForNoClick (bool updateUnderWay)
{
    return updateUnderWay ? TRANS ("the instrument is restarting; this step cannot be cancelled") : juce::String();
}
} // namespace ButtonAvailability
