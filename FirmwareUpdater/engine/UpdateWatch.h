#pragma once

#include "engine/FirmwareUpdaterCallback.h"
#include "engine/UpdateTracker.h"
#include "platform/SleepInhibitor.h"

/**
    The callback a front end hands to its engine: it forwards every report to the front end and,
    on the way, follows the update (UpdateTracker) and keeps the computer awake while one is under
    way. Give it the machine (watch) before the engine starts.
*/
class UpdateWatch : public FirmwareUpdaterCallback
{
public:
    explicit UpdateWatch (FirmwareUpdaterCallback& frontEnd);
    ~UpdateWatch() override;

    void watch (const FirmwareUpdater::StatesMachine& machine);
    const UpdateTracker& getTracker() const { return tracker; }

    /** Logs that the update was cut short, when one is under way; for a front end that quits. */
    void noteQuit (const juce::String& how);

    void stateChanged (juce::String previousState, juce::String newState) override;
    void updateTextField (juce::String name, juce::String text, bool visible) override;
    void updateButton (juce::String name, juce::String text, bool enabled) override;
    void print (juce::String text, bool verbose) override;
    void downloadingProgress (double progress) override;
    UnsignedFirmwareAnswer askToInstallUnsignedFirmware (juce::String version, juce::String signature) override;

private:
    FirmwareUpdaterCallback& frontEnd;
    UpdateTracker tracker;
    SleepInhibitor inhibitor;
};
