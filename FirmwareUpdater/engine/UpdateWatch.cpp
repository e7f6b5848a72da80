/*
 * Sits between the engine and a front end and passes each report on unchanged. State changes and
 * progress go to the tracker first, whose listener takes or releases the sleep inhibitor, so a
 * front end that asks the tracker during a report already sees the new situation. The front end is
 * held by reference and must outlive this object.
 */
#include "engine/UpdateWatch.h"

#include "support/Logging.h"

UpdateWatch::UpdateWatch (FirmwareUpdaterCallback& frontEndToCall) : frontEnd (frontEndToCall)
{
    // The listener captures this, which holds because the tracker is a member and goes with the
    // object.
    tracker.addListener (
        [this] (bool underWay)
        {
            if (underWay)
                inhibitor.acquire();
            else
                inhibitor.release();
        });
}

UpdateWatch::~UpdateWatch() = default;

void UpdateWatch::watch (const FirmwareUpdater::StatesMachine& machine)
{
    tracker.watch (machine);
}

void UpdateWatch::noteQuit (const juce::String& how)
{
    if (tracker.isUnderWay())
        tfu_log ("Update interrupted (" + how + ") in State '" + tracker.getStateName() +
                 "': the instrument may stay in its bootloader until it is installed again");

    // Released even when no update is under way. The tracker is not told, so it still reports the
    // update as it was.
    inhibitor.release();
}

void UpdateWatch::stateChanged (juce::String previousState, juce::String newState)
{
    tracker.stateEntered (newState);
    frontEnd.stateChanged (previousState, newState);
}

void UpdateWatch::updateTextField (juce::String name, juce::String text, bool visible)
{
    frontEnd.updateTextField (name, text, visible);
}

void UpdateWatch::updateButton (juce::String name, juce::String text, bool enabled)
{
    frontEnd.updateButton (name, text, enabled);
}

void UpdateWatch::print (juce::String text, bool verbose)
{
    frontEnd.print (text, verbose);
}

void UpdateWatch::downloadingProgress (double progress)
{
    tracker.progressChanged (progress);
    frontEnd.downloadingProgress (progress);
}

FirmwareUpdaterCallback::UnsignedFirmwareAnswer UpdateWatch::askToInstallUnsignedFirmware (juce::String version,
                                                                                           juce::String signature)
{
    return frontEnd.askToInstallUnsignedFirmware (version, signature);
}
