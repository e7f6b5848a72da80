// The system output's byte path: firmware blocks cut anywhere become sequencer events that carry
// every byte as given.

#include "midi/MidiStreamSegmenter.h"
#include "midi/SystemMidiServices.h"

#if JUCE_LINUX
 #include "midi/native/AlsaSequencer.h"
#endif

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using Piece = MidiStreamSegmenter::Piece;
using Kind = Piece::Kind;

// Shorthands for the expected pieces below: raw for SysEx parts and bytes belonging to no complete
// message, message for one short message.
Piece raw (Bytes bytes) { return { Kind::rawData, std::move (bytes) }; }
Piece message (Bytes bytes) { return { Kind::shortMessage, std::move (bytes) }; }

// Pushes the blocks through one segmenter, so what a block leaves unfinished carries over to the
// next: { 90 40 }, { 7f } comes out as the single message 90 40 7f. Nothing is flushed at the end,
// so bytes still held after the last block would be missing from the result.
std::vector<Piece> segment (const std::vector<Bytes>& blocks)
{
    MidiStreamSegmenter segmenter;
    std::vector<Piece> pieces;

    for (const auto& block : blocks)
        for (auto& piece : segmenter.push (block.data(), block.size()))
            pieces.push_back (std::move (piece));

    return pieces;
}

// Drops kinds and cut positions, so a comparison with the input checks only that each byte is
// there and in order.
Bytes joined (const std::vector<Piece>& pieces)
{
    Bytes bytes;

    for (const auto& piece : pieces)
        bytes.insert (bytes.end(), piece.bytes.begin(), piece.bytes.end());

    return bytes;
}

