/*
 * Compares port descriptions and looks ports up in lists without keeping any state. Pairing builds
 * on isSameDevice, and an index returned holds only for the list that was passed in.
 */
#include "midi/MidiPortInfo.h"

juce::String MidiPortInfo::describe() const
{
    return details.isEmpty() ? name : name + " (" + details + ")";
}

bool MidiPortInfo::isSamePort (const MidiPortInfo& other) const
{
    // Location and details are left out, so indexOf still finds a port whose description text has
    // changed; operator== compares them too.
    return identifier == other.identifier && device == other.device && name == other.name;
}

bool MidiPortInfo::isSameDevice (const MidiPortInfo& other) const
{
    // A port with a device never matches one without, even under the same name.
    if (device.isEmpty() || other.device.isEmpty())
        return device.isEmpty() && other.device.isEmpty() && name == other.name;

    return device == other.device;
}

bool MidiPortInfo::operator== (const MidiPortInfo& other) const
{
    return name == other.name && identifier == other.identifier && device == other.device &&
           location == other.location && details == other.details;
}

namespace MidiPorts
{
juce::StringArray namesOf (const MidiPortList& ports)
{
    juce::StringArray names;

    for (const auto& port : ports)
        names.add (port.name);

    return names;
}

int indexOf (const MidiPortInfo& port, const MidiPortList& ports)
{
    for (size_t i = 0; i < ports.size(); ++i)
        if (ports[i].isSamePort (port))
            return (int)i;

    return -1;
}

int find (const juce::String& text, const MidiPortList& ports)
{
    // Without this, an empty text would match a port with an empty name.
    if (text.isEmpty())
        return -1;

    // Each search covers the whole list, so the kind of match outranks the position: a name match
    // at index 3 beats an identifier match at index 0.
    const auto first = [&] (auto matches)
    {
        for (size_t i = 0; i < ports.size(); ++i)
            if (matches (ports[i]))
                return (int)i;

        return -1;
    };

    // The name first, as before ports had more than a name; then what only one port can have.
    for (const auto index :
         {first ([&] (const MidiPortInfo& port) { return port.name == text; }),
          first (
              [&] (const MidiPortInfo& port)
              {
                  return port.identifier.isNotEmpty() &&
                         (port.identifier == text || port.identifier.replaceCharacter (':', '-') == text);
              }),
          first ([&] (const MidiPortInfo& port) { return port.location.isNotEmpty() && port.location == text; }),
          first ([&] (const MidiPortInfo& port) { return port.describe() == text; })})
        if (index >= 0)
            return index;

    return -1;
}

bool pairs (const MidiPortInfo& input, const MidiPortInfo& output, const MidiPortList& inputs)
{
    if (!input.isSameDevice (output))
        return false;

    // A shared identifier settles the pair, however many inputs the device has.
    if (input.identifier.isNotEmpty() && input.identifier == output.identifier)
        return true;

    // A device with ports apart for each direction: only its one input is known to be the output's.
    int ofTheDevice = 0;
    bool sameIdentifierListed = false;

    for (const auto& candidate : inputs)
    {
        if (!candidate.isSameDevice (output))
            continue;

        ++ofTheDevice;
        sameIdentifierListed =
            sameIdentifierListed || (candidate.identifier.isNotEmpty() && candidate.identifier == output.identifier);
    }

    // With two inputs on the device and neither sharing the output's identifier, the count is 2
    // and neither is paired. An input that does share it rules out the others. The count is right
    // only if the caller passes the full input list.
    return ofTheDevice == 1 && !sameIdentifierListed;
}

MidiPortList inputsPairedWith (const MidiPortInfo& output, const MidiPortList& inputs)
{
    MidiPortList paired;

    for (const auto& input : inputs)
        if (pairs (input, output, inputs))
            paired.push_back (input);

    return paired;
}
} // namespace MidiPorts
