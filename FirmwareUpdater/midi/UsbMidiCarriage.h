#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/**
    What a USB-MIDI 1.0 link carries of a byte stream. It carries messages, not bytes: every byte
    goes into a 4-byte packet with the message it belongs to, so the host's driver drops what
    belongs to no message (a data byte without a status byte before it, a stray F7, the undefined
    F4 and F5), and keeps back the last one or two bytes of a System Exclusive message until the
    packet is full or the message ends: a status byte that cuts the message there, or the end of
    the stream, loses them.
*/
namespace UsbMidiCarriage
{
/** Why the bytes, sent in this order from the start of a stream, would not all reach a USB MIDI
    device unchanged (naming the first byte that would be lost); empty when all would. */
juce::String whyNotCarried (const std::uint8_t* data, size_t size);
} // namespace UsbMidiCarriage