struct SegmentCase
{
    // Also becomes the test's name suffix, so it must be unique and made of characters googletest
    // accepts in a name.
    const char* name;
    // Each inner vector is one push; where they divide matters, because a raw piece ends with its
    // block.
    std::vector<Bytes> blocks;
    std::vector<Piece> expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SegmentCase.
void PrintTo (const SegmentCase& segmentCase, std::ostream* stream) { *stream << segmentCase.name; }

class SegmenterCases : public testing::TestWithParam<SegmentCase>
{
};

TEST_P (SegmenterCases, CutsTheStreamAsTheCableCarriesIt)
{
    EXPECT_EQ (segment (GetParam().blocks), GetParam().expected);
}

// Raw bytes run on within a block, even across f7 f0, so two whole SysEx messages make one piece.
// A short message cut by the block's end is held until complete, but one broken off by another
// status goes out raw: 90 40 f8 7f gives raw 90 40, message f8, raw 7f. Running status is not
// expanded: 41 00 after a note stays raw, with no 90 added.
INSTANTIATE_TEST_SUITE_P (
    Blocks, SegmenterCases,
    testing::Values (
        SegmentCase { "whole", { { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 } }, { raw ({ 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }) } },
        SegmentCase { "endsInside", { { 0xf0, 0x01, 0x02 }, { 0x03, 0xf7 } }, { raw ({ 0xf0, 0x01, 0x02 }), raw ({ 0x03, 0xf7 }) } },
        SegmentCase { "startsInsideEndsInsideNext",
                      { { 0xf0, 0x01 }, { 0x02, 0xf7, 0xf0, 0x03 }, { 0xf7 } },
                      { raw ({ 0xf0, 0x01 }), raw ({ 0x02, 0xf7, 0xf0, 0x03 }), raw ({ 0xf7 }) } },
        SegmentCase { "severalMessages",
                      { { 0xf0, 0x01, 0xf7, 0xf0, 0x02, 0xf7 } },
                      { raw ({ 0xf0, 0x01, 0xf7, 0xf0, 0x02, 0xf7 }) } },
        SegmentCase { "realTimeInside", { { 0xf0, 0x01, 0xf8, 0x02, 0xf7 } }, { raw ({ 0xf0, 0x01 }), message ({ 0xf8 }), raw ({ 0x02, 0xf7 }) } },
        SegmentCase { "noteBetween",
                      { { 0xf0, 0x01, 0xf7, 0x90, 0x40, 0x7f, 0xf0, 0x02, 0xf7 } },
                      { raw ({ 0xf0, 0x01, 0xf7 }), message ({ 0x90, 0x40, 0x7f }), raw ({ 0xf0, 0x02, 0xf7 }) } },
        SegmentCase { "shortMessageSplit", { { 0x90, 0x40 }, { 0x7f } }, { message ({ 0x90, 0x40, 0x7f }) } },
        SegmentCase { "runningStatusAsGiven",
                      { { 0x90, 0x40, 0x7f, 0x41, 0x00 } },
                      { message ({ 0x90, 0x40, 0x7f }), raw ({ 0x41, 0x00 }) } },
        SegmentCase { "statusEndsSysEx", { { 0xf0, 0x01, 0xc0, 0x05 } }, { raw ({ 0xf0, 0x01 }), message ({ 0xc0, 0x05 }) } },
        SegmentCase { "strayDataKept", { { 0x01, 0x02 }, { 0xf7 } }, { raw ({ 0x01, 0x02 }), raw ({ 0xf7 }) } },
        SegmentCase { "unfinishedMessageBeforeSysEx", { { 0x90, 0x40, 0xf0, 0x01, 0xf7 } }, { raw ({ 0x90, 0x40, 0xf0, 0x01, 0xf7 }) } },
        SegmentCase { "unfinishedMessageBeforeEnd", { { 0xb0, 0x07, 0xf7 } }, { raw ({ 0xb0, 0x07, 0xf7 }) } },
        SegmentCase { "dataAfterEndIsNoMessage",
                      { { 0x90, 0x40, 0x7f, 0xf7, 0x41, 0x00 } },
                      { message ({ 0x90, 0x40, 0x7f }), raw ({ 0xf7, 0x41, 0x00 }) } },
        SegmentCase { "realTimeInsideAShortMessage",
                      { { 0x90, 0x40, 0xf8, 0x7f } },
                      { raw ({ 0x90, 0x40 }), message ({ 0xf8 }), raw ({ 0x7f }) } },
        SegmentCase { "undefinedStatuses", { { 0xf4, 0xf5, 0xf9, 0xfd } },
                      { message ({ 0xf4 }), message ({ 0xf5 }), message ({ 0xf9 }), message ({ 0xfd }) } }),
    [] (const testing::TestParamInfo<SegmentCase>& testCase) { return std::string (testCase.param.name); });

TEST (MidiStreamSegmenter, LongMessagesAreCutIntoCappedPiecesWithNoByteLost)
{
    Bytes message (3000, 0x11);
    message.front() = 0xf0;
    message.back() = 0xf7;

    const auto pieces = segment ({ message });

    EXPECT_EQ (joined (pieces), message);
    // Twelve pieces for 3000 bytes, all full but perhaps the last, means a cap between 250 and 272
    // bytes; a cap outside that range changes this count.
    EXPECT_EQ (pieces.size(), 12u);

    for (const auto& piece : pieces)
    {
        EXPECT_EQ (piece.kind, Kind::rawData);
        EXPECT_LE (piece.bytes.size(), MidiStreamSegmenter::maximumRawPieceBytes);
    }
}

// A firmware image of SysEx messages from 5 to 3000 bytes, cut by position into blocks as the
// sender cuts it: every byte arrives, in order, whatever the cut.
TEST (MidiStreamSegmenter, AnImageCutAnywhereArrivesWhole)
{
    // The fixed seed repeats the same image on each run, so a failure can be reproduced.
    std::mt19937 random (7);
    Bytes image;

    // The size is tested before a message is added, so the image can end up to 2999 bytes beyond
    // 20000.
    while (image.size() < 20000)
    {
        const auto length = std::uniform_int_distribution<std::size_t> (5, 3000) (random);
        image.push_back (0xf0);

        // Counting starts at 2 because f0 and f7 are part of length: 5 gives three data bytes. The
        // mask keeps them below 0x80, so none is taken for a status that ends the SysEx.
        for (std::size_t i = 2; i < length; ++i)
            image.push_back ((std::uint8_t) (random() & 0x7f));

        image.push_back (0xf7);
    }

    for (std::size_t blockSize : { 1u, 3u, 32u, 255u, 256u, 511u })
    {
        std::vector<Bytes> blocks;

        // The last block is shorter when the size does not divide the image; min keeps its end
        // inside.
        for (std::size_t offset = 0; offset < image.size(); offset += blockSize)
            blocks.emplace_back (image.begin() + (long) offset,
                                 image.begin() + (long) std::min (image.size(), offset + blockSize));

        const auto pieces = segment (blocks);
        EXPECT_EQ (joined (pieces), image) << "blocks of " << blockSize;

        // Data cut off from its f0 must still be raw. ASSERT leaves the test at the first wrong
        // piece instead of reporting thousands.
        for (const auto& piece : pieces)
            ASSERT_EQ (piece.kind, Kind::rawData);
    }
}

#if JUCE_LINUX
TEST (AlsaSequencerEvents, RawPiecesBecomeSysExEventsWithExactlyTheirBytes)
{
    // The first piece holds the end of one SysEx and the start of the next; it must become one
    // event, not be split at f7.
    const std::vector<Piece> pieces { raw ({ 0x02, 0x03, 0xf7, 0xf0, 0x04 }), message ({ 0x90, 0x40, 0x7f }),
                                      message ({ 0xf8 }), raw ({ 0xf7 }) };
    AlsaSequencer::EventBuilder builder;
    // A SysEx event holds a pointer and a length, not the bytes, so the memory behind it must last
    // until the checks below are done.
    const auto events = builder.build (pieces);

    ASSERT_EQ (events.size(), 4u);

    EXPECT_EQ (events[0].type, SND_SEQ_EVENT_SYSEX);
    // The flags hold other bits too; the mask leaves the length mode, which says that data.ext is
    // the union member to read.
    EXPECT_EQ (events[0].flags & SND_SEQ_EVENT_LENGTH_MASK, SND_SEQ_EVENT_LENGTH_VARIABLE);
    // Must stop the test on a mismatch, as the next check reads five bytes through the pointer.
    ASSERT_EQ (events[0].data.ext.len, 5u);
    EXPECT_EQ (Bytes ((const std::uint8_t*) events[0].data.ext.ptr, (const std::uint8_t*) events[0].data.ext.ptr + 5),
               pieces[0].bytes);

    EXPECT_EQ (events[1].type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ (events[1].data.note.note, 0x40);
    EXPECT_EQ (events[1].data.note.velocity, 0x7f);
    EXPECT_EQ (events[2].type, SND_SEQ_EVENT_CLOCK);

    EXPECT_EQ (events[3].type, SND_SEQ_EVENT_SYSEX);
    EXPECT_EQ (events[3].data.ext.len, 1u);
}

TEST (AlsaSequencerEvents, DecodingGivesBackTheBytesSent)
{
    // A whole SysEx, a control change and a SysEx left open: the unfinished f0 01 must come
    // through as well.
    const Bytes stream { 0xf0, 0x00, 0x21, 0x7f, 0xf7, 0xb0, 0x07, 0x64, 0xf0, 0x01 };
    MidiStreamSegmenter segmenter;
    const auto pieces = segmenter.push (stream.data(), stream.size());
    AlsaSequencer::EventBuilder builder;
    AlsaSequencer::EventDecoder decoder;
    Bytes decoded;

    for (const auto& event : builder.build (pieces))
    {
        const auto bytes = decoder.decode (event);
        // Appending in event order makes the check independent of how the stream was divided into
        // events.
        decoded.insert (decoded.end(), bytes.begin(), bytes.end());
    }

    EXPECT_EQ (decoded, stream);
}

TEST (AlsaSequencerAddress, ReadsJucesPortIdentifiers)
{
    AlsaSequencer::Address address;

    EXPECT_TRUE (AlsaSequencer::parseIdentifier ("20-0", address));
    EXPECT_EQ (address.client, 20);
    EXPECT_EQ (address.port, 0);

    // Missing or non-numeric parts, a third part, and numbers out of range: client and port are
    // one byte each in an ALSA address, so 300 and 9999 do not fit.
    for (const char* bad : { "", "20", "-0", "20-", "a-1", "20-1-2", "300-0", "1-9999" })
        EXPECT_FALSE (AlsaSequencer::parseIdentifier (bad, address)) << bad;
}

TEST (SystemMidiServices, SaysWhyThereIsNoMidiSystem)
{
    // F_OK asks only whether the device node exists, so a machine that has one skips the test even
    // if it may not open it.
    if (::access ("/dev/snd/seq", F_OK) == 0)
        GTEST_SKIP() << "this machine has an ALSA sequencer";

    SystemMidiServices services;
    EXPECT_TRUE (services.getProblem().contains ("no ALSA sequencer")) << services.getProblem();
    EXPECT_TRUE (services.getOutputNames().isEmpty());
    // With no outputs listed, index 0 is already out of range and must give null.
    EXPECT_EQ (services.openOutput (0), nullptr);
}
#endif
} // namespace
