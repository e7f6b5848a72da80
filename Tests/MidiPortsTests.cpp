// What a port is beside its name (its device, where the device is attached), how the messages of
// an input are put together again, and what a USB MIDI link carries of a byte stream.

#include "VirtualMidiServices.h"
#include "midi/InstrumentTracker.h"
#include "midi/MidiMessageAssembler.h"
#include "midi/MidiPortInfo.h"
#include "midi/UsbMidiCarriage.h"

#if JUCE_LINUX
#include "midi/native/AlsaSequencer.h"
#endif

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// The last member repeats the identifier in words, as in "port 28:0", the form that stands in
// brackets after the name when a choice is written out in full. A port built without a location
// gets an empty one.
MidiPortInfo port (const char* name, const char* identifier, const char* device, const char* location = "")
{
    return {name, identifier, device, location, juce::String ("port ") + identifier};
}

// Copies the raw bytes out of the message, so that whole messages can be compared with == against
// the expected lists.
Bytes bytesOf (const juce::MidiMessage& message)
{
    return {message.getRawData(), message.getRawData() + message.getRawDataSize()};
}
} // namespace

//==============================================================================
TEST (MidiPorts, AChoiceInWordsNamesThePortByNameThenByWhatOnlyItHas)
{
    // The first two ports share a name and differ in identifier, device and place. The third is
    // named like the identifier of the first, so "24:0" fits two ports by different rules.
    const MidiPortList ports{port ("Quarn 7 MIDI 1", "24:0", "a", "1-1"), port ("Quarn 7 MIDI 1", "28:0", "b", "2-1"),
                             port ("24:0", "32:0", "c")};

    struct Case
    {
        const char* text;
        // Index into the list above, or -1 when no port fits.
        int expected;
    };

    // "24:0" must give 2 and not 0: names are tried over the whole list before identifiers are.
    // The lower-case spelling gives -1 because a name has to match in case too.
    const Case cases[] = {
        {"Quarn 7 MIDI 1", 0}, // the first of the name, as the name alone has always chosen
        {"28:0", 1},
        {"28-0", 1}, // the form JUCE writes
        {"2-1", 1},  // a USB path
        {"Quarn 7 MIDI 1 (port 28:0)", 1},
        {"24:0", 2}, // a port's name comes first
        {"quarn 7 midi 1", -1},
        {"3-1", -1},
        {"", -1},
    };

    for (const auto& c : cases)
        EXPECT_EQ (MidiPorts::find (c.text, ports), c.expected) << c.text;
}

TEST (MidiPorts, AReplyCountsOnlyOnTheInputPairedWithTheOutput)
{
    // The first two inputs share the device "quarn", so the device alone cannot settle which one
    // answers. The app's two ports have different identifiers on one device, and there the device
    // has to be enough because it has a single input in the list.
    const auto duplex = port ("Quarn 7 MIDI 1", "24:0", "quarn");
    const auto secondCable = port ("Quarn 7 MIDI 2", "24:1", "quarn");
    const auto appIn = port ("App in", "130:0", "app");
    const auto appOut = port ("App out", "130:1", "app");
    const auto through = port ("Midi Through Port-0", "14:0", "through");
    // With no device and no identifier, only the name is left to compare.
    const auto unnamedA = MidiPortInfo{"Same", {}, {}, {}, {}};
    const MidiPortList inputs{duplex, secondCable, appIn, through, unnamedA};

    struct Case
    {
        const char* what;
        MidiPortInfo input, output;
        bool paired;
    };

    const Case cases[] = {
        {"the same port of one device", duplex, duplex, true},
        {"another port of that device", secondCable, duplex, false},
        {"the one input of a device with ports apart", appIn, appOut, true},
        {"another device's input", appIn, through, false},
        {"without device information, the same name", unnamedA, MidiPortInfo{"Same", {}, {}, {}, {}}, true},
        {"without device information, another name", unnamedA, MidiPortInfo{"Other", {}, {}, {}, {}}, false},
    };

    // The whole input list goes in as well, since whether an input is the only one of its device
    // can't be told from the pair alone. secondCable fails against duplex because duplex is itself
    // among the inputs.
    for (const auto& c : cases)
        EXPECT_EQ (MidiPorts::pairs (c.input, c.output, inputs), c.paired) << c.what;

    // The list form has to agree with the pairwise one: of the five inputs, only the app's own
    // comes back.
    EXPECT_EQ (MidiPorts::inputsPairedWith (appOut, inputs), MidiPortList{appIn});
}

