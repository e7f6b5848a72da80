/*
 * Checks both directions of the updater's MIDI dialogue: the requests it sends, and the replies it
 * turns into a version, a bootloader flag or a panel state. The first tests drive
 * MIDIPortsSelector as a whole: sysEx wraps a payload, handleIncomingMidiMessage takes it as if a
 * port had delivered it, and getters and log lines show the outcome. An inquiry has to come first
 * there, because it sets the device ID that replies are matched with. Two fake port services stand
 * in for hardware, one opening nothing and one answering panel inquiries. The later tests call
 * DeviceProtocol and DeviceProfiles directly on bytes.
 */
#include "midi/DeviceProfiles.h"
#include "ProtocolMessages.h"
#include "TestSupport.h"
#include "midi/DeviceProtocol.h"
#include "midi/MIDIPortsSelector.h"
#include "support/Logging.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

namespace
{
const MidiPortInfo keyboard { "Keyboard", "1", "keyboard", {}, {} };
// Stands second in both port lists, which is why the expected log lines call it input 2. Changing
// the order of the lists changes those texts.
const MidiPortInfo quarn7Port { "Quarn 7", "2", "quarn 7", {}, {} };

/** Lists ports but opens none, so that an inquiry only stores its device ID and returns. */
class ListedOnlyServices : public MidiServices
{
public:
    MidiPortList getInputs() const override { return { keyboard, quarn7Port }; }
    MidiPortList getOutputs() const override { return { keyboard, quarn7Port }; }
    // An empty pointer is how a port that cannot be opened is reported, and it makes
    // processMIDIDeviceInquiry end with NoDevice.
    std::unique_ptr<MidiInputPort> openInputPort (const MidiPortInfo&, MidiInputListener&) override { return {}; }
    std::unique_ptr<MidiOutputPort> openOutputPort (const MidiPortInfo&) override { return {}; }
};

using Bytes = std::vector<juce::uint8>;

// The payload goes in without F0 and F7, since createSysExMessage adds both. Byte positions in the
// payload tables are therefore one lower than in the complete messages of ProtocolMessages.
juce::MidiMessage sysEx (const Bytes& payload)
{
    // data() of an empty vector may be null, so the empty case points at a real byte and passes
    // length 0.
    static const juce::uint8 nothing = 0;
    return juce::MidiMessage::createSysExMessage (payload.empty() ? &nothing : payload.data(), (int) payload.size());
}

/** An Identity Reply for a device ID with data bytes 7-12 (family member, patch, major, minor, build). */
juce::MidiMessage identityReply (unsigned short deviceID, const Bytes& member)
{
    // The device ID travels as two data bytes, and the low one keeps only seven bits because a
    // data byte must stay below 80. 0x010C becomes 01 0C, which shares its low byte with 0x000C
    // and differs in the high one.
    Bytes payload { 0x7E, 0x7F, 0x06, 0x02, 0x04, (juce::uint8) (deviceID >> 8), (juce::uint8) (deviceID & 0x7F) };
    payload.insert (payload.end(), member.begin(), member.end());
    return sysEx (payload);
}

// GoogleTest builds a new fixture for each TEST_F, so the selector starts at "Auto" and "Unknown"
// in each test. Within one test its state carries over from reply to reply, which several tests
// rely on.
class Protocol : public ::testing::Test
{
protected:
    void SetUp() override { tfu_log_enable(); }

    /** Makes deviceID the one replies are tested against, as an inquiry does: with the input on
        "Auto" and no input that opens, nothing is sent and the version stays. */
    void inquireFor (unsigned short deviceID)
    {
        // Goes back to "Auto" even after an earlier reply has settled the input. That is why
        // IdentityReplyLogLines sees the select line a second time after its second inquiry.
        selector.selectMidiInputByIndex (-1);
        EXPECT_EQ (selector.processMIDIDeviceInquiry (deviceID, false, 0), MIDIPortsSelector::NoDevice);
    }

    // Delivers the message on the calling thread as if it came from the Quarn 7 input, although no
    // port is open. The results can be checked as soon as this returns.
    void receive (const juce::MidiMessage& message) { selector.handleIncomingMidiMessage (quarn7Port, message); }

    // Members are built in this order and destroyed in reverse. The log folder exists before SetUp
    // turns logging on, and the services outlive the selector that is given a pointer to them.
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

