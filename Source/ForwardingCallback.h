#pragma once

#include "engine/FirmwareUpdaterCallback.h"

#include <iosfwd>

class Simulation;

/**
    Stands between the engine and the window: every report goes on to the window (the target,
    which stays pure UI), the definition document's print messages go to standard output, which
    is theirs alone, and in a simulated run the simulated owner sees every report and the text
    fields are echoed on the diagnostic stream (standard error), so that such a run can be
    followed and checked from the terminal too.

    The target is set once the window exists and reset before it goes; reports without a target
    reach only the other listeners. Message thread only, like every report.
*/
class ForwardingCallback : public FirmwareUpdaterCallback
{
public:
    ForwardingCallback (std::ostream& standardOutput, std::ostream& diagnostics, Simulation* simulation);

    void setTarget (FirmwareUpdaterCallback* window);

    void stateChanged (juce::String previousState, juce::String newState) override;
    void updateTextField (juce::String name, juce::String text, bool visible) override;
    void updateButton (juce::String name, juce::String text, bool enabled) override;
    void print (juce::String text, bool verbose) override;
    void downloadingProgress (double progress) override;
    UnsignedFirmwareAnswer askToInstallUnsignedFirmware (juce::String version, juce::String signature) override;
    void engineStopDelayed (int waitedMs) override;

private:
    std::ostream& out;
    std::ostream& diagnostics;
    Simulation* simulation;
    FirmwareUpdaterCallback* target = nullptr;
};
