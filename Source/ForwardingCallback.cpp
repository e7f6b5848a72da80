/*
 * Fans the engine's reports out to the window, the simulation and two text streams, each of which
 * may be there or not except the streams. Window and simulation are plain pointers that this class
 * does not own, and each use tests them for null. Where both get a report the window comes first,
 * so it is up to date before the simulation can react.
 */
#include "ForwardingCallback.h"

#include "Simulation.h"
#include "support/TerminalText.h"

#include <ostream>

ForwardingCallback::ForwardingCallback (std::ostream& standardOutput, std::ostream& diagnosticStream,
                                        Simulation* simulationToFollow)
    : out (standardOutput), diagnostics (diagnosticStream), simulation (simulationToFollow)
{
}

void ForwardingCallback::setTarget (FirmwareUpdaterCallback* window)
{
    // Null detaches the window. MainComponent does so in its destructor after its engine is gone,
    // so no report can come in between.
    target = window;
}

void ForwardingCallback::stateChanged (juce::String previousState, juce::String newState)
{
    if (target != nullptr)
        target->stateChanged (previousState, newState);

    if (simulation != nullptr)
        simulation->stateChanged (previousState, newState);
}

void ForwardingCallback::updateTextField (juce::String name, juce::String text, bool visible)
{
    if (target != nullptr)
        target->updateTextField (name, text, visible);

    if (simulation != nullptr)
    {
        // The echo belongs to the simulation: without one, a text field goes to the window alone
        // and nothing is written.
        simulation->updateTextField (name, text, visible);
        diagnostics << TerminalText::escape (name) << ": " << TerminalText::escapeLines (text) << std::endl;
    }
}

void ForwardingCallback::updateButton (juce::String name, juce::String text, bool enabled)
{
    if (target != nullptr)
        target->updateButton (name, text, enabled);

    if (simulation != nullptr)
        simulation->updateButton (name, text, enabled);
}

void ForwardingCallback::print (juce::String text, bool verbose)
{
    if (target != nullptr)
        target->print (text, verbose);

    // Written whether or not a window is attached. The text comes from the definition document, so
    // it passes through TerminalText before the terminal gets it, and std::endl flushes each
    // message for a reader on a pipe.
    out << TerminalText::escapeLines (text) << std::endl;
}

void ForwardingCallback::downloadingProgress (double progress)
{
    // Progress goes to the window alone: the simulation is not told, and nothing is written.
    if (target != nullptr)
        target->downloadingProgress (progress);
}

FirmwareUpdaterCallback::UnsignedFirmwareAnswer
ForwardingCallback::askToInstallUnsignedFirmware (juce::String version, juce::String signature)
{
    // Only the owner at the window answers; the simulated owner is not asked.
    return target != nullptr ? target->askToInstallUnsignedFirmware (version, signature)
                             : UnsignedFirmwareAnswer::refuse;
}

void ForwardingCallback::engineStopDelayed (int waitedMs)
{
    if (target != nullptr)
        target->engineStopDelayed (waitedMs);
}
