#include "midi/MidiStreamSegmenter.h"

namespace
{
bool isRealTime (std::uint8_t byte) { return byte >= 0xf8; }

/** The length of a message that starts with this status byte (1 to 3), 0 for F0. */
std::size_t lengthFromStatus (std::uint8_t status)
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
        case 0xf0:
            return 0;
        default:
            return 1;
    }
}
} // namespace

std::vector<MidiStreamSegmenter::Piece> MidiStreamSegmenter::push (const std::uint8_t* data, std::size_t size)
{
    std::vector<Piece> pieces;

    for (std::size_t i = 0; i < size; ++i)
    {
        const auto byte = data[i];

        if (isRealTime (byte))
        {
            // Real-time messages may stand anywhere, even inside another message; the bytes of a
            // short message before it go first, so that the order stays as given.
            passOnUnfinishedMessage (pieces);
            pieces.push_back ({ Piece::Kind::shortMessage, { byte } });
        }
        else if (byte == 0xf0 || byte == 0xf7)
        {
            passOnUnfinishedMessage (pieces);
            inSystemExclusive = byte == 0xf0;
            addRaw (pieces, byte);
        }
        else if (byte >= 0x80)
        {
            inSystemExclusive = false;
            startShortMessage (pieces, byte);
        }
        else if (inSystemExclusive)
        {
            addRaw (pieces, byte);
        }
        else
        {
            addDataByte (pieces, byte);
        }
    }

    return pieces;
}

void MidiStreamSegmenter::reset()
{
    inSystemExclusive = false;
    shortMessage.clear();
    shortMessageLength = 0;
}

void MidiStreamSegmenter::addRaw (std::vector<Piece>& pieces, std::uint8_t byte)
{
    if (pieces.empty() || pieces.back().kind != Piece::Kind::rawData
        || pieces.back().bytes.size() >= maximumRawPieceBytes)
        pieces.push_back ({ Piece::Kind::rawData, {} });

    pieces.back().bytes.push_back (byte);
}

void MidiStreamSegmenter::passOnUnfinishedMessage (std::vector<Piece>& pieces)
{
    if (shortMessageLength != 0)
        for (auto byte : shortMessage)
            addRaw (pieces, byte);

    shortMessage.clear();
    shortMessageLength = 0;
}

void MidiStreamSegmenter::startShortMessage (std::vector<Piece>& pieces, std::uint8_t status)
{
    passOnUnfinishedMessage (pieces);
    shortMessage.assign (1, status);
    shortMessageLength = lengthFromStatus (status);

    if (shortMessageLength == 1)
    {
        pieces.push_back ({ Piece::Kind::shortMessage, shortMessage });
        shortMessageLength = 0;
    }
}

void MidiStreamSegmenter::addDataByte (std::vector<Piece>& pieces, std::uint8_t byte)
{
    // A data byte with no status of its own before it (running status, or none) goes as it came.
    if (shortMessageLength == 0)
    {
        addRaw (pieces, byte);
        return;
    }

    shortMessage.push_back (byte);

    if (shortMessage.size() == shortMessageLength)
    {
        pieces.push_back ({ Piece::Kind::shortMessage, shortMessage });
        shortMessageLength = 0;
    }
}
