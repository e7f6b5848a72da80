/*
 * Makes firmware images for the simulated instruments and checks the bytes they receive. The
 * making side writes a header, data messages and a trailer whose CRC covers all that precedes it;
 * the checking side first splits the bytes into SysEx messages and then walks them in that order,
 * stopping at the first problem. Both sides share one phase table and the same 7-bit number
 * coding, so a change of format has to be made in both. No state is kept between calls.
 */
#include "SimulatedFirmwareImage.h"

#include <vector>

namespace SimulatedFirmwareImage
{
namespace
{
constexpr juce::uint8 sysExStart = 0xF0;
constexpr juce::uint8 sysExEnd = 0xF7;
constexpr juce::uint8 manufacturer = 0x04;
constexpr juce::uint8 headerCommand = 0x40;
constexpr juce::uint8 dataCommand = 0x41;
constexpr juce::uint8 trailerCommand = 0x42;
constexpr int payloadPerMessage = 120;
constexpr int lengthGroups = 3;
constexpr int checksumGroups = 5;
// Three groups of 7 bits hold 21 bits, so the largest length is 2097151.
constexpr int maximumPayload = (1 << (7 * lengthGroups)) - 1;
constexpr int maximumVersionLength = 127;

struct PhaseInfo
{
    Phase phase;
    juce::uint8 code;
    const char* entryPrefix;
};

// Ties each phase to its code in the header and to its entry name. The codes must stay distinct,
// because infoOfCode returns the first match.
constexpr PhaseInfo phaseInfos[] = {
    { Phase::quarn7Dsp, 0x02, "quarn7-fw2-" },
    { Phase::quarn7PanelErase, 0x03, "quarn7-fw3-" },
    { Phase::quarn7Panel, 0x04, "quarn7-fw4-" },
    { Phase::aurelon, 0x01, "aurln-fw-" },
};

const PhaseInfo& infoOf (Phase phase)
{
    for (const auto& info : phaseInfos)
        if (info.phase == phase)
            return info;

    jassertfalse;
    return phaseInfos[0];
}

const PhaseInfo* infoOfCode (juce::uint8 code)
{
    for (const auto& info : phaseInfos)
        if (info.code == code)
            return &info;

    return nullptr;
}

// Bitwise CRC-32 with the reflected polynomial. Subtracting the lowest bit from 0 gives a mask of
// all ones or all zeros, which applies the polynomial only when that bit was set.
juce::uint32 crc32 (const juce::uint8* data, size_t size)
{
    juce::uint32 crc = 0xFFFFFFFFu;

    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }

