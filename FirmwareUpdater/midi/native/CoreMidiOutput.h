#pragma once

// The updater's own CoreMIDI output (macOS). JUCE 7 converts what it sends to MIDI 2.0 packets
// and keeps at most 3 bytes of a block that does not start with F0; this sends raw MIDI 1.0
// packets, which CoreMIDI lets a System Exclusive message continue across. Written from Apple's
// documentation of CoreMIDI; it is built and run only on macOS.

#include "midi/MidiServices.h"

#include <CoreMIDI/CoreMIDI.h>

#include <memory>

class CoreMidiOutput : public MidiOutputPort
{
public:
    /** The destination with JUCE's identifier (its MIDIUniqueID as text), through a client of
        that name; null when there is none. */
    static std::unique_ptr<CoreMidiOutput> open (const juce::String& identifier, const juce::String& clientName);
    ~CoreMidiOutput() override;

    void sendMessageNow (const juce::MidiMessage& message) override;
    bool reachesDestination() const override;

    /** Fills in what JUCE's lists leave out of a port whose identifier is its endpoint's unique
        ID: its device (the endpoint's entity, which holds one source and one destination of an
        instrument's port), where the device is (its USB location, else the device's own unique
        ID, which CoreMIDI keeps for a device that connects again) and the details for people. */
    static void describe (MidiPortInfo& port, bool isInput);

private:
    CoreMidiOutput (MIDIClientRef client, MIDIPortRef port, MIDIEndpointRef destination, MIDIUniqueID uniqueID);

    MIDIClientRef client;
    MIDIPortRef port;
    MIDIEndpointRef destination;
    MIDIUniqueID uniqueID;
};
