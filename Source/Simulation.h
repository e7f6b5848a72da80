#pragma once

#include "SimulatedInstrument.h"
#include "SimulatedOwner.h"
#include "SimulationRequest.h"
#include "VirtualMidiServices.h"
#include "engine/ScopedMidiServices.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/**
    The simulated world of --simulate: in-memory MIDI services with one simulated instrument, the
    simulated owner who follows the instructions, and a demo package newer than the instrument's
    firmware in a temporary folder.

    Construct it before the engine and destroy it after the engine: while it lives, the engine's
    port selector uses its MIDI services, and the engine keeps its package file open. Everything
    runs on the message thread.
*/
class Simulation
{
public:
    /** text: "MODEL[:MODE[:VERSION]]", MODEL quarn7 or aurelon, MODE app, bootloader or panel
        (default app), VERSION the instrument's firmware (default 1.1.2). Null, and error set, when
        the text is malformed or the package cannot be written. */
    static std::unique_ptr<Simulation> create (const juce::String& text, juce::String& error);

    /** The same for a text already read; null, and error set, when the package cannot be written. */
    static std::unique_ptr<Simulation> create (const SimulationRequest& request, juce::String& error);

    /** Puts FirmwareUpdater::_MIDISelector back on the system's MIDI services. */
    ~Simulation();

    /** The device name of the machine that drives the simulated model. */
    juce::String getDeviceName() const { return request.deviceName(); }

    /** Adds the folder that holds the demo package. */
    void addFirmwareFolder (juce::StringArray& firmwareFolders) const;

    /** How the owner clicks a button: the front end's own button path. */
    void setButtonClicker (std::function<void (juce::String buttonName)> click);

    // The front end forwards the engine's reports here, so that the owner can follow them.
    void stateChanged (const juce::String& previousState, const juce::String& newState);
    void updateTextField (const juce::String& name, const juce::String& text, bool visible);
    void updateButton (const juce::String& name, const juce::String& text, bool enabled);

    SimulatedInstrument& getInstrument();

    /** The version of the demo package. */
    static juce::String packageVersion() { return "1.2.0"; }

private:
    explicit Simulation (const SimulationRequest& requestToUse);

    const SimulationRequest request;
    juce::File packageFolder;
    VirtualMidiServices services;
    std::unique_ptr<SimulatedInstrument> instrument;
    std::function<void (juce::String)> clicker;
    std::unique_ptr<ScopedMidiServices> servicesInUse;
    std::unique_ptr<SimulatedOwner> owner;

    JUCE_DECLARE_NON_COPYABLE (Simulation)
};