    // The number is major * 1000000 + minor * 10000 + third part * 100 + fourth part, with 99
    // where no fourth part counts. "1.2.3p4" gives 1000000 + 20000 + 300 + 4 = 1020304. A "p"
    // separates like a dot, so "1.2p3" has three parts and ends in 99, as does a text with five
    // parts. An empty part counts as 0, so "1.2.3p" ends in 00. Parts are not limited to two
    // digits: 100 as minor carries into major.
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

    // A last pair of digits of 99 means no "p" part, so 1020399 becomes "1.2.3", while 00 is a
    // real patch and gives "p0". 2000099 reads as "2.0.0", although "1.100.0" has the same number.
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

    // The round trip holds for texts with three parts below 100 and, if present, a "p" part of at
    // most 98. "2.0" would come back as "2.0.0", so it is not listed here.
    for (const auto* text : { "1.1.0p0", "1.2.3", "0.4.5p98", "3.0.0" })
        EXPECT_EQ (MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (text)), text);
}

//==============================================================================
TEST_F (Protocol, IdentityReplyDecoding)
{
    // The state left by the earlier reply matters because some replies change nothing. Only a
    // known earlier version and flag can show that they were left alone.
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

    // The member bytes are two family member bytes, then patch, major, minor and build. 00 00 02
    // 01 05 07 reads as 1.5.7 with patch 2, and patch 0 adds no "p". The 3F marker counts only in
    // the right place with major 0: for the Quarn 7, 00 04 3F is 1.0.4, but 01 01 3F is plain
    // 1.1.63. For the Aurelon, member 00 01 or a minor byte of 64 means bootloader with an empty
    // version. Rows that expect "9.8.7", or an empty version for a member such as 00 02, leave the
    // earlier state alone.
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
        // Adds the member bytes in hex to failure messages from this pass, including those raised
        // inside inquireFor.
        SCOPED_TRACE (juce::String::toHexString (c.member.data(), (int) c.member.size()).toStdString());

        // One selector serves the whole table, so each pass first sets a known state through an
        // Aurelon reply. The state survives the change of device ID: a Quarn 7 reply with member
        // 00 01 still finds "9.8.7".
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
    // Member 00 01 leaves a Quarn 7's version as it was, yet the reply is accepted and logged, so
    // the 1.5.7p2 line appears twice. The select line does not repeat because the input is already
    // settled.
    receive (identityReply (0x000C, { 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 }));

    inquireFor (0x000B);
    // The Aurelon takes the same member bytes as its bootloader and clears the version, so the
    // logged version is empty. Its lines also state the bootloader flag, unlike those of the Quarn
    // 7.
    receive (identityReply (0x000B, { 0x00, 0x01, 0x00, 0x00, 0x00, 0x00 }));
    receive (identityReply (0x000B, { 0x00, 0x00, 0x00, 0x00, 0x3F, 0x09 }));

    // Inputs are numbered from 1, as tfu ports and the by-index selection number them.
    const juce::StringArray expected { "Select MIDI input 2 : [Quarn 7]",
                                       "DeviceID 000C detected (firmware version : 1.5.7p2)",
                                       "DeviceID 000C detected (firmware version : 1.5.7p2)",
                                       "Select MIDI input 2 : [Quarn 7]",
                                       "DeviceID 000B detected (firmware version : , bootloader = true)",
                                       "DeviceID 000B detected (firmware version : 1.0.9, bootloader = false)" };
    EXPECT_EQ (log.lines(), expected);
}

TEST_F (Protocol, AcceptedReplyWhileInputIsAutoSelectsItsListedInput)
{
    inquireFor (0x000C);
    // The reply matches the device ID, so its version is taken, but its port is not in getInputs
    // and cannot be selected. The input stays on "Auto" for the next reply to settle.
    selector.handleIncomingMidiMessage (MidiPortInfo { "Not listed", "3", "not listed", {}, {} }, identityReply (0x000C, { 0, 0, 0, 1, 1, 2 }));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto");
    EXPECT_EQ (selector.getDeviceVersion(), "1.1.2");

    receive (identityReply (0x000C, { 0, 0, 0, 1, 1, 3 }));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");

    // Settled: a reply on another input does not move the choice.
    selector.handleIncomingMidiMessage (keyboard, identityReply (0x000C, { 0, 0, 0, 1, 1, 4 }));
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

    // Each row departs from an acceptable reply for 0x000C. The one without a build byte has 12
    // payload bytes instead of 13, and the short and empty ones check that length is tested before
    // bytes are read.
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

    // One inquiry is enough for the table, because no row may change the state. A row that did
    // would also make the rows after it fail.
    inquireFor (0x000C);

    for (const auto& c : cases)
    {
        receive (c.message);
        EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto") << c.what;
        EXPECT_EQ (selector.getDeviceVersion(), "Unknown") << c.what;
    }

    // Even the select line must be absent, so an ignored reply leaves no trace in the log.
    EXPECT_TRUE (log.lines().isEmpty());
}

