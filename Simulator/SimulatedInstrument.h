#pragma once

#include "VirtualMidiServices.h"

#include <juce_core/juce_core.h>

#include <memory>

/**
    A simulated instrument on a pair of virtual ports named after its model ("Quarn 7", device ID
    000C, or "Aurelon", 000B). It answers the updater's inquiries and commands with the messages of
    the real instrument and accepts firmware images of SimulatedFirmwareImage's format, restarting
    (its ports vanish for restartMs and come back) into the mode an update phase leads to.

    Every control may be called from any thread.
*/
class SimulatedInstrument : public VirtualMidiDevice
{
public:
    enum class Model
    {
        quarn7,
        aurelon
    };

    enum class Mode
    {
        application,
        bootloader,
        panelUpdate ///< Quarn 7 only: application firmware whose panel is erased or waiting for its image
    };

    /** Creates the instrument, plugged in and powered on in the given mode. */
    static std::unique_ptr<SimulatedInstrument> create (Model model, VirtualMidiServices& services,
                                                        Mode mode = Mode::application,
                                                        juce::String version = "1.1.2");

    ~SimulatedInstrument() override = default;

    virtual Model getModel() const = 0;
    virtual juce::String getPortName() const = 0;
    virtual Mode getMode() const = 0;
    virtual juce::String getVersion() const = 0;

    virtual void plugIn() = 0;
    virtual void unplug() = 0;
    virtual bool isPlugged() const = 0;

    /** Powers off and on into a mode: the ports vanish for the restart time and come back. */
    virtual void powerCycle (Mode mode) = 0;

    virtual void setVersion (juce::String version) = 0;
    virtual void setRestartTime (int milliseconds) = 0;

    /** A silent instrument hears everything and answers nothing. */
    virtual void setAnswering (bool shouldAnswer) = 0;

    /** Delay before every reply. */
    virtual void setReplyDelay (int milliseconds) = 0;

    /** Images received and accepted or refused so far, and the last one's problem text. */
    virtual int getAcceptedImageCount() const = 0;
    virtual int getRefusedImageCount() const = 0;
    virtual juce::String getLastRefusal() const = 0;

    static Model modelFromName (const juce::String& name, bool& ok); ///< "quarn7" or "aurelon"
    static Mode modeFromName (const juce::String& name, bool& ok);   ///< "app", "bootloader" or "panel"
};