TEST (MidiPorts, TheSamePortIsItsDeviceAndIdentifierWhereverItIsListed)
{
    // The device text ends in a number that differs between #3 and #5 while name, identifier and
    // location stay equal. That difference alone must keep the two ports apart.
    const auto a = port ("Quarn 7 MIDI 1", "24:0", "ALSA client 24 #3", "1-1");
    const MidiPortList before{port ("Keyboard", "20:0", "k"), a};
    const MidiPortList after{a};
    const MidiPortList again{port ("Quarn 7 MIDI 1", "24:0", "ALSA client 24 #5", "1-1")};

    // The index follows the list, 1 behind the keyboard and 0 once the keyboard is gone, so a kept
    // index is no longer valid after the list changes. The port has to be looked up again.
    EXPECT_EQ (MidiPorts::indexOf (a, before), 1);
    EXPECT_EQ (MidiPorts::indexOf (a, after), 0);
    EXPECT_EQ (MidiPorts::indexOf (a, again), -1) << "the client that came again is a device of its own";
}

//==============================================================================
TEST (InstrumentTracker, WhileItIsAwayNothingThatWasBesideItIsTakenForIt)
{
    // The instrument and the other port share a name on purpose: only device, identifier and place
    // can tell them apart.
    const auto instrument = port ("Aurelon", "24:0", "first", "1-1");
    const auto other = port ("Aurelon", "28:0", "second", "2-1");
    const auto keyboard = port ("Keyboard", "20:0", "keyboard");
    InstrumentTracker tracker;
    using Standing = InstrumentTracker::Standing;

    EXPECT_EQ (tracker.standingOf (other), Standing::unknown);

    // Settling records the chosen port and also what was listed beside it. That second part is
    // what later separates a port that was there all along from a newcomer.
    tracker.settle (instrument, instrument, {instrument, other, keyboard}, {instrument, other, keyboard});
    EXPECT_TRUE (tracker.isPresent());
    EXPECT_EQ (tracker.standingOf (instrument), Standing::instrument);
    EXPECT_EQ (tracker.standingOf (other), Standing::other);

    // It restarts: gone, and it comes back at its place; a newcomer comes elsewhere; the other stays.
    tracker.look ({other, keyboard}, {other, keyboard});
    EXPECT_FALSE (tracker.isPresent());
    // Identifier and device are new, and only the place "1-1" is that of the instrument. This
    // earns samePlace and not instrument, so a caller can still treat it as a likely match and not
    // a certain one.
    const auto back = port ("Aurelon", "32:0", "third", "1-1");
    // Same name again, but at a place not seen before and absent when the tracker was settled,
    // hence newcomer where the older port of that name stays other.
    const auto newcomer = port ("Aurelon", "36:0", "fourth", "3-1");
    tracker.look ({other, keyboard, back, newcomer}, {other, keyboard, back, newcomer});
    EXPECT_EQ (tracker.standingOf (other), Standing::other);
    EXPECT_EQ (tracker.standingOf (keyboard), Standing::other);
    EXPECT_EQ (tracker.standingOf (back), Standing::samePlace);
    EXPECT_EQ (tracker.standingOf (newcomer), Standing::newcomer);

    // Settled on the one come back while the lists still lacked it: what was beside stays so.
    tracker.settle (back, back, {other, keyboard}, {other, keyboard});
    EXPECT_EQ (tracker.standingOf (other), Standing::other);
    tracker.look ({other, keyboard}, {other, keyboard});
    EXPECT_EQ (tracker.standingOf (other), Standing::other);
    // Settles on the first device again, so that the next check compares with it and not with the
    // port that came back.
    tracker.settle (instrument, instrument, {instrument, other, keyboard}, {instrument, other, keyboard});

    // The same device coming back (its ports taken away and made again) is the instrument.
    EXPECT_EQ (tracker.standingOf (port ("Aurelon", "24:0", "first", "1-1")), Standing::instrument);

    // Forgetting also drops what was known of the ports beside the instrument, which returns the
    // tracker to the state checked at the start of the test.
    tracker.forget();
    EXPECT_EQ (tracker.standingOf (other), Standing::unknown);
}