TEST_F (Protocol, NoIdentityReplyIsAcceptedBeforeTheFirstInquiry)
{
    // The initial device ID FFFF has a high byte no data byte can hold.
    receive (identityReply (0x000C, { 0, 0, 0, 1, 1, 2 }));
    // 7F 7F are the highest values that data bytes can have. The low one equals the low seven bits
    // of FFFF, so it is the high byte, 7F against FF, that keeps this reply out.
    receive (sysEx ({ 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x7F, 0x7F, 0, 0, 0, 1, 1, 2 }));
    EXPECT_EQ (selector.getSelectedMidiInputName(), "Auto");
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
}

TEST_F (Protocol, ReplyForAModelWithoutDecodingSelectsTheInputAndLogsNoVersion)
{
    // 0x0105 has no entry in DeviceProfiles. Matching the device ID is enough to select the input,
    // but without a profile nothing decodes the version, and no "detected" line is written.
    inquireFor (0x0105);
    receive (identityReply (0x0105, { 0, 0, 0, 1, 1, 2 }));

    EXPECT_EQ (selector.getSelectedMidiInputName(), "Quarn 7");
    EXPECT_EQ (selector.getDeviceVersion(), "Unknown");
    EXPECT_EQ (log.lines(), juce::StringArray ("Select MIDI input 2 : [Quarn 7]"));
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
    // One select line and two "detected" lines: the second reply is decoded and logged again but
    // finds the input already chosen.
    EXPECT_EQ (log.lines().size(), 3);
}

namespace
{
/** The ports of ListedOnlyServices, where the Quarn 7's device answers a panel state inquiry with
    the responses given, on the input given, as an instrument would. */
class PanelAnsweringServices : public MidiServices
{
public:
    PanelAnsweringServices (std::vector<Bytes> answersToGive, MidiPortInfo answeringInput)
        : answers (std::move (answersToGive)), answeredOn (std::move (answeringInput))
    {
    }

    MidiPortList getInputs() const override { return { keyboard, quarn7Port }; }
    MidiPortList getOutputs() const override { return { keyboard, quarn7Port }; }

    std::unique_ptr<MidiInputPort> openInputPort (const MidiPortInfo&, MidiInputListener& listenerToTell) override
    {
        // The listener is kept without ownership, so that the output can answer through it. Until
        // an input has been opened it is null and an inquiry gets no answer.
        listener = &listenerToTell;
        return std::make_unique<Input>();
    }

    std::unique_ptr<MidiOutputPort> openOutputPort (const MidiPortInfo& port) override
    {
        // The keyboard's output does not open, so an answer can come only from an inquiry sent to
        // the Quarn 7.
        if (! port.isSamePort (quarn7Port))
            return {};

        return std::make_unique<Output> (*this);
    }

private:
    struct Input : public MidiInputPort
    {
        void start() override {}
        void stop() override {}
    };

    struct Output : public MidiOutputPort
    {
        explicit Output (PanelAnsweringServices& servicesToUse) : services (servicesToUse) {}

        void sendMessageNow (const juce::MidiMessage& message) override
        {
            // 17 bytes is the length of the panel state inquiry: five bytes up to 00, eleven more
            // zeros and F7. Shorter requests get no answer. The answers arrive inside the send
            // call, before it returns, so the receiving side must cope with a reply that early.
            if (message.getRawDataSize() == 17 && services.listener != nullptr)
                for (const auto& answer : services.answers)
                    services.listener->handleIncomingMidiMessage (services.answeredOn, sysEx (answer));
        }

        // A reference only, so the services object must outlive the outputs it hands out.
        PanelAnsweringServices& services;
    };

    const std::vector<Bytes> answers;
    const MidiPortInfo answeredOn;
    MidiInputListener* listener = nullptr;
};
} // namespace

