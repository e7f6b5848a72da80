#include "midi/UsbMidiCarriage.h"

namespace UsbMidiCarriage
{
namespace
{
juce::String hex (std::uint8_t byte)
{
    return juce::String::toHexString ((int)byte).paddedLeft ('0', 2).toUpperCase();
}

juce::String lost (size_t offset, std::uint8_t byte, const juce::String& why)
{
    return "the byte " + hex (byte) + " at offset " + juce::String ((juce::int64)offset) + " " + why +
           ": a USB MIDI link does not carry it";
}
} // namespace

juce::String whyNotCarried (const std::uint8_t* data, size_t size)
{
    // The packet builder's state, as the host's USB MIDI driver keeps it: the message in
    // progress, the bytes of it kept back for the next packet, the running status.
    bool inSysEx = false;
    size_t needed = 0;       ///< data bytes a short message still needs; 0: none in progress
    size_t length = 0;       ///< data bytes of the short message that runs on
    std::uint8_t status = 0; ///< a channel message's status, which runs on; 0: none
    size_t pending = 0;      ///< bytes kept back
    size_t pendingFrom = 0;

    const auto keep = [&] (size_t i)
    {
        if (pending++ == 0)
            pendingFrom = i;
    };

    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = data[i];

        if (byte >= 0xf8)
            continue;

        if (byte >= 0x80 && !(byte == 0xf7 && inSysEx) && pending > 0)
            return lost (pendingFrom, data[pendingFrom],
                         "is kept back for a packet that the status byte at offset " + juce::String ((juce::int64)i) +
                             " cuts short");

        if (byte == 0xf0)
        {
            inSysEx = true;
            status = 0;
            needed = 0;
            keep (i);
        }
        else if (byte == 0xf7)
        {
            if (!inSysEx)
                return lost (i, byte, "ends no System Exclusive message");

            inSysEx = false;
            pending = 0;
        }
        else if (byte == 0xf4 || byte == 0xf5)
        {
            return lost (i, byte, "is an undefined status byte");
        }
        else if (byte >= 0x80)
        {
            inSysEx = false;
            const auto type = byte & 0xf0;
            length = byte == 0xf6 ? 0 : (byte == 0xf1 || byte == 0xf3 || type == 0xc0 || type == 0xd0) ? 1 : 2;
            status = byte < 0xf0 ? byte : 0;
            needed = length;

            if (needed > 0)
                keep (i);
        }
        else if (inSysEx)
        {
            keep (i);

            if (pending == 3)
                pending = 0;
        }
        else
        {
            if (needed == 0)
            {
                // Running status: a data byte begins the next message of the same status.
                if (status == 0)
                    return lost (i, byte, "belongs to no message");

                needed = length;
            }

            keep (i);

            if (--needed == 0)
                pending = 0;
        }
    }

    if (pending > 0)
        return lost (pendingFrom, data[pendingFrom],
                     "is kept back for a packet that the end of the stream leaves unsent");

    return {};
}
} // namespace UsbMidiCarriage