//==============================================================================
TEST (VirtualMidiServices, PortsOfOneNameAreDevicesOfTheirOwn)
{
    VirtualMidiServices services;
    const auto first = services.plugInPort ("Quarn 7", nullptr, {"1-1", {}});
    const auto second = services.plugInPort ("Quarn 7", nullptr, {"1-2", {}});
    // A copy, so ports[0] still describes the first port after it is unplugged and can be looked
    // for in the later lists.
    const auto ports = services.getOutputs();

    // Stops the test here if the count is wrong, since the lines below index both entries.
    ASSERT_EQ (ports.size(), 2u);
    // One plugged port shows up in both directions with equal information.
    EXPECT_EQ (services.getInputs(), ports);
    EXPECT_NE (ports[0].identifier, ports[1].identifier);
    EXPECT_NE (ports[0].device, ports[1].device);
    EXPECT_EQ (ports[0].location, "1-1");
    EXPECT_EQ (ports[1].location, "1-2");
    EXPECT_NE (ports[0].describe(), ports[1].describe());

    // Plugged again, a port is another device, though at the same place under the same name.
    services.unplugPort (first);
    const auto again = services.plugInPort ("Quarn 7", nullptr, {"1-1", {}});
    EXPECT_TRUE (services.isPortPlugged (second));
    EXPECT_FALSE (services.isPortPlugged (first));
    EXPECT_EQ (MidiPorts::indexOf (ports[0], services.getOutputs()), -1);
    // The remaining port has moved up to index 0 and the one plugged again stands behind it, at
    // index 1.
    EXPECT_EQ (services.getOutputs()[1].location, "1-1");
    EXPECT_NE (services.getOutputs()[1].device, ports[0].device);
    EXPECT_TRUE (services.isPortPlugged (again));

    // An output opened on a port that went reaches nothing.
    auto output = services.openOutputPort (services.getOutputs()[0]);
    // Opening must succeed while the port is plugged; the output is dereferenced next.
    ASSERT_NE (output, nullptr);
    EXPECT_TRUE (output->reachesDestination());
    services.unplugPort (second);
    EXPECT_FALSE (output->reachesDestination());
}

//==============================================================================
namespace
{
// The pieces go to one assembler in order, and the expected messages are those of all the pushes
// joined together.
struct AssemblyCase
{
    const char* what;
    std::vector<Bytes> pieces;
    std::vector<Bytes> expected;
};
} // namespace

TEST (MidiMessageAssembler, PutsMessagesTogetherFromPiecesCutAnywhere)
{
    // In the running status case the first piece ends after 41, which waits for the 7F of the
    // second piece and then goes out as 90 41 7F. C0 takes one data byte, so 05 and 06 become two
    // messages. Real time bytes come out before the System Exclusive message they interrupt,
    // because that one is complete only at its F7. System common leaves no running status, so the
    // 03 after F2 01 02 is dropped.
    const AssemblyCase cases[] = {
        {"a reply in three pieces", {{0xF0, 0x7E}, {0x7F, 0x06}, {0x02, 0xF7}}, {{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7}}},
        {"real time inside it", {{0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7}}, {{0xF8}, {0xFE}, {0xF0, 0x01, 0x02, 0xF7}}},
        {"cut by a status byte", {{0xF0, 0x01, 0x02, 0x90, 0x40, 0x7F}}, {{0x90, 0x40, 0x7F}}},
        {"cut by the next one", {{0xF0, 0x01, 0xF0, 0x02, 0xF7}}, {{0xF0, 0x02, 0xF7}}},
        {"running status",
         {{0x90, 0x40, 0x7F, 0x41}, {0x7F, 0xC0, 0x05, 0x06}},
         {{0x90, 0x40, 0x7F}, {0x90, 0x41, 0x7F}, {0xC0, 0x05}, {0xC0, 0x06}}},
        {"bytes of no message", {{0x01, 0x02, 0xF7, 0xF4, 0x03, 0xF5, 0xF0, 0x04, 0xF7}}, {{0xF0, 0x04, 0xF7}}},
        {"system common", {{0xF2, 0x01, 0x02, 0x03, 0xF6, 0xF1, 0x05}}, {{0xF2, 0x01, 0x02}, {0xF6}, {0xF1, 0x05}}},
    };

    for (const auto& c : cases)
    {
        // A new assembler for each case, because an unfinished message or a running status would
        // otherwise carry over into the next one.
        MidiMessageAssembler assembler;
        std::vector<Bytes> messages;

        for (const auto& piece : c.pieces)
            for (const auto& message : assembler.push (piece.data(), piece.size()))
                messages.push_back (bytesOf (message));

        EXPECT_EQ (messages, c.expected) << c.what;
    }
}

