#include "Logging.h"
#include "MIDIPortsSelector.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace
{
/** Lists ports but opens none, so that an inquiry only stores its device ID and returns. */
class ListedOnlyServices : public MidiServices
{
public:
    juce::StringArray getInputNames() const override { return { "Keyboard", "Quarn 7" }; }
    juce::StringArray getOutputNames() const override { return { "Keyboard", "Quarn 7" }; }
    std::unique_ptr<MidiInputPort> openInput (int, MidiInputListener&) override { return {}; }
    std::unique_ptr<MidiOutputPort> openOutput (int) override { return {}; }
};

using Bytes = std::vector<juce::uint8>;

juce::MidiMessage sysEx (const Bytes& payload)
{
    static const juce::uint8 nothing = 0;
    return juce::MidiMessage::createSysExMessage (payload.empty() ? &nothing : payload.data(), (int) payload.size());
}

/** An Identity Reply for a device ID with data bytes 7-12 (family member, patch, major, minor, build). */
juce::MidiMessage identityReply (unsigned short deviceID, const Bytes& member)
{
    Bytes payload { 0x7E, 0x7F, 0x06, 0x02, 0x04, (juce::uint8) (deviceID >> 8), (juce::uint8) (deviceID & 0x7F) };
    payload.insert (payload.end(), member.begin(), member.end());
    return sysEx (payload);
}

class Protocol : public ::testing::Test
{
protected:
    void SetUp() override { tfu_log_enable(); }

    /** Makes deviceID the one replies are tested against, as an inquiry does: with the input on
        "Auto" and no input that opens, nothing is sent and the version stays. */
    void inquireFor (unsigned short deviceID)
    {
        selector.selectMidiInputByIndex (-1);
        EXPECT_EQ (selector.processMIDIDeviceInquiry (deviceID, false, 0), MIDIPortsSelector::NoDevice);
    }

    void receive (const juce::MidiMessage& message) { selector.handleIncomingMidiMessage ("Quarn 7", message); }

    TestSupport::TemporaryLogFolder log;
    ListedOnlyServices services;
    MIDIPortsSelector selector { &services };
};
} // namespace

