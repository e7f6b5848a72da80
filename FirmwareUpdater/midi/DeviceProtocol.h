#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>

/**
    The System Exclusive vocabulary between the updater and an instrument: the requests and
    commands the updater sends, the instrument's answers, and the two forms of a version (text
    and number). Pure: it encodes and decodes bytes and never touches a port, a lock or the log.

    Messages are built from their payload (F0 in front, F7 behind). Data byte n of a received
    message is the n-th byte after F0. The device byte of the maker's own messages is the low 7
    bits of the device ID; the maker's manufacturer byte is 04.

    What each model makes of an Identity Reply, and which of the maker's messages it speaks, is in
    DeviceProfiles.
*/
namespace DeviceProtocol
{
constexpr juce::uint8 manufacturer = 0x04;

juce::uint8 deviceByte (unsigned short deviceID);

/** Four upper-case hexadecimal digits, as the log writes a device ID ("000C"). */
juce::String deviceIDText (unsigned short deviceID);

//==============================================================================
// What the updater sends

/** The Universal Identity Request to all devices: F0 7E 7F 06 01 F7. */
const juce::MidiMessage& identityRequest();

/** F0 04 dd 16 01 F7: answered by a model's application firmware, not by its bootloader. */
juce::MidiMessage alternativeInquiry (unsigned short deviceID);

/** F0 04 dd 31 00, eleven 00 bytes, F7 (17 bytes). */
juce::MidiMessage panelStateInquiry (unsigned short deviceID);

/** The "panel update state" command, F0 04 dd 31 00 F7. */
juce::MidiMessage panelUpdateStateCommand (unsigned short deviceID);

/** The "erase" command, F0 04 dd 11 F7. */
juce::MidiMessage eraseCommand (unsigned short deviceID);

/** A request as the instrument reads it, with the device byte it carries. */
struct Request
{
    enum class Kind
    {
        other,
        identityRequest,
        alternativeInquiry,
        panelStateInquiry,
        panelUpdateStateCommand,
        eraseCommand
    };

    Kind kind = Kind::other;
    juce::uint8 deviceByte = 0; ///< of the maker's own messages
};

/** Reads a complete message, F0 to F7 included; anything but the exact forms above is other. */
Request readRequest (const juce::uint8* message, size_t size);

//==============================================================================
// What the instrument answers

/** The fields of an Identity Reply: data bytes 5-6 (family code), 7-8 (family member), 9-12. */
struct IdentityReply
{
    juce::uint8 familyHigh = 0, familyLow = 0;
    juce::uint8 member[2] = {};
    juce::uint8 patch = 0, major = 0, minor = 0, build = 0;

    /** The family code is the device ID's high byte followed by its low 7 bits. */
    bool namesDevice (unsigned short deviceID) const;
};

enum class PanelState
{
    noUpdate,
    erased,
    firmwareSending,
    firmwareSucceeded,
    updateFailed
};

/** A received message, told apart by its first data bytes. */
struct Reply
{
    enum class Kind
    {
        other,
        identityReply,     ///< 7E 7F 06 02 04 and at least up to the build number, data byte 12
        alternativeReply,  ///< 04 dd 16, whatever follows
        panelStateResponse ///< 04 dd 31 01 code
    };

    Kind kind = Kind::other;
    IdentityReply identity;
    juce::uint8 deviceByte = 0;           ///< of an alternative reply or a panel state response
    std::optional<PanelState> panelState; ///< none for the codes 6 and above, which say nothing
};

/** Any MIDI message; a message that is not System Exclusive, or too short for what its first bytes
    announce, is other. */
Reply readReply (const juce::MidiMessage& message);

/** The instrument's side, for the simulator and tests. */
juce::MidiMessage identityReplyMessage (const IdentityReply& reply);
juce::MidiMessage alternativeReplyMessage (unsigned short deviceID); ///< F0 04 dd 16 02 F7
juce::MidiMessage panelStateResponseMessage (unsigned short deviceID, juce::uint8 code);

} // namespace DeviceProtocol
