#pragma once

#include "engine/FirmwareUpdaterCallback.h"

#include <juce_core/juce_core.h>

#include <ostream>

/**
    --events jsonl: every report of the engine as one JSON object a line, with a time stamp, for
    scripts that follow an update without reading its prose. It forwards each report to the next
    callback unchanged. Message thread only, as every report.

    Lines: {"time", "event": "state", "from", "to"}, {"event": "text", "name", "text", "visible"},
    {"event": "button", "name", "text", "enabled"}, {"event": "print", "text", "verbose"},
    {"event": "progress", "progress"}, {"event": "question", "name": "unsigned firmware", "text",
    "version", "signature"} when the owner is asked whether to install firmware not signed by
    Trelvo, {"event": "answer", "name", "install"} with the answer and, last, {"event": "outcome",
    "status", "result", "state"}.
*/
class EventStream : public FirmwareUpdaterCallback
{
public:
    EventStream (std::ostream& output, FirmwareUpdaterCallback& next);

    void stateChanged (juce::String previousState, juce::String newState) override;
    void updateTextField (juce::String name, juce::String text, bool visible) override;
    void updateButton (juce::String name, juce::String text, bool enabled) override;
    void print (juce::String text, bool verbose) override;
    void downloadingProgress (double progress) override;
    UnsignedFirmwareAnswer askToInstallUnsignedFirmware (juce::String version, juce::String signature) override;

    /** The owner's answer to the question about unsigned firmware. */
    void unsignedFirmwareAnswered (bool install);

    void engineStopDelayed (int waitedMs) override;

    /** The run's end: the front end's exit status, what it means (RunOutcome::resultName) and the
        state it ended in. */
    void outcome (int status, const juce::String& result);

private:
    void write (const char* event, std::initializer_list<std::pair<const char*, juce::var>> properties);

    std::ostream& output;
    FirmwareUpdaterCallback& next;
    juce::String currentState;
};
