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

    enum class UnsignedFirmwareAnswer
    {
        install,
        refuse,
        later ///< the owner is asked: FirmwareUpdater::answerUnsignedFirmwareQuestion tells the answer
    };

    /** The chosen firmware is not signed by a trusted key (signature says how, for the owner),
        and the engine is about to send the instrument the update's first command: whether to
        install it anyway. Asked once for a package; the engine waits for the answer, or its stop.
        A front end that does not ask refuses. */
    virtual UnsignedFirmwareAnswer askToInstallUnsignedFirmware (juce::String version, juce::String signature)
    {
        juce::ignoreUnused (version, signature);
        return UnsignedFirmwareAnswer::refuse;
    }

    /** The engine thread has not ended waitedMs after it was asked to stop, which it does at once
        on a sound machine. The engine goes on waiting for it rather than freeing what it still
        uses: tell the owner that the updater is still stopping. Called on the thread that stops
        the engine (the message thread), from inside that wait, so nothing the engine thread
        hands over runs meanwhile. */
    virtual void engineStopDelayed (int waitedMs) { juce::ignoreUnused (waitedMs); }
};
