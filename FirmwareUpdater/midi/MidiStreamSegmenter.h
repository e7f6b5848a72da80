#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/**
    Cuts a raw MIDI byte stream, handed over in blocks cut anywhere, into the pieces a message-based
    MIDI service carries: System Exclusive data as it comes (a piece may begin or end inside a
    message, so a message split over two blocks stays split over two pieces and no byte is lost)
    and every other message whole.

    The pieces give back exactly the bytes given, in their order, whatever they are: a firmware
    image is sent as it stands. So a short message is a piece of its own only when its bytes came
    as a whole message, status byte first; everything else is passed on as raw data: data bytes
    with no status of their own (running status, bytes of no message), a stray F7, and the part
    of a short message that a real-time byte, F0, F7 or another status interrupted.

    The stream's state (inside a System Exclusive message or not, a short message begun in one
    block and finished in the next) carries over from one push to the next, as the bytes on a
    MIDI cable would. Only the bytes of an unfinished short message wait; the next status byte
    passes them on.
*/
class MidiStreamSegmenter
{
public:
    struct Piece
    {
        enum class Kind
        {
            rawData,     ///< System Exclusive bytes (or bytes of no message), sent as they are
            shortMessage ///< one complete channel, system common or real-time message
        };

        Kind kind;
        std::vector<std::uint8_t> bytes;

        bool operator== (const Piece& other) const { return kind == other.kind && bytes == other.bytes; }
    };

    /** The longest raw piece; longer runs are cut into several pieces. */
    static constexpr std::size_t maximumRawPieceBytes = 256;

    /** The pieces completed by this block, in stream order. Raw data never waits for a later
        block; a short message waits until its last data byte has come. */
    std::vector<Piece> push (const std::uint8_t* data, std::size_t size);

    /** Forgets the stream's state, as after opening a new connection. */
    void reset();

private:
    static void addRaw (std::vector<Piece>& pieces, std::uint8_t byte);
    void passOnUnfinishedMessage (std::vector<Piece>& pieces);
    void startShortMessage (std::vector<Piece>& pieces, std::uint8_t status);
    void addDataByte (std::vector<Piece>& pieces, std::uint8_t byte);

    bool inSystemExclusive = false;
    std::vector<std::uint8_t> shortMessage; ///< the short message in progress
    std::size_t shortMessageLength = 0;     ///< its length when complete; 0 when none is in progress
};
