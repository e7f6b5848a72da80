#pragma once

#include "SimulatedInstrument.h"

#include <functional>
#include <memory>

/**
    Does what the window asks of the instrument's owner. A front end forwards the reports it
    receives; a second or two after the built-in machines ask for a restart into the bootloader
    (the Quarn 7 pitch-wheel restart, the Aurelon's ROOT, SCALE and SETUP), the owner moves those
    controls (SimulatedInstrument::controlsMoved) and power-cycles the instrument into its
    bootloader, and it clicks an enabled "Install" button after a moment through clickButton. Once the update has finished it does nothing more, so a finished update
    does not start again by itself.

    The report operations are called on the message thread; clickButton is called on the message
    thread too. The owner acts once per request: a report repeated in the same state changes
    nothing. A request belongs to the state in which it was seen: a state change, or a button that
    no longer offers "Install", drops what is still pending, so that a late click never lands on
    another state's button. Its timers run on a thread of its own; destroying the owner (on the
    message thread) cancels everything pending.
*/
class SimulatedOwner
{
public:
    SimulatedOwner (SimulatedInstrument& instrument, std::function<void (juce::String buttonName)> clickButton);
    ~SimulatedOwner();

    void stateChanged (const juce::String& previousState, const juce::String& newState);
    void updateTextField (const juce::String& name, const juce::String& text, bool visible);
    void updateButton (const juce::String& name, const juce::String& text, bool enabled);

    /** Pause between seeing an instruction and acting on it (default about 1.5 s). */
    void setReactionTime (int milliseconds);

    /** An owner who does not give up (for fault campaigns): told that the update failed ("try
        again"), it power-cycles the instrument (the Aurelon into its bootloader, as its
        instructions ask) and goes on following the screen; it is done only once a success text
        is shown. */
    void setPersistent (bool persistent);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};