TEST (MidiMessageAssembler, DropsASystemExclusiveMessageTooLongToBeAReply)
{
    MidiMessageAssembler assembler;
    // Ten bytes over the limit, counting the F0 and F7 set below.
    Bytes longOne (MidiMessageAssembler::maximumSysExBytes + 10, 0x01);
    longOne.front() = 0xF0;
    longOne.back() = 0xF7;
    const Bytes next{0xF0, 0x7E, 0xF7};

    // Nothing comes out, not even a shortened message. The push after it shows that the assembler
    // has recovered and takes the next F0 as a fresh start.
    EXPECT_TRUE (assembler.push (longOne.data(), longOne.size()).empty());
    const auto messages = assembler.push (next.data(), next.size());
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (bytesOf (messages.front()), next);
}

//==============================================================================
TEST (UsbMidiCarriage, ALinkOfMessagesCarriesOnlyMessagesWhole)
{
    struct Case
    {
        const char* what;
        Bytes stream;
        const char* reason; ///< what the reason names; empty when everything is carried
    };

    // A USB MIDI packet holds up to three bytes of a message, and a shorter System Exclusive
    // packet is possible only at its end. F0 01 02 fills a packet, so a cut right after it loses
    // nothing. With F0 01 02 03 04 the bytes 03 04 are left waiting for a third, and the reason
    // names the first of them, at offset 3. For the cut note it names the status byte at offset 0,
    // although F8 in between is carried.
    const Case cases[] = {
        {"System Exclusive messages of every length",
         {0xF0, 0xF7, 0xF0, 0x01, 0xF7, 0xF0, 0x01, 0x02, 0xF7, 0xF0, 0x01, 0x02, 0x03, 0xF7},
         ""},
        {"real time anywhere, F9 and FD too", {0xF0, 0x01, 0xF8, 0xF9, 0x02, 0xFD, 0xF7, 0xFE}, ""},
        {"channel messages with running status", {0x90, 0x40, 0x7F, 0x41, 0x7F, 0xC0, 0x01, 0x02}, ""},
        {"system common", {0xF1, 0x01, 0xF2, 0x01, 0x02, 0xF3, 0x01, 0xF6}, ""},
        {"an undefined status byte", {0xF0, 0x01, 0x02, 0x03, 0xF7, 0xF4}, "the byte F4 at offset 5"},
        {"F5", {0xF5}, "the byte F5 at offset 0"},
        {"a stray F7", {0xF0, 0x01, 0xF7, 0xF7}, "the byte F7 at offset 3"},
        {"a data byte of no message", {0xF0, 0x01, 0xF7, 0x05}, "the byte 05 at offset 3"},
        {"after system common", {0xF1, 0x01, 0x02}, "the byte 02 at offset 2"},
        {"a message cut short by the next one", {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF0, 0xF7}, "the byte 03 at offset 3"},
        {"a message cut where a packet is full", {0xF0, 0x01, 0x02, 0xF0, 0xF7}, ""},
        {"a note cut short", {0x90, 0x40, 0xF8, 0xB0, 0x07, 0x01}, "the byte 90 at offset 0"},
        {"the stream ends inside a message", {0xF0, 0x01, 0x02, 0xF7, 0xF0, 0x05}, "the byte F0 at offset 4"},
    };

    for (const auto& c : cases)
    {
        const auto reason = UsbMidiCarriage::whyNotCarried (c.stream.data(), c.stream.size());

        // Only the beginning of a reason is compared, the byte and its offset, so the wording
        // after it is free to change.
        if (juce::String (c.reason).isEmpty())
            EXPECT_EQ (reason, juce::String()) << c.what;
        else
            EXPECT_TRUE (reason.startsWith (c.reason)) << c.what << ": " << reason;
    }
}

