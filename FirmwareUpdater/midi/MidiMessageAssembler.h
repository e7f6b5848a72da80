#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

/**
    Puts together the complete messages of one source's byte stream, which may arrive cut anywhere
    (a System Exclusive message in several pieces): what a message-based MIDI input hands on.

    Real-time bytes (F8 and above) are messages of their own wherever they stand, also inside a
    System Exclusive message. A System Exclusive message is complete at its F7; a status byte
    before that ends it unfinished, and it is dropped, as is one longer than maximumSysExBytes.
    Channel messages follow running status. Data bytes that belong to no message, a stray F7 and
    the undefined F4 and F5 are dropped.
*/
class MidiMessageAssembler
{
public:
    /** Far more than any reply of an instrument. */
    static constexpr size_t maximumSysExBytes = 64 * 1024;

    /** The messages that these bytes complete, in order. */
    std::vector<juce::MidiMessage> push (const std::uint8_t* data, size_t size);

    /** Forgets a message begun: the stream starts afresh (after bytes were lost). */
    void reset();

private:
    void complete (std::vector<juce::MidiMessage>& messages);

    std::vector<std::uint8_t> message; ///< the message in progress, from its status byte
    size_t expected = 0;               ///< its length when complete; 0 while none is in progress
    bool inSysEx = false;
    bool sysExTooLong = false;
    std::uint8_t runningStatus = 0;
};
