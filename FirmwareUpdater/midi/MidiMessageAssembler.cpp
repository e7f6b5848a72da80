/*
 * Sorts a byte stream into MIDI messages one byte at a time. The message in progress, its expected
 * length and the running status stay in members, so a message may span several push calls. Status
 * bytes set up that state and data bytes fill it; complete() hands over a short message once its
 * length is reached, while push itself hands over System Exclusive data at F7.
 */
#include "midi/MidiMessageAssembler.h"

namespace
{
/** The length of a message that starts with this status byte; 0 for F0 and the undefined ones. */
size_t lengthOf (std::uint8_t status)
{
    if (status < 0xf0)
    {
        const auto type = status & 0xf0;
        return (type == 0xc0 || type == 0xd0) ? 2 : 3;
    }

    switch (status)
    {
    case 0xf1:
    case 0xf3:
        return 2;
    case 0xf2:
        return 3;
    case 0xf6:
        return 1;
    default:
        return 0;
    }
}
} // namespace

std::vector<juce::MidiMessage> MidiMessageAssembler::push (const std::uint8_t* data, size_t size)
{
    std::vector<juce::MidiMessage> messages;

    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = data[i];

        // Handled before the state is touched, so 90 3C F8 40 gives F8 first and then the whole 90
        // 3C 40.
        if (byte >= 0xf8)
        {
            messages.emplace_back (juce::MidiMessage (&byte, 1, 0.0));
            continue;
        }

        if (byte == 0xf7)
        {
            if (inSysEx && !sysExTooLong)
            {
                message.push_back (byte);
                messages.emplace_back (juce::MidiMessage (message.data(), (int)message.size(), 0.0));
            }

            inSysEx = false;
            message.clear();
            continue;
        }

        if (byte >= 0x80)
        {
            // Any other status byte ends what was in progress, finished or not.
            inSysEx = byte == 0xf0;
            sysExTooLong = false;
            // F0 to F6 clear the running status, so data bytes after a finished F6 are dropped.
            runningStatus = byte < 0xf0 ? byte : 0;
            message.assign (1, byte);
            expected = inSysEx ? 0 : lengthOf (byte);

            if (!inSysEx && expected == 0)
                message.clear();
            else
                complete (messages);

            continue;
        }

        if (inSysEx)
        {
            // The count includes F0 but not the closing F7, so the longest message handed over has
            // 65537 bytes.
            if (message.size() >= maximumSysExBytes)
                sysExTooLong = true;
            else
                message.push_back (byte);

            continue;
        }

        // A stray F7 empties the message but leaves expected set, so both are tested: 90 3C F7 40
        // goes on as 90 40.
        if (expected == 0 || message.empty())
        {
            // Running status: a data byte after a complete channel message begins the next one.
            if (runningStatus == 0)
                continue;

            message.assign (1, runningStatus);
            expected = lengthOf (runningStatus);
        }

        message.push_back (byte);
        complete (messages);
    }

    return messages;
}

void MidiMessageAssembler::complete (std::vector<juce::MidiMessage>& messages)
{
    if (expected == 0 || message.size() != expected)
        return;

    messages.emplace_back (juce::MidiMessage (message.data(), (int)message.size(), 0.0));
    message.clear();
    expected = 0;
}

void MidiMessageAssembler::reset()
{
    message.clear();
    expected = 0;
    inSysEx = false;
    sysExTooLong = false;
    runningStatus = 0;
}
