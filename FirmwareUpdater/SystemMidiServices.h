#pragma once

#include "MidiServices.h"

/** The system's MIDI ports through juce::MidiInput and juce::MidiOutput (ALSA on Linux, CoreMIDI on macOS). */
class SystemMidiServices : public MidiServices
{
public:
    juce::StringArray getInputNames() const override;
    juce::StringArray getOutputNames() const override;
    std::unique_ptr<MidiInputPort> openInput (int index, MidiInputListener& listener) override;
    std::unique_ptr<MidiOutputPort> openOutput (int index) override;
};
