#pragma once

// The updater's own CoreMIDI output (macOS). JUCE 7 converts what it sends to MIDI 2.0 packets
// and keeps at most 3 bytes of a block that does not start with F0; this sends raw MIDI 1.0
// packets, which CoreMIDI lets a System Exclusive message continue across.

#include "midi/MidiServices.h"

#include <CoreMIDI/CoreMIDI.h>

#include <memory>

class CoreMidiOutput : public MidiOutputPort
{
public:
    /** The destination with JUCE's identifier (its MIDIUniqueID as text); null when there is none. */
    static std::unique_ptr<CoreMidiOutput> open (const juce::String& identifier);
    ~CoreMidiOutput() override;

    void sendMessageNow (const juce::MidiMessage& message) override;

private:
    CoreMidiOutput (MIDIClientRef client, MIDIPortRef port, MIDIEndpointRef destination);

    MIDIClientRef client;
    MIDIPortRef port;
    MIDIEndpointRef destination;
};