// getPanelState waits its fixed second for an answer; the cases are tried on selectors of their own
// in parallel, each on the ports of the Quarn 7 (chosen by name).
TEST (PanelResponse, CodesBecomeResults)
{
    struct Case
    {
        std::vector<Bytes> responses;
        int expected;
        // The defaults here and below let most rows give only the responses and the expected
        // result.
        std::vector<Bytes> heardBefore = {}; ///< answers to an earlier inquiry
        MidiPortInfo answeredOn = quarn7Port;
    };

    // The last usable answer wins: 05 followed by 01 gives PanelErased, even with an extra byte
    // after the code. An unknown code or an answer without a code does not replace an earlier one,
    // so 03 followed by 06 stays PanelFirmwareSucceeded. Codes 00 and 04 give the same result.
    // Only device byte 0C counts, so 0B and 7F end in NoResult.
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
        // An unanswered inquiry is no answer, whatever an earlier one heard.
        { {}, MIDIPortsSelector::NoResult, { { 0x04, 0x0C, 0x31, 0x01, 0x03 } } },
        { { { 0x04, 0x0C, 0x31, 0x01, 0x06 } }, MIDIPortsSelector::NoResult, { { 0x04, 0x0C, 0x31, 0x01, 0x01 } } },
        // Another device's answer is none.
        { { { 0x04, 0x0C, 0x31, 0x01, 0x01 } }, MIDIPortsSelector::NoResult, {}, keyboard },
        { { { 0x04, 0x7F, 0x31, 0x01, 0x01 } }, MIDIPortsSelector::NoResult },
    };

    std::vector<std::unique_ptr<PanelAnsweringServices>> services;
    std::vector<std::unique_ptr<MIDIPortsSelector>> selectors;
    // Declared last so that it is destroyed first. A future from std::async waits for its thread
    // in its destructor, which keeps the selectors and services alive until the threads have
    // finished, even if the test leaves early.
    std::vector<std::future<int>> states;

    for (const auto& c : cases)
    {
        services.push_back (std::make_unique<PanelAnsweringServices> (c.responses, c.answeredOn));
        selectors.push_back (std::make_unique<MIDIPortsSelector> (services.back().get()));
        // The thread captures this plain pointer. Growing the vector moves the unique_ptr objects
        // but not the selectors they own, so the pointer stays valid.
        auto* selector = selectors.back().get();
        juce::String name ("Quarn 7");
        EXPECT_TRUE (selector->selectMidiInputByName (name));
        EXPECT_TRUE (selector->selectMidiOutputByName (name));

        // These come before getPanelState starts, so a result from them would show that an old
        // answer had leaked into the new inquiry.
        for (const auto& response : c.heardBefore)
            selector->handleIncomingMidiMessage (quarn7Port, sysEx (response));

        // The async policy gives each case its own thread. A deferred call would run only at
        // get(), and the 17 waits of a second would add up one after another.
        states.push_back (std::async (std::launch::async, [selector] { return selector->getPanelState(); }));
    }

    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ (states[i].get(), cases[i].expected) << "case " << i;
}

//==============================================================================
namespace
{
// Returns the complete message with F0 and F7, to compare with ProtocolMessages, whereas sysEx
// takes the bytes between them.
Bytes bytesOf (const juce::MidiMessage& message)
{
    const auto* data = message.getRawData();
    return Bytes (data, data + message.getRawDataSize());
}
} // namespace

TEST (DeviceProtocolRequests, BytesOnTheWire)
{
    namespace Messages = ProtocolMessages;

    struct Case
    {
        const char* what;
        juce::MidiMessage message;
        Bytes expected;
    };

    // Only the low seven bits of the device ID go on the wire: 0x01A5 has the low byte A5, which
    // becomes 25. By the same rule FFFF, the ID before any device is known, is sent as 7F.
    const Case cases[] = {
        {"Identity Request", DeviceProtocol::identityRequest(), Messages::identityRequest},
        {"alternative inquiry", DeviceProtocol::alternativeInquiry (0x000C), Messages::alternativeInquiry},
        {"panel state inquiry", DeviceProtocol::panelStateInquiry (0x000C), Messages::panelStateInquiry (0x0C)},
        {"panel state inquiry before any device", DeviceProtocol::panelStateInquiry (0xFFFF),
         Messages::panelStateInquiry (0x7F)},
        {"panel update state", DeviceProtocol::panelUpdateStateCommand (0x000C),
         Messages::panelUpdateStateCommand (0x0C)},
        {"erase, Quarn 7", DeviceProtocol::eraseCommand (0x000C), Messages::eraseCommand (0x0C)},
        {"erase, Aurelon", DeviceProtocol::eraseCommand (0x000B), Messages::eraseCommand (0x0B)},
        {"erase, low 7 bits only", DeviceProtocol::eraseCommand (0x01A5), Messages::eraseCommand (0x25)},
    };

    for (const auto& c : cases)
        EXPECT_EQ (bytesOf (c.message), c.expected) << c.what;

    // The text form keeps all 16 bits as four upper-case hex digits with leading zeros, unlike the
    // single byte in the requests.
    EXPECT_EQ (DeviceProtocol::deviceIDText (0x000C), "000C");
    EXPECT_EQ (DeviceProtocol::deviceIDText (0xABCD), "ABCD");
}

