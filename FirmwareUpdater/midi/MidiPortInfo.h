#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/**
    What a MIDI port is, as a MIDI service lists it. Two instruments of one model have ports of
    the same name; they differ in the port itself, in their device and in where it is attached.
*/
struct MidiPortInfo
{
    juce::String name;       ///< as the service lists it, as safe text
    juce::String identifier; ///< the port itself while it exists (ALSA "24:0", a CoreMIDI unique ID): what opens it
    juce::String device;     ///< the device it belongs to: the same for the device's inputs and outputs, new each
                             ///< time the device connects; empty when the service cannot tell
    juce::String location;   ///< where the device is attached, the same when it connects there again (a USB path
                             ///< such as "1-1"); empty when the service cannot tell
    juce::String details;    ///< what tells it apart for people ("client 24:0, card 1, USB 1-1")

    /** The name with its details: "Quarn 7 MIDI 1 (client 24:0, card 1, USB 1-1)". */
    juce::String describe() const;

    /** The same port of the same device, wherever the lists put it. */
    bool isSamePort (const MidiPortInfo& other) const;

    /** Ports of one device; without device information, ports of one name. */
    bool isSameDevice (const MidiPortInfo& other) const;

    bool operator== (const MidiPortInfo& other) const;
    bool operator!= (const MidiPortInfo& other) const { return !operator== (other); }
};

using MidiPortList = std::vector<MidiPortInfo>;

namespace MidiPorts
{
juce::StringArray namesOf (const MidiPortList& ports);

/** Where the port is in the list now; -1 when it has gone. */
int indexOf (const MidiPortInfo& port, const MidiPortList& ports);

/** The first port that the text names: its name, else its identifier ("24:0"; "24-0" too), its
    location (a USB path such as "1-1") or its description; -1 when none. */
int find (const juce::String& text, const MidiPortList& ports);

/** Whether what arrives on the input is what the output's device says: the same port of one
    device (a port that both sends and receives), else the one input of the output's device. A
    reply counts only on an input paired so with the output asked. */
bool pairs (const MidiPortInfo& input, const MidiPortInfo& output, const MidiPortList& inputs);

/** The inputs paired with the output, in list order. */
MidiPortList inputsPairedWith (const MidiPortInfo& output, const MidiPortList& inputs);
} // namespace MidiPorts
