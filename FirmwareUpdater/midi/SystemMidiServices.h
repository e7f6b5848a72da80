#pragma once

#include "midi/MidiServices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#if JUCE_LINUX
namespace AlsaSequencer
{
class PortLister;
}
#endif

/** The system's MIDI ports: lists and inputs through juce::MidiInput and juce::MidiOutput, outputs
    through the platform directly (the updater's own ALSA sequencer client on Linux, raw CoreMIDI
    packets on macOS), so that every byte of a firmware block goes out as given. */
class SystemMidiServices : public MidiServices
{
public:
    SystemMidiServices();
    ~SystemMidiServices() override;

    juce::StringArray getInputNames() const override;
    juce::StringArray getOutputNames() const override;
    std::unique_ptr<MidiInputPort> openInput (int index, MidiInputListener& listener) override;
    std::unique_ptr<MidiOutputPort> openOutput (int index) override;
    juce::String getProblem() const override;
    void addPortListListener (MidiPortListListener& listener) override;
    void removePortListListener (MidiPortListListener& listener) override;
    bool announcesPortListChanges() const override;

    /** Why the system's MIDI cannot be used (no sequencer, permission denied); empty when it can. */
    static juce::String describeProblem();

private:
    juce::Array<juce::MidiDeviceInfo> devices (bool inputs) const;

#if JUCE_LINUX
    std::unique_ptr<AlsaSequencer::PortLister> lister;
#endif
};
