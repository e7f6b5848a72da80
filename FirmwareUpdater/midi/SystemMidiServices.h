#pragma once

#include "midi/MidiServices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#if JUCE_LINUX
namespace AlsaSequencer
{
class Connection;
}
#endif

/** The system's MIDI ports. On Linux everything goes through the updater's own ALSA sequencer
    clients (AlsaSequencer::Connection): the lists with each port's client and USB path, inputs
    that tell each message's sender, outputs that send every byte of a firmware block as given.
    On macOS the lists and inputs are JUCE's, with CoreMIDI's entities and devices for what
    JUCE does not tell, and the outputs raw CoreMIDI packets. */
class SystemMidiServices : public MidiServices
{
public:
    SystemMidiServices();
    ~SystemMidiServices() override;

    MidiPortList getInputs() const override;
    MidiPortList getOutputs() const override;
    std::unique_ptr<MidiInputPort> openInputPort (const MidiPortInfo& port, MidiInputListener& listener) override;
    std::unique_ptr<MidiOutputPort> openOutputPort (const MidiPortInfo& port) override;
    juce::String getProblem() const override;
    void setClientName (const juce::String& name) override;
    void addPortListListener (MidiPortListListener& listener) override;
    void removePortListListener (MidiPortListListener& listener) override;
    bool announcesPortListChanges() const override;

    /** Why the system's MIDI cannot be used (no sequencer, permission denied); empty when it can. */
    static juce::String describeProblem();

private:
#if JUCE_LINUX
    std::shared_ptr<AlsaSequencer::Connection> connection;
#else
    juce::String clientName { "Quarn 7 Firmware Updater" };
#endif
};
