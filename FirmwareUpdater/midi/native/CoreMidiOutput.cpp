/*
 * Sends raw MIDI bytes to one CoreMIDI destination and looks up where an endpoint belongs. Opening
 * turns the identifier text into a unique ID, finds the destination, then creates a client and a
 * port on it, which the object owns until it is destroyed. Each send splits the message into
 * packets of one list. The unique ID is kept beside the endpoint reference so that a later lookup
 * can tell whether the destination is still the same one.
 */
#include "midi/native/CoreMidiOutput.h"

#include <vector>

namespace
{
// MIDIPacketListAdd takes at most this many bytes in one packet.
constexpr int maximumPacketBytes = 256;

/** The endpoint of that unique ID, of the kind wanted; 0 when there is none (any more). */
MIDIEndpointRef findEndpoint (MIDIUniqueID uniqueID, bool source)
{
    MIDIObjectRef object = 0;
    MIDIObjectType type = kMIDIObjectType_Other;

    if (MIDIObjectFindByUniqueID (uniqueID, &object, &type) != noErr)
        return 0;

    // The ID space is shared by devices, entities and endpoints, so a number that names another
    // kind of object, or an endpoint of the other direction, counts as not found.
    if (type != (source ? kMIDIObjectType_Source : kMIDIObjectType_Destination))
        return 0;

    return (MIDIEndpointRef) object;
}

juce::String stringProperty (MIDIObjectRef object, CFStringRef property)
{
    CFStringRef value = nullptr;

    if (object == 0 || MIDIObjectGetStringProperty (object, property, &value) != noErr || value == nullptr)
        return {};

    // A device's name, as UTF-8 that CoreFoundation checked.
    char bytes[256] = {};
    // A name that needs more than 255 bytes plus the terminator fails to convert and gives an
    // empty string, not a shortened one. The property call hands over a reference, so it is
    // released whether or not the conversion worked.
    const bool converted = CFStringGetCString (value, bytes, sizeof (bytes), kCFStringEncodingUTF8);
    CFRelease (value);
    return converted ? juce::String::fromUTF8 (bytes) : juce::String();
}

bool integerProperty (MIDIObjectRef object, CFStringRef property, SInt32& value)
{
    return object != 0 && MIDIObjectGetIntegerProperty (object, property, &value) == noErr;
}
} // namespace

std::unique_ptr<CoreMidiOutput> CoreMidiOutput::open (const juce::String& identifier, const juce::String& clientName)
{
    const auto uniqueID = (MIDIUniqueID) identifier.getIntValue();
    const auto destination = findEndpoint (uniqueID, false);

    if (destination == 0)
        return {};

    MIDIClientRef client = 0;
    MIDIPortRef port = 0;
    const auto name = CFStringCreateWithCString (kCFAllocatorDefault, clientName.toRawUTF8(), kCFStringEncodingUTF8);
    // A name that could not be created takes the same failure path as a refused client, through
    // -1.
    const auto created = name != nullptr ? MIDIClientCreate (name, nullptr, nullptr, &client) : -1;

    if (name != nullptr)
        CFRelease (name);

    if (created != noErr)
        return {};

    if (MIDIOutputPortCreate (client, CFSTR ("firmware output"), &port) != noErr)
    {
        // No object owns the client yet, so it has to be disposed of here.
        MIDIClientDispose (client);
        return {};
    }

    return std::unique_ptr<CoreMidiOutput> (new CoreMidiOutput (client, port, destination, uniqueID));
}

CoreMidiOutput::CoreMidiOutput (MIDIClientRef clientToUse, MIDIPortRef portToUse, MIDIEndpointRef destinationToUse,
                                MIDIUniqueID uniqueIDToUse)
    : client (clientToUse), port (portToUse), destination (destinationToUse), uniqueID (uniqueIDToUse)
{
}

CoreMidiOutput::~CoreMidiOutput()
{
    // The port was created on the client, so it goes first. The destination was only looked up and
    // is not disposed of.
    MIDIPortDispose (port);
    MIDIClientDispose (client);
}

void CoreMidiOutput::sendMessageNow (const juce::MidiMessage& message)
{
    const auto* data = message.getRawData();
    const auto size = message.getRawDataSize();

    // One packet list per call, each packet at most 256 bytes, all with time stamp 0 (now).
    const auto packets = (size + maximumPacketBytes - 1) / maximumPacketBytes;
    // A message of 600 bytes makes (600 + 255) / 256 = 3 packets of 256, 256 and 88 bytes. Each
    // slot counts 256 bytes on top of a whole MIDIPacket, which leaves ample room for headers and
    // padding.
    std::vector<Byte> storage (sizeof (MIDIPacketList) + (size_t) (packets * (maximumPacketBytes + sizeof (MIDIPacket))));
    auto* list = reinterpret_cast<MIDIPacketList*> (storage.data());
    auto* packet = MIDIPacketListInit (list);

    for (int offset = 0; offset < size && packet != nullptr; offset += maximumPacketBytes)
        packet = MIDIPacketListAdd (list, storage.size(), packet, 0,
                                    (ByteCount) juce::jmin (maximumPacketBytes, size - offset), data + offset);

    MIDISend (port, destination, list);
}

bool CoreMidiOutput::reachesDestination() const
{
    // A destination that has gone is no longer found by its unique ID; one that is offline (its
    // device unplugged, kept by CoreMIDI) takes nothing.
    if (findEndpoint (uniqueID, false) != destination)
        return false;

    SInt32 offline = 0;
    // A destination that does not have the property counts as online.
    return ! (integerProperty (destination, kMIDIPropertyOffline, offline) && offline != 0);
}

void CoreMidiOutput::describe (MidiPortInfo& port, bool isInput)
{
    const auto endpoint = findEndpoint ((MIDIUniqueID) port.identifier.getIntValue(), isInput);

    if (endpoint == 0)
        return;

    MIDIEntityRef entity = 0;
    MIDIDeviceRef device = 0;

    // A failed lookup is put back to 0, which the property helpers answer with false or an empty
    // string, so the steps below need no checks of their own.
    if (MIDIEndpointGetEntity (endpoint, &entity) != noErr)
        entity = 0;

    if (entity != 0 && MIDIEntityGetDevice (entity, &device) != noErr)
        device = 0;

    SInt32 entityID = 0, deviceID = 0, usbLocation = 0;
    const bool hasEntity = integerProperty (entity, kMIDIPropertyUniqueID, entityID);
    const bool hasDevice = integerProperty (device, kMIDIPropertyUniqueID, deviceID);
    const bool hasUsbLocation = integerProperty (device, kMIDIPropertyUSBLocationID, usbLocation) && usbLocation != 0;

    // A virtual endpoint of another program has no entity: it is a device of its own.
    port.device = hasEntity ? "CoreMIDI entity " + juce::String (entityID) : "CoreMIDI endpoint " + port.identifier;

    if (hasUsbLocation)
        port.location = "USB location 0x" + juce::String::toHexString ((int) usbLocation);
    else if (hasDevice)
        port.location = "CoreMIDI device " + juce::String (deviceID);

    const auto deviceName = stringProperty (device, kMIDIPropertyName);
    port.details = "unique ID " + port.identifier;

    // A port named "Synth Port 1" on a device "Synth" already shows the device, so it is not
    // repeated.
    if (deviceName.isNotEmpty() && ! port.name.startsWith (deviceName))
        port.details << ", device \"" << deviceName << "\"";

    if (hasUsbLocation)
        port.details << ", " << port.location;
}
