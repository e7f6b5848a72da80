#pragma once

#include "engine/FirmwareUpdater.h"

/**
    Whether a click on a button does anything where the machine is. The engine acts on a click only
    in a state with a Button instruction of its own for that button; one left enabled by an earlier
    state (between the phases of an update, while the instrument restarts) takes no click, so the
    front ends show it disabled and say why.
*/
namespace ButtonAvailability
{
bool takesClick (const FirmwareUpdater::StatesMachine* machine, const juce::String& stateName,
                 const juce::String& buttonName);

/** Why a button that the document left enabled takes no click: during an update, the instrument
    is restarting between two phases; otherwise the empty text. */
juce::String reasonForNoClick (bool updateUnderWay);
} // namespace ButtonAvailability