//==============================================================================
#if JUCE_LINUX
TEST (AlsaSequencerNames, BytesThatAreNoUtf8BecomeReplacementCharacters)
{
    struct Case
    {
        std::string bytes;
        juce::String expected;
    };

    // F0 announces a sequence of four bytes, but another F0 cannot continue it. Each one has to be
    // replaced by itself, without swallowing those that follow.
    const std::string twoHundred (200, '\xf0');
    // Valid UTF-8 passes unchanged. The overlong C0 80 gives two replacement characters and the
    // encoded surrogate ED A0 80 gives three, one for each byte. EF BF BD is the replacement
    // character U+FFFD in UTF-8.
    const Case cases[] = {
        {"Quarn 7 MIDI 1", "Quarn 7 MIDI 1"},
        {"Ger\xc3\xa4t", juce::String::fromUTF8 ("Ger\xc3\xa4t")},
        {"a\xf0z", juce::String::fromUTF8 ("a\xef\xbf\xbdz")},
        {"\xc0\x80", juce::String::fromUTF8 ("\xef\xbf\xbd\xef\xbf\xbd")},
        {"\xed\xa0\x80", juce::String::fromUTF8 ("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")},
    };

    for (const auto& c : cases)
        EXPECT_EQ (AlsaSequencer::textOf (c.bytes.c_str()), c.expected);

    const auto replaced = AlsaSequencer::textOf (twoHundred.c_str());
    // The length counts characters and not bytes, so 200 means one replacement for each byte.
    EXPECT_EQ (replaced.length(), 200);
    EXPECT_TRUE (replaced.containsOnly (juce::String::charToString ((juce::juce_wchar)0xfffd)));
}

TEST (AlsaSequencerPlaces, AUsbPathIsTheLastComponentOfItsForm)
{
    struct Case
    {
        const char* path;
        const char* expected;
    };

    // In the second path both 3-2 and 3-2.4 have the form, and the later one, the device behind
    // the hub, is taken. The component with a colon is an interface of that device and does not
    // count. "1-" lacks the port number after the dash.
    const Case cases[] = {
        {"/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0", "1-1"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2.4/3-2.4:1.1", "3-2.4"},
        {"/sys/devices/platform/snd_virmidi.0", ""},
        {"/sys/devices/virtual/sound/card1", ""},
        {"/sys/devices/x/usb1/1-", ""},
    };

    for (const auto& c : cases)
        EXPECT_EQ (AlsaSequencer::usbPathIn (c.path), c.expected) << c.path;
}

TEST (AlsaSequencerEvents, TheUndefinedStatusBytesGoAsTheyAre)
{
    // The sequencer has no event for F4, F5, F9 and FD: they go as raw data, not dropped.
    for (const std::uint8_t byte : {0xF4, 0xF5, 0xF9, 0xFD})
    {
        const std::vector<MidiStreamSegmenter::Piece> pieces{{MidiStreamSegmenter::Piece::Kind::shortMessage, {byte}}};
        // An ALSA event of this type refers to its bytes by pointer, so the pieces and the builder
        // are kept alive until the event has been decoded.
        AlsaSequencer::EventBuilder builder;
        AlsaSequencer::EventDecoder decoder;
        const auto events = builder.build (pieces);

        // The cast makes a failure print the byte as a number and not as a character.
        ASSERT_EQ (events.size(), 1u) << (int)byte;
        EXPECT_EQ (events[0].type, SND_SEQ_EVENT_SYSEX);
        // The way there and back must give the single byte again, with no F0 or F7 put around it.
        EXPECT_EQ (decoder.decode (events[0]), Bytes{byte});
    }
}
#endif
