/*
 * Turns requests, commands and replies into System Exclusive bytes and back, for both ends of the
 * exchange. The builders lay out a payload and hand it to framed(), which adds F0 and F7.
 * readRequest() takes whole messages, F0 included, while readReply() works on JUCE's data, which
 * starts after F0, so the same byte has an index one lower there. A builder and its reader must
 * change together, because readRequest() accepts exact lengths only.
 */
#include "midi/DeviceProtocol.h"

#include <algorithm>
#include <vector>

namespace DeviceProtocol
{
namespace
{
using Bytes = std::vector<juce::uint8>;

constexpr juce::uint8 sysExStart = 0xF0;
constexpr juce::uint8 sysExEnd = 0xF7;
constexpr juce::uint8 alternativeInquiryCommand = 0x16;
constexpr juce::uint8 panelCommand = 0x31;
constexpr juce::uint8 eraseCommandByte = 0x11;
constexpr int panelStateInquiryZeros = 11;

juce::MidiMessage framed (const Bytes& payload)
{
    return juce::MidiMessage::createSysExMessage (payload.data(), (int)payload.size());
}

// The size is compared first, so a message shorter than the prefix is refused before its bytes are
// read.
bool startsWith (const juce::uint8* data, int size, std::initializer_list<juce::uint8> prefix)
{
    return size >= (int)prefix.size() && std::equal (prefix.begin(), prefix.end(), data);
}

// Codes 0 and 4 give the same state, so a state cannot be turned back into the code it came from.
std::optional<PanelState> panelStateFromCode (juce::uint8 code)
{
    switch (code)
    {
    case 0:
    case 4:
        return PanelState::noUpdate;
    case 1:
        return PanelState::erased;
    case 2:
        return PanelState::firmwareSending;
    case 3:
        return PanelState::firmwareSucceeded;
    case 5:
        return PanelState::updateFailed;
    default:
        return {};
    }
}

} // namespace

juce::uint8 deviceByte (unsigned short deviceID)
{
    // A System Exclusive data byte must stay below 80, so bit 7 is dropped: the IDs 018C and 010C
    // both give 0C.
    return (juce::uint8) (deviceID & 0x7F);
}

juce::String deviceIDText (unsigned short deviceID)
{
    return juce::String::toHexString ((int)deviceID).toUpperCase().paddedLeft ('0', 4);
}

//==============================================================================
const juce::MidiMessage& identityRequest()
{
    static const auto message = framed ({0x7E, 0x7F, 0x06, 0x01});
    return message;
}

juce::MidiMessage alternativeInquiry (unsigned short deviceID)
{
    return framed ({manufacturer, deviceByte (deviceID), alternativeInquiryCommand, 0x01});
}

juce::MidiMessage panelStateInquiry (unsigned short deviceID)
{
    Bytes payload{manufacturer, deviceByte (deviceID), panelCommand, 0x00};
    // Four bytes and eleven zeros make a payload of 15, framed to 17. Only this length tells the
    // inquiry from the panel update state command, which starts with the same bytes.
    payload.insert (payload.end(), panelStateInquiryZeros, 0x00);
    return framed (payload);
}

juce::MidiMessage panelUpdateStateCommand (unsigned short deviceID)
{
    return framed ({manufacturer, deviceByte (deviceID), panelCommand, 0x00});
}

juce::MidiMessage eraseCommand (unsigned short deviceID)
{
    return framed ({manufacturer, deviceByte (deviceID), eraseCommandByte});
}

Request readRequest (const juce::uint8* message, size_t size)
{
    using Kind = Request::Kind;

    // Five bytes is the shortest form known here (the erase command), and makes sure that the
    // bytes 0 to 3 read below exist.
    if (size < 5 || message[0] != sysExStart || message[size - 1] != sysExEnd)
        return {};

    static const juce::uint8 identity[] = {sysExStart, 0x7E, 0x7F, 0x06, 0x01, sysExEnd};

    // Tested before the manufacturer byte, since this request has 7E in that place and would be
    // dropped there.
    if (size == sizeof (identity) && std::equal (std::begin (identity), std::end (identity), message))
        return {Kind::identityRequest, 0};

    if (message[1] != manufacturer || message[2] >= 0x80)
        return {};

    const auto device = message[2];
    const auto command = message[3];

    if (size == 5 && command == eraseCommandByte)
        return {Kind::eraseCommand, device};

    if (size == 6 && command == alternativeInquiryCommand && message[4] == 0x01)
        return {Kind::alternativeInquiry, device};

    // Covers byte 4 up to the one before F7. In a message of five bytes that range is empty and
    // the result true, so the lengths still have to be tested below.
    const auto onlyZerosAfterCommand = std::all_of (message + 4, message + size - 1, [] (auto b) { return b == 0; });

    if (command == panelCommand && onlyZerosAfterCommand)
    {
        if (size == 6)
            return {Kind::panelUpdateStateCommand, device};

        if (size == 6 + panelStateInquiryZeros)
            return {Kind::panelStateInquiry, device};
    }

    return {};
}

//==============================================================================
bool IdentityReply::namesDevice (unsigned short deviceID) const
{
    // For the ID 018C the family must be 01 0C: the high byte is compared whole, the low one by
    // its 7 bits.
    return familyHigh == (deviceID >> 8) && familyLow == deviceByte (deviceID);
}

Reply readReply (const juce::MidiMessage& message)
{
    Reply reply;

    if (!message.isSysEx())
        return reply;

    const auto* data = message.getSysExData();
    const auto size = message.getSysExDataSize();

    // The Identity Reply is read up to its build number, data byte 12.
    if (size >= 13 && startsWith (data, size, {0x7E, 0x7F, 0x06, 0x02, manufacturer}))
    {
        reply.kind = Reply::Kind::identityReply;
        // The last index read is 12, hence the 13 bytes asked for above.
        reply.identity = {data[5], data[6], {data[7], data[8]}, data[9], data[10], data[11], data[12]};
    }
    else if (size >= 3 && data[0] == manufacturer && data[2] == alternativeInquiryCommand)
    {
        reply.kind = Reply::Kind::alternativeReply;
        reply.deviceByte = data[1];
    }
    else if (size >= 5 && data[0] == manufacturer && data[2] == panelCommand && data[3] == 0x01)
    {
        reply.kind = Reply::Kind::panelStateResponse;
        reply.deviceByte = data[1];
        // An unknown code still makes this a panel state response, only one without a state.
        reply.panelState = panelStateFromCode (data[4]);
    }

    return reply;
}

juce::MidiMessage identityReplyMessage (const IdentityReply& reply)
{
    return framed ({0x7E, 0x7F, 0x06, 0x02, manufacturer, reply.familyHigh, reply.familyLow, reply.member[0],
                    reply.member[1], reply.patch, reply.major, reply.minor, reply.build});
}

juce::MidiMessage alternativeReplyMessage (unsigned short deviceID)
{
    return framed ({manufacturer, deviceByte (deviceID), alternativeInquiryCommand, 0x02});
}

juce::MidiMessage panelStateResponseMessage (unsigned short deviceID, juce::uint8 code)
{
    return framed ({manufacturer, deviceByte (deviceID), panelCommand, 0x01, code});
}

} // namespace DeviceProtocol
