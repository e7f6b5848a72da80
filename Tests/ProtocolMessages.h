#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** The updater's requests as bytes on the wire, for tests that play or check the instrument's side. */
namespace ProtocolMessages
{
using Bytes = std::vector<juce::uint8>;

inline const Bytes identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
inline const Bytes alternativeInquiry { 0xF0, 0x04, 0x0C, 0x16, 0x01, 0xF7 };

/** The engine's two device commands for a device byte. */
inline Bytes eraseCommand (juce::uint8 deviceByte)
{
    return { 0xF0, 0x04, deviceByte, 0x11, 0xF7 };
}

inline Bytes panelUpdateStateCommand (juce::uint8 deviceByte)
{
    return { 0xF0, 0x04, deviceByte, 0x31, 0x00, 0xF7 };
}

/** The 17-byte panel state inquiry for a device byte. */
inline Bytes panelStateInquiry (juce::uint8 deviceByte)
{
    Bytes bytes { 0xF0, 0x04, deviceByte, 0x31, 0x00 };
    bytes.insert (bytes.end(), 11, 0x00);
    bytes.push_back (0xF7);
    return bytes;
}
} // namespace ProtocolMessages
