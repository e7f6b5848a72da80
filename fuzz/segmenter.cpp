// Fuzzes the cutting of a raw MIDI stream into the pieces a message-based MIDI service carries:
// the first input byte chooses where the stream is cut into blocks, the rest is the stream.
// Whatever it holds and wherever it is cut, the pieces give back exactly its bytes, in order,
// every short-message piece is one whole message, and no raw piece is longer than the cap.

#include "midi/MidiStreamSegmenter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using Piece = MidiStreamSegmenter::Piece;

std::size_t messageLength (std::uint8_t status)
{
    if (status >= 0xf8)
        return 1;

    if (status < 0xf0)
        return (status & 0xf0) == 0xc0 || (status & 0xf0) == 0xd0 ? 2 : 3;

    return status == 0xf1 || status == 0xf3 ? 2 : status == 0xf2 ? 3 : 1;
}

bool isWholeMessage (const Bytes& bytes)
{
    if (bytes.empty() || bytes[0] < 0x80 || bytes[0] == 0xf0 || bytes[0] == 0xf7 ||
        bytes.size() != messageLength (bytes[0]))
        return false;

    for (std::size_t i = 1; i < bytes.size(); ++i)
        if (bytes[i] >= 0x80)
            return false;

    return true;
}

/** Pushes the stream in blocks of the sizes the seed draws (whole, in one block, without a seed),
    then a status byte that passes on what still waits; returns the pieces' bytes joined,
    checking each piece on the way. */
Bytes segmentAndJoin (const Bytes& stream, std::optional<std::uint32_t> seed)
{
    MidiStreamSegmenter segmenter;
    Bytes joined;

    const auto take = [&joined] (const std::vector<Piece>& pieces)
    {
        for (const auto& piece : pieces)
        {
            if (piece.kind == Piece::Kind::shortMessage
                    ? !isWholeMessage (piece.bytes)
                    : piece.bytes.empty() || piece.bytes.size() > MidiStreamSegmenter::maximumRawPieceBytes)
                std::abort();

            joined.insert (joined.end(), piece.bytes.begin(), piece.bytes.end());
        }
    };

    for (std::size_t offset = 0; offset < stream.size();)
    {
        auto block = stream.size();

        if (seed.has_value())
        {
            seed = *seed * 1103515245u + 12345u;
            block = std::min<std::size_t> (stream.size() - offset, 1 + (*seed >> 16) % 300);
        }

        take (segmenter.push (stream.data() + offset, block));
        offset += block;
    }

    const std::uint8_t end = 0xf0;
    take (segmenter.push (&end, 1));
    return joined;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;

    Bytes stream (data + 1, data + size);
    auto expected = stream;
    expected.push_back (0xf0);

    // Cut where the first byte says, and not cut at all: both give back the stream as it came.
    if (segmentAndJoin (stream, data[0]) != expected || segmentAndJoin (stream, std::nullopt) != expected)
        std::abort();

    return 0;
}