TEST (DeviceProtocolRequests, AsTheInstrumentReadsThem)
{
    using Kind = DeviceProtocol::Request::Kind;
    namespace Messages = ProtocolMessages;

    struct Case
    {
        const char* what;
        Bytes message;
        Kind kind;
        juce::uint8 deviceByte;
    };

    // Two requests share the command byte 31 and are told apart by length: six bytes with a 00 is
    // the panel update state, 17 bytes is the inquiry, and seven bytes is neither. The Kind::other
    // rows are near misses that differ from an accepted request in one respect, such as the
    // manufacturer, an extra byte or the missing F7.
    const Case cases[] = {
        {"Identity Request", Messages::identityRequest, Kind::identityRequest, 0},
        {"alternative inquiry", Messages::alternativeInquiry, Kind::alternativeInquiry, 0x0C},
        {"panel state inquiry", Messages::panelStateInquiry (0x7F), Kind::panelStateInquiry, 0x7F},
        {"panel update state", Messages::panelUpdateStateCommand (0x0C), Kind::panelUpdateStateCommand, 0x0C},
        {"erase", Messages::eraseCommand (0x0B), Kind::eraseCommand, 0x0B},
        {"Identity Request to one device", {0xF0, 0x7E, 0x05, 0x06, 0x01, 0xF7}, Kind::other, 0},
        {"Identity Reply", {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7}, Kind::other, 0},
        {"another manufacturer", {0xF0, 0x05, 0x0C, 0x11, 0xF7}, Kind::other, 0},
        {"erase with more bytes", {0xF0, 0x04, 0x0C, 0x11, 0x00, 0xF7}, Kind::other, 0},
        {"alternative inquiry, other byte", {0xF0, 0x04, 0x0C, 0x16, 0x02, 0xF7}, Kind::other, 0},
        {"panel inquiry not all zeros", {0xF0, 0x04, 0x0C, 0x31, 0x01, 0xF7}, Kind::other, 0},
        {"panel inquiry of another length", {0xF0, 0x04, 0x0C, 0x31, 0x00, 0x00, 0xF7}, Kind::other, 0},
        {"without its end", {0xF0, 0x04, 0x0C, 0x11, 0x00}, Kind::other, 0},
        {"too short", {0xF0, 0xF7}, Kind::other, 0},
    };

    for (const auto& c : cases)
    {
        const auto request = DeviceProtocol::readRequest (c.message.data(), c.message.size());
        EXPECT_EQ (request.kind, c.kind) << c.what;

        // An Identity Request carries no device byte of its own, and an unrecognised message has
        // none to report, so the 0 in those rows is not compared.
        if (c.kind != Kind::other && c.kind != Kind::identityRequest)
        {
            EXPECT_EQ (request.deviceByte, c.deviceByte) << c.what;
        }
    }
}