//==============================================================================
TEST (VersionText, ToNumber)
{
    struct Case
    {
        const char* text;
        int expected;
    };

    const Case cases[] = {
        { "1.1.0p0", 1010000 },
        { "1.2.3", 1020399 },
        { "1.2.3p4", 1020304 },
        { "2.0", 2000099 },
        { "", 99 },
        { "Unknown", 99 },
        { "1.2p3", 1020399 },
        { "1.2.3.4", 1020304 },
        { "1.2.3.4.5", 1020399 },
        { "1..3", 1000399 },
        { " 1. +2.-3", 1020000 - 300 + 99 },
        { "1.2.3p", 1020300 },
        { "1.100.0", 2000099 },
        { "10x.2y.3", 10020399 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (MIDIPortsSelector::stringVersionToInt (c.text), c.expected) << "text \"" << c.text << "\"";
}

TEST (VersionText, FromNumber)
{
    struct Case
    {
        int number;
        const char* expected;
    };

    const Case cases[] = {
        { 1020399, "1.2.3" },
        { 1020304, "1.2.3p4" },
        { 1010000, "1.1.0p0" },
        { 99, "0.0.0" },
        { 2000099, "2.0.0" },
        { 12345678, "12.34.56p78" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (MIDIPortsSelector::intVersionToString (c.number), c.expected) << "number " << c.number;

    for (const auto* text : { "1.1.0p0", "1.2.3", "0.4.5p98", "3.0.0" })
        EXPECT_EQ (MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (text)), text);
}

//==============================================================================
TEST_F (Protocol, IdentityReplyDecoding)
{
    enum class Before
    {
        application, ///< an Aurelon reply left "9.8.7", bootloader false
        bootloader   ///< an Aurelon reply left "", bootloader true
    };

    struct Case
    {
        unsigned short deviceID;
        Bytes member;
        Before before;
        const char* version;
        bool bootloader;
    };

    const Case cases[] = {
        // Quarn 7: byte 12 = 3F marks the old 1.0.n numbering, n in byte 11
        { 0x000C, { 0x00, 0x00, 0x02, 0x01, 0x05, 0x07 }, Before::bootloader, "1.5.7p2", false },
        { 0x000C, { 0x00, 0x00, 0x00, 0x00, 0x04, 0x3F }, Before::bootloader, "1.0.4", false },
        { 0x000C, { 0x00, 0x00, 0x00, 0x00, 0x04, 0x05 }, Before::bootloader, "0.4.5", false },
        { 0x000C, { 0x00, 0x00, 0x00, 0x01, 0x01, 0x3F }, Before::application, "1.1.63", false },
        { 0x000C, { 0x00, 0x00, 0x00, 0x00, 0x3F, 0x09 }, Before::application, "0.63.9", false },
        { 0x000C, { 0x00, 0x01, 0x00, 0x01, 0x02, 0x03 }, Before::application, "9.8.7", false },
        { 0x000C, { 0x01, 0x00, 0x00, 0x01, 0x02, 0x03 }, Before::bootloader, "", true },
        // Aurelon: byte 11 = 3F marks the old numbering, n in byte 12
        { 0x000B, { 0x00, 0x01, 0x05, 0x01, 0x02, 0x03 }, Before::application, "", true },
        { 0x000B, { 0x00, 0x00, 0x00, 0x00, 0x64, 0x00 }, Before::application, "", true },
        { 0x000B, { 0x00, 0x00, 0x00, 0x00, 0x3F, 0x09 }, Before::bootloader, "1.0.9", false },
        { 0x000B, { 0x00, 0x00, 0x00, 0x00, 0x04, 0x3F }, Before::bootloader, "0.4.63", false },
        { 0x000B, { 0x00, 0x00, 0x03, 0x02, 0x00, 0x01 }, Before::bootloader, "2.0.1p3", false },
        { 0x000B, { 0x00, 0x02, 0x00, 0x01, 0x02, 0x03 }, Before::bootloader, "", true },
        { 0x000B, { 0x02, 0x00, 0x00, 0x01, 0x02, 0x03 }, Before::application, "9.8.7", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String::toHexString (c.member.data(), (int) c.member.size()).toStdString());

        inquireFor (0x000B);
        const auto before = c.before == Before::application ? Bytes { 0, 0, 0, 9, 8, 7 } : Bytes { 0, 1, 0, 0, 0, 0 };
        receive (identityReply (0x000B, before));

        inquireFor (c.deviceID);
        receive (identityReply (c.deviceID, c.member));

        EXPECT_EQ (selector.getDeviceVersion(), c.version);
        EXPECT_EQ (selector.isBootloader(), c.bootloader);
    }
}

TEST_F (Protocol, IdentityReplyLogLines)
{
    inquireFor (0x000C);
    receive (identityReply (0x000C, { 0x00, 0x00, 0x02, 0x01, 0x05, 0x07 }));
    receive (identityReply (0x000C, { 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 }));

    inquireFor (0x000B);
    receive (identityReply (0x000B, { 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 }));
    receive (identityReply (0x000B, { 0x00, 0x00, 0x00, 0x00, 0x3F, 0x09 }));

    const juce::StringArray expected { "Select MIDI input 1 : [Quarn 7]",
                                       "DeviceID 000C detected (firmware version : 1.5.7p2)",
                                       "DeviceID 000C detected (firmware version : 1.5.7p2)",
                                       "Select MIDI input 1 : [Quarn 7]",
                                       "DeviceID 000B detected (firmware version : , bootloader = true)",
                                       "DeviceID 000B detected (firmware version : 1.0.9, bootloader = false)" };
    EXPECT_EQ (log.lines(), expected);
}

TEST_F (Protocol, AcceptedReplyWhileInputIsAutoSelectsItsListedInput)
{
    inquireFor (0x000C);
    selector.handleIncomingMidiMessage ("Not listed", identityReply (0x000C, { 0, 0, 0, 1, 1, 2 }));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto");
    EXPECT_EQ (selector.getDeviceVersion(), "1.1.2");

    receive (identityReply (0x000C, { 0, 0, 0, 1, 1, 3 }));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");

    // Settled: a reply on another input does not move the choice.
    selector.handleIncomingMidiMessage ("Keyboard", identityReply (0x000C, { 0, 0, 0, 1, 1, 4 }));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");
    EXPECT_EQ (selector.getDeviceVersion(), "1.1.4");
}

TEST_F (Protocol, RepliesThatMatchNoTestAreIgnored)
{
    struct Case
    {
        const char* what;
        juce::MidiMessage message;
    };

    const Case cases[] = {
        { "byte 1 not 7F", sysEx ({ 0x7E, 0x00, 0x06, 0x02, 0x04, 0x00, 0x0C, 0, 0, 0, 1, 1, 2 }) },
        { "another device ID", identityReply (0x000B, { 0, 0, 0, 1, 1, 2 }) },
        { "another family high byte", identityReply (0x010C, { 0, 0, 0, 1, 1, 2 }) },
        { "another manufacturer", sysEx ({ 0x7E, 0x7F, 0x06, 0x02, 0x05, 0x00, 0x0C, 0, 0, 0, 1, 1, 2 }) },
        { "without the build byte", sysEx ({ 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0C, 0, 0, 0, 1, 1 }) },
        { "only the header", sysEx ({ 0x7E, 0x7F, 0x06, 0x02, 0x04 }) },
        { "empty", sysEx ({}) },
        { "not System Exclusive", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) },
    };

    inquireFor (0x000C);

    for (const auto& c : cases)
    {
        receive (c.message);
        EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto") << c.what;
        EXPECT_EQ (selector.getDeviceVersion(), "Unknown") << c.what;
    }

    EXPECT_TRUE (log.lines().isEmpty());
}

TEST_F (Protocol, NoIdentityReplyIsAcceptedBeforeTheFirstInquiry)
{
    // The initial device ID FFFF has a high byte no data byte can hold.
    receive (identityReply (0x000C, { 0, 0, 0, 1, 1, 2 }));
    receive (sysEx ({ 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x7F, 0x7F, 0, 0, 0, 1, 1, 2 }));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto");
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
}

TEST_F (Protocol, ReplyForAModelWithoutDecodingSelectsTheInputAndLogsNoVersion)
{
    inquireFor (0x0105);
    receive (identityReply (0x0105, { 0, 0, 0, 1, 1, 2 }));

    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
    EXPECT_EQ (log.lines(), juce::StringArray ("Select MIDI input 1 : [Quarn 7]"));
}

TEST_F (Protocol, ReplyDecodedTwiceChangesNothing)
{
    inquireFor (0x000C);
    const auto reply = identityReply (0x000C, { 0x00, 0x00, 0x00, 0x01, 0x01, 0x02 });
    receive (reply);
    receive (reply);

    EXPECT_EQ (selector.getDeviceVersion(), "1.1.2");
    EXPECT_FALSE (selector.isBootloader());
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");
    EXPECT_EQ (log.lines().size(), 3);
}

// getPanelState waits its fixed second for an answer; the codes are tried on selectors of their own
// in parallel. With no port open, it returns the state stored from the responses given here.
TEST (PanelResponse, CodesBecomeResults)
{
    ListedOnlyServices services;

    struct Case
    {
        std::vector<Bytes> responses;
        int expected;
    };

    const std::vector<Case> cases = {
        { {}, MIDIPortsSelector::NoResult },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x00 } }, MIDIPortsSelector::PanelNoUpdate },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x01 } }, MIDIPortsSelector::PanelErased },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x02 } }, MIDIPortsSelector::PanelFirmwareSending },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x03 } }, MIDIPortsSelector::PanelFirmwareSucceeded },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x04 } }, MIDIPortsSelector::PanelNoUpdate },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x05 } }, MIDIPortsSelector::PanelUpdateFailed },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x03 }, { 0x04, 0x0C, 0x31, 0x01, 0x06 } },
          MIDIPortsSelector::PanelFirmwareSucceeded },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x01 }, { 0x04, 0x0C, 0x31, 0x01, 0x07 } }, MIDIPortsSelector::PanelErased },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x05 }, { 0x04, 0x0C, 0x31, 0x01, 0x01, 0x7F } },
          MIDIPortsSelector::PanelErased },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x05 }, { 0x04, 0x0C, 0x31, 0x01 } }, MIDIPortsSelector::PanelUpdateFailed },
        { { { 0x04, 0x0C, 0x31, 0x02, 0x01 } }, MIDIPortsSelector::NoResult },
        { { { 0x04, 0x0B, 0x31, 0x01, 0x01 } }, MIDIPortsSelector::NoResult },
    };

    std::vector<std::unique_ptr<MIDIPortsSelector>> selectors;
    std::vector<std::future<int>> states;

    for (const auto& c : cases)
    {
        selectors.push_back (std::make_unique<MIDIPortsSelector> (&services));
        auto* selector = selectors.back().get();

        for (const auto& response : c.responses)
            selector->handleIncomingMidiMessage ("Quarn 7", sysEx (response));

        states.push_back (std::async (std::launch::async, [selector] { return selector->getPanelState(); }));
    }

    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ (states[i].get(), cases[i].expected) << "case " << i;
}
