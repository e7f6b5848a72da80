// Fuzzes the decoding of the instrument's replies: the port selector's handler for incoming MIDI
// messages, then the version it leaves, converted as the engine compares versions. The first input
// byte picks the device ID the selector listens for, the rest is the message.

#include "midi/MIDIPortsSelector.h"

#include <cstddef>
#include <cstdint>

namespace
{
/** No ports at all: an inquiry only takes its device ID and finds nothing to open. */
class NoMidiPorts : public MidiServices
{
public:
    MidiPortList getInputs() const override { return {}; }
    MidiPortList getOutputs() const override { return {}; }
    std::unique_ptr<MidiInputPort> openInputPort (const MidiPortInfo&, MidiInputListener&) override { return nullptr; }
    std::unique_ptr<MidiOutputPort> openOutputPort (const MidiPortInfo&) override { return nullptr; }
};

unsigned short deviceIDFor (std::uint8_t choice)
{
    switch (choice & 3)
    {
    case 0:
        return 0x000C; // Quarn 7
    case 1:
        return 0x000B; // Aurelon
    default:
        return (unsigned short)(choice >> 2); // another model's ID
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;

    NoMidiPorts ports;
    MIDIPortsSelector selector (&ports);
    selector.processMIDIDeviceInquiry (deviceIDFor (data[0]), false, 0);

    selector.handleIncomingMidiMessage (MidiPortInfo { "Quarn 7", "1", "quarn 7", {}, {} }, juce::MidiMessage (data + 1, (int)size - 1));

    const auto version = selector.getDeviceVersion();
    MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (version));
    selector.isBootloader();
    return 0;
}