TEST (DeviceProtocolReplies, ToldApartByTheirFirstBytes)
{
    using Kind = DeviceProtocol::Reply::Kind;
    using DeviceProtocol::PanelState;

    struct Case
    {
        const char* what;
        Bytes payload;
        Kind kind;
        juce::uint8 deviceByte;
        // Empty for a reply that is no panel response, and also for a panel response whose code is
        // unknown.
        std::optional<PanelState> panelState;
    };

    // Code 06 is still recognised as a panel response but has no state, which lets the selector
    // keep an earlier answer. The byte after 31 is 01 in a response and 00 in an inquiry, so an
    // echoed inquiry is not taken for an answer. An alternative reply needs only its first three
    // bytes.
    const Case cases[] = {
        {"Identity Reply", {0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0C, 0, 0, 0, 1, 1, 2}, Kind::identityReply, 0, {}},
        {"Identity Reply without build", {0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0C, 0, 0, 0, 1, 1}, Kind::other, 0, {}},
        {"Identity Reply, byte 1 not 7F",
         {0x7E, 0x00, 0x06, 0x02, 0x04, 0x00, 0x0C, 0, 0, 0, 1, 1, 2},
         Kind::other,
         0,
         {}},
        {"alternative reply", {0x04, 0x0C, 0x16}, Kind::alternativeReply, 0x0C, {}},
        {"alternative reply with more", {0x04, 0x0C, 0x16, 0x02, 0x7F}, Kind::alternativeReply, 0x0C, {}},
        {"alternative reply too short", {0x04, 0x0C}, Kind::other, 0, {}},
        {"panel code 0", {0x04, 0x0C, 0x31, 0x01, 0x00}, Kind::panelStateResponse, 0x0C, PanelState::noUpdate},
        {"panel code 1", {0x04, 0x0C, 0x31, 0x01, 0x01}, Kind::panelStateResponse, 0x0C, PanelState::erased},
        {"panel code 2", {0x04, 0x0C, 0x31, 0x01, 0x02}, Kind::panelStateResponse, 0x0C, PanelState::firmwareSending},
        {"panel code 3", {0x04, 0x0C, 0x31, 0x01, 0x03}, Kind::panelStateResponse, 0x0C, PanelState::firmwareSucceeded},
        {"panel code 4", {0x04, 0x0C, 0x31, 0x01, 0x04}, Kind::panelStateResponse, 0x0C, PanelState::noUpdate},
        {"panel code 5", {0x04, 0x0C, 0x31, 0x01, 0x05}, Kind::panelStateResponse, 0x0C, PanelState::updateFailed},
        {"panel code 6", {0x04, 0x0C, 0x31, 0x01, 0x06}, Kind::panelStateResponse, 0x0C, {}},
        {"panel response without code", {0x04, 0x0C, 0x31, 0x01}, Kind::other, 0, {}},
        {"panel inquiry echoed", {0x04, 0x0C, 0x31, 0x00, 0x01}, Kind::other, 0, {}},
        {"another manufacturer", {0x05, 0x0C, 0x16}, Kind::other, 0, {}},
    };

    for (const auto& c : cases)
    {
        const auto reply = DeviceProtocol::readReply (sysEx (c.payload));
        EXPECT_EQ (reply.kind, c.kind) << c.what;
        // Compared for each row, so a reply of another kind must leave the state empty.
        EXPECT_EQ (reply.panelState, c.panelState) << c.what;

        if (c.kind == Kind::alternativeReply || c.kind == Kind::panelStateResponse)
        {
            EXPECT_EQ (reply.deviceByte, c.deviceByte) << c.what;
        }
    }

    EXPECT_EQ (DeviceProtocol::readReply (juce::MidiMessage::noteOn (1, 60, (juce::uint8)100)).kind, Kind::other);
}

TEST (DeviceProtocolReplies, IdentityReplyFieldsAndTheInstrumentsSide)
{
    // This is a complete message with F0 and F7, so it goes straight into juce::MidiMessage; sysEx
    // would add both a second time. The bytes 01 to 05 all differ, so swapping two of the fields
    // that hold them would show.
    const Bytes reply{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0B, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7};
    const auto decoded = DeviceProtocol::readReply (juce::MidiMessage (reply.data(), (int)reply.size()));

    // Stops here if the kind differs, because the identity fields checked below have a meaning
    // only for an Identity Reply.
    ASSERT_EQ (decoded.kind, DeviceProtocol::Reply::Kind::identityReply);
    const auto& identity = decoded.identity;
    EXPECT_EQ (Bytes ({identity.familyHigh, identity.familyLow, identity.member[0], identity.member[1], identity.patch,
                       identity.major, identity.minor, identity.build}),
               Bytes ({0x00, 0x0B, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}));
    EXPECT_TRUE (identity.namesDevice (0x000B));
    EXPECT_FALSE (identity.namesDevice (0x000C));
    // The low byte 0B matches, but the high byte is 01 against 00 in the reply. For 0x008B below,
    // the high byte is 00 and 8B loses its top bit to become 0B, so it matches.
    EXPECT_FALSE (identity.namesDevice (0x010B));
    EXPECT_TRUE (identity.namesDevice (0x008B)) << "only the low 7 bits travel";
    // Encoding the decoded fields must give back the very bytes that were read, which keeps the
    // two directions in step.
    EXPECT_EQ (bytesOf (DeviceProtocol::identityReplyMessage (identity)), reply);

    // The last data byte is 02 in the reply and 01 in the inquiry, which otherwise has the same
    // bytes.
    EXPECT_EQ (bytesOf (DeviceProtocol::alternativeReplyMessage (0x000C)),
               Bytes ({0xF0, 0x04, 0x0C, 0x16, 0x02, 0xF7}));
    EXPECT_EQ (bytesOf (DeviceProtocol::panelStateResponseMessage (0x000C, 2)),
               Bytes ({0xF0, 0x04, 0x0C, 0x31, 0x01, 0x02, 0xF7}));
}