    return ~crc;
}

// Writes the lowest 7 bits first: 4096 in three groups becomes 00 20 00. Bits beyond the groups
// are dropped, so the caller must keep the value in range.
void appendGroups (std::vector<juce::uint8>& bytes, juce::uint32 value, int groups)
{
    for (int i = 0; i < groups; ++i)
        bytes.push_back ((juce::uint8) ((value >> (7 * i)) & 0x7F));
}

// 64 bits wide, so that the checksum's unused top bits count as well.
juce::uint64 readGroups (const juce::uint8* data, int groups)
{
    juce::uint64 value = 0;

    for (int i = 0; i < groups; ++i)
        value |= (juce::uint64) data[i] << (7 * i);

    return value;
}

// The multiplication alone would repeat every 128 positions; the shifted term adds 1 for each
// further 128, so position 128 differs from position 0. The mask keeps the result a legal SysEx
// data byte.
juce::uint8 payloadByte (int position, juce::uint8 phaseCode, juce::uint32 versionHash)
{
    return (juce::uint8) (((juce::uint32) position * 37u + ((juce::uint32) position >> 7) + phaseCode * 11u + versionHash)
                          & 0x7Fu);
}

bool isPrintableAscii (const juce::String& text)
{
    for (auto character : text)
        if (character < 0x20 || character > 0x7E)
            return false;

    return true;
}

/** The data bytes of one SysEx message of the image: the bytes between F0 and F7. */
struct MessageSpan
{
    size_t offset = 0; ///< of the F0
    const juce::uint8* data = nullptr;
    size_t size = 0;
};

/** Splits the image into SysEx messages; an empty problem text when it is a clean run of them. */
juce::String splitMessages (const juce::uint8* bytes, size_t size, std::vector<MessageSpan>& messages)
{
    size_t position = 0;

    while (position < size)
    {
        if (bytes[position] != sysExStart)
            return "a byte outside a SysEx message at offset " + juce::String ((juce::int64) position);

        auto end = position + 1;

        // Stops at the first byte with its top bit set, which must then be F7; even a real-time
        // byte inside a message is refused here.
        while (end < size && bytes[end] < 0x80)
            ++end;

        if (end == size)
            return "the image ends inside a SysEx message";

        if (bytes[end] != sysExEnd)
            return "a data byte above 7F at offset " + juce::String ((juce::int64) end);

        messages.push_back ({ position, bytes + position + 1, end - position - 1 });
        position = end + 1;
    }

    return {};
}

// Returns the text of the first problem found, and fills in the phase and version only once the
// trailer has confirmed the whole image. The spans point into bytes, which must stay alive during
// the call.
juce::String checkMessages (const juce::uint8* bytes, const std::vector<MessageSpan>& messages, Received& result)
{
    if (messages.empty())
        return "the image is empty";

    const auto& header = messages.front();

    // The size test comes first because the code below reads up to data[4], the length of the
    // version.
    if (header.size < 5 || header.data[0] != manufacturer || header.data[2] != headerCommand)
        return "the image does not begin with its header";

    const auto* info = infoOfCode (header.data[3]);

    if (info == nullptr)
        return "unknown phase " + juce::String::toHexString ((int) header.data[3]);

    const auto device = header.data[1];

    if (device != deviceByte (info->phase))
        return "the header names device " + juce::String::toHexString ((int) device) + " for a phase of another model";

    const size_t versionLength = header.data[4];

    // The size must match exactly: for the version 1.2.0 that is 5 fixed bytes, 5 characters and 3
    // length groups, 13 in all.
    if (versionLength == 0 || header.size != 5 + versionLength + lengthGroups)
        return "malformed header";

    const auto announcedPayload = readGroups (header.data + 5 + versionLength, lengthGroups);
    juce::uint64 receivedPayload = 0;

    for (size_t index = 1; index < messages.size(); ++index)
    {
        const auto& message = messages[index];

        if (message.size < 3 || message.data[0] != manufacturer || message.data[1] != device)
            return "a foreign message at offset " + juce::String ((juce::int64) message.offset);

        if (message.data[2] == dataCommand)
        {
            // The 3 bytes taken off are manufacturer, device and command, so a full message of 123
            // bytes counts 120 of payload.
            receivedPayload += message.size - 3;
            continue;
        }

        if (message.data[2] != trailerCommand)
            return "an unexpected message at offset " + juce::String ((juce::int64) message.offset);

        if (index + 1 != messages.size())
            return "messages after the trailer";

        if (message.size != 3 + checksumGroups)
            return "malformed trailer";

        // The offset of the trailer's F0 is also the number of bytes before it, which is exactly
        // the range that make sums. A lost data message therefore shows up here, before the
        // payload lengths are compared.
        if (readGroups (message.data + 3, checksumGroups) != crc32 (bytes, message.offset))
            return "checksum mismatch";

        if (receivedPayload != announcedPayload)
            return "payload of " + juce::String ((juce::int64) receivedPayload) + " bytes where the header announces "
                   + juce::String ((juce::int64) announcedPayload);

        result.phase = info->phase;
        result.version = juce::String (reinterpret_cast<const char*> (header.data + 5), versionLength);
        return {};
    }

    return "the image ends without its trailer";
}
} // namespace

