#include "midi/native/CoreMidiOutput.h"

#include <vector>

namespace
{
// MIDIPacketListAdd takes at most this many bytes in one packet.
constexpr int maximumPacketBytes = 256;

MIDIEndpointRef findDestination (MIDIUniqueID uniqueID)
{
    const auto count = MIDIGetNumberOfDestinations();

    for (ItemCount i = 0; i < count; ++i)
    {
        const auto endpoint = MIDIGetDestination (i);
        SInt32 id = 0;

        if (MIDIObjectGetIntegerProperty (endpoint, kMIDIPropertyUniqueID, &id) == noErr && id == uniqueID)
            return endpoint;
    }

    return 0;
}
} // namespace

std::unique_ptr<CoreMidiOutput> CoreMidiOutput::open (const juce::String& identifier)
{
    const auto destination = findDestination ((MIDIUniqueID) identifier.getIntValue());

    if (destination == 0)
        return {};

    MIDIClientRef client = 0;
    MIDIPortRef port = 0;

    if (MIDIClientCreate (CFSTR ("Quarn 7 Firmware Updater"), nullptr, nullptr, &client) != noErr)
        return {};

    if (MIDIOutputPortCreate (client, CFSTR ("firmware output"), &port) != noErr)
    {
        MIDIClientDispose (client);
        return {};
    }

    return std::unique_ptr<CoreMidiOutput> (new CoreMidiOutput (client, port, destination));
}

CoreMidiOutput::CoreMidiOutput (MIDIClientRef clientToUse, MIDIPortRef portToUse, MIDIEndpointRef destinationToUse)
    : client (clientToUse), port (portToUse), destination (destinationToUse)
{
}

CoreMidiOutput::~CoreMidiOutput()
{
    MIDIPortDispose (port);
    MIDIClientDispose (client);
}

void CoreMidiOutput::sendMessageNow (const juce::MidiMessage& message)
{
    const auto* data = message.getRawData();
    const auto size = message.getRawDataSize();

    // One packet list per call, each packet at most 256 bytes, all with time stamp 0 (now).
    const auto packets = (size + maximumPacketBytes - 1) / maximumPacketBytes;
    std::vector<Byte> storage (sizeof (MIDIPacketList) + (size_t) (packets * (maximumPacketBytes + sizeof (MIDIPacket))));
    auto* list = reinterpret_cast<MIDIPacketList*> (storage.data());
    auto* packet = MIDIPacketListInit (list);

    for (int offset = 0; offset < size && packet != nullptr; offset += maximumPacketBytes)
        packet = MIDIPacketListAdd (list, storage.size(), packet, 0,
                                    (ByteCount) juce::jmin (maximumPacketBytes, size - offset), data + offset);

    MIDISend (port, destination, list);
}