//==============================================================================
// What each model speaks is shown by its replies: the alternative inquiry by
// Selector.Quarn7AlternativeInquiryTellsApplicationFromBootloader and AurelonNeedsNoAlternativeInquiry,
// the panel by Selector.PanelCheckOnlyFromVersion110 and PanelResponse.CodesBecomeResults.
TEST (DeviceProfiles, CommandLinesNameTheModels)
{
    const auto* quarn7 = DeviceProfiles::find (0x000C);
    const auto* aurelon = DeviceProfiles::find (0x000B);
    // If both lookups returned null, the comparisons of findByName with these pointers would pass
    // without proving anything, so the test stops here.
    ASSERT_NE (quarn7, nullptr);
    ASSERT_NE (aurelon, nullptr);
    EXPECT_EQ (DeviceProfiles::find (0x0105), nullptr);

    // Case and spaces make no difference, and the same profile object must come back as from find,
    // since the pointers are compared. A part of a name, such as "quarn", is not enough.
    for (const auto* name : {"quarn7", "Quarn 7", "QUARN7", " quarn 7 "})
        EXPECT_EQ (DeviceProfiles::findByName (name), quarn7) << name;

    EXPECT_EQ (DeviceProfiles::findByName ("Aurelon"), aurelon);
    EXPECT_EQ (DeviceProfiles::findByName ("quarn"), nullptr);
    EXPECT_EQ (DeviceProfiles::shortNamesText(), "quarn7 or aurelon");
}

TEST (DeviceProfiles, IdentityReplyDecodingOnBytes)
{
    struct Case
    {
        unsigned short deviceID;
        Bytes fields; ///< data bytes 7-12
        const char* version;
        bool bootloader;
    };

    // What was known before each reply: version 9.8.7 in the application.
    const Case cases[] = {
        {0x000C, {0x00, 0x00, 0x02, 0x01, 0x05, 0x07}, "1.5.7p2", false},
        {0x000C, {0x00, 0x00, 0x00, 0x00, 0x04, 0x3F}, "1.0.4", false},
        {0x000C, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00}, "9.8.7", false},
        {0x000B, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00}, "", true},
        {0x000B, {0x00, 0x00, 0x00, 0x00, 0x64, 0x00}, "", true},
        {0x000B, {0x00, 0x00, 0x00, 0x00, 0x3F, 0x09}, "1.0.9", false},
        {0x000B, {0x01, 0x00, 0x00, 0x01, 0x02, 0x03}, "9.8.7", false},
    };

    for (const auto& c : cases)
    {
        const auto& f = c.fields;
        // The fields follow the order on the wire: family high and low, two member bytes, patch,
        // major, minor, build. The high byte can be fixed at 00 because both device IDs in the
        // table are below 0x80.
        const DeviceProtocol::IdentityReply reply{0x00, (juce::uint8)c.deviceID, {f[0], f[1]}, f[2], f[3], f[4], f[5]};
        // The result of find is used without a null check, so each device ID in the table must
        // have a profile.
        const auto state = DeviceProfiles::find (c.deviceID)->decodeIdentityReply (reply, {"9.8.7", false});

        EXPECT_EQ (state.version, c.version) << juce::String::toHexString (f.data(), (int)f.size());
        EXPECT_EQ (state.bootloader, c.bootloader) << juce::String::toHexString (f.data(), (int)f.size());
    }
}
