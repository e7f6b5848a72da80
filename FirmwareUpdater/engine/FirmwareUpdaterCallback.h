#pragma once

#include <juce_core/juce_core.h>

/**
    What the engine reports to its front end. Every operation is called on the message thread
    while the engine thread waits for it to return, so an implementation must never wait for the
    engine thread from inside one of them.
*/
class FirmwareUpdaterCallback
{
public:
    virtual ~FirmwareUpdaterCallback() {}

    virtual void stateChanged (juce::String previousState, juce::String newState) = 0;
    virtual void updateTextField (juce::String name, juce::String text, bool visible) = 0;
    virtual void updateButton (juce::String name, juce::String text, bool enabled) = 0;
    virtual void print (juce::String text, bool verbose) = 0;
    virtual void downloadingProgress (double progress) = 0;
};