// Refuses arguments the format cannot carry by returning an empty block, so callers can tell
// failure by its size. The same arguments give the same bytes.
juce::MemoryBlock make (Phase phase, const juce::String& version, int payloadBytes)
{
    const auto versionLength = version.length();

    if (payloadBytes < 0 || payloadBytes > maximumPayload || versionLength == 0
        || versionLength > maximumVersionLength || ! isPrintableAscii (version))
        return {};

    const auto& info = infoOf (phase);
    const auto device = deviceByte (phase);
    const auto versionHash = (juce::uint32) version.hashCode();
    std::vector<juce::uint8> bytes { sysExStart, manufacturer, device, headerCommand, info.code, (juce::uint8) versionLength };

    for (auto character : version)
        bytes.push_back ((juce::uint8) character);

    appendGroups (bytes, (juce::uint32) payloadBytes, lengthGroups);
    bytes.push_back (sysExEnd);

    // A payload of 4096 bytes becomes 34 messages of 120 bytes and a last one of 16; a payload of
    // 0 makes no data message, which check accepts too.
    for (int start = 0; start < payloadBytes; start += payloadPerMessage)
    {
        bytes.insert (bytes.end(), { sysExStart, manufacturer, device, dataCommand });

        for (int position = start; position < juce::jmin (payloadBytes, start + payloadPerMessage); ++position)
            bytes.push_back (payloadByte (position, info.code, versionHash));

        bytes.push_back (sysExEnd);
    }

    // Taken before the trailer is appended, since the checksum must not cover the trailer itself.
    const auto checksum = crc32 (bytes.data(), bytes.size());
    bytes.insert (bytes.end(), { sysExStart, manufacturer, device, trailerCommand });
    appendGroups (bytes, checksum, checksumGroups);
    bytes.push_back (sysExEnd);

    // Never sent: the sender leaves the last two bytes of every image out.
    bytes.insert (bytes.end(), { 0x00, 0x00 });

    return { bytes.data(), bytes.size() };
}

juce::String entryName (Phase phase, const juce::String& version)
{
    return juce::String (infoOf (phase).entryPrefix) + version + ".syx";
}

// The padding of make must already be gone: its 00 bytes would be refused as lying outside a SysEx
// message.
Received check (const juce::MemoryBlock& receivedBytes)
{
    Received result;
    const auto* bytes = static_cast<const juce::uint8*> (receivedBytes.getData());
    std::vector<MessageSpan> messages;

    result.problem = splitMessages (bytes, receivedBytes.getSize(), messages);

    if (result.problem.isEmpty())
        result.problem = checkMessages (bytes, messages, result);

    result.valid = result.problem.isEmpty();

    if (! result.valid)
        result.version.clear();

    return result;
}

juce::uint8 deviceByte (Phase phase)
{
    return phase == Phase::aurelon ? 0x0B : 0x0C;
}

// Looks at neither the length fields nor the checksum, so a damaged header still counts as a
// header and its transfer is judged later by check. The indices are one higher than in
// checkMessages because the F0 is included here.
MessageKind kindOf (const juce::uint8* message, size_t size)
{
    if (size < 5 || message[0] != sysExStart || message[1] != manufacturer)
        return MessageKind::other;

    switch (message[3])
    {
        case headerCommand:
            return MessageKind::header;
        case dataCommand:
            return MessageKind::data;
        case trailerCommand:
            return MessageKind::trailer;
        default:
            return MessageKind::other;
    }
}

// Leaves the phase untouched when it returns false.
bool phaseOfHeader (const juce::uint8* message, size_t size, Phase& phase)
{
    if (kindOf (message, size) != MessageKind::header || size < 6)
        return false;

    const auto* info = infoOfCode (message[4]);

    if (info == nullptr)
        return false;

    phase = info->phase;
    return true;
}
} // namespace SimulatedFirmwareImage
