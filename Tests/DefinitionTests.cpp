#include "BinaryData.h"
#include "TestSupport.h"
#include "engine/FirmwareUpdater.h"
#include "engine/FirmwareUpdaterException.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "midi/SysexSender.h"
#include "support/Logging.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace
{
using State = FirmwareUpdater::StatesMachine::State;

const char* const quit = "\n\nThe app will quit.";

/** The engine after loading a document, or the reason the loader gave. */
struct Loaded
{
    std::unique_ptr<FirmwareUpdater> updater;
    std::optional<juce::String> reason;

    const FirmwareUpdater::StatesMachine* machine() const { return updater->getStatesMachine(); }
    const State* state (const juce::String& name) const { return machine()->findState (name); }
};

Loaded load (const juce::String& text, const juce::String& deviceName = "Quarn 7", bool consoleMode = false)
{
    Loaded loaded;
    loaded.updater = std::make_unique<FirmwareUpdater> (deviceName, consoleMode);
    juce::XmlDocument document (text);

    try
    {
        loaded.updater->parseXml (document);
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& e)
    {
        EXPECT_EQ (e.getType(), FirmwareUpdater::FirmwareUpdaterException::BadXmlDocument);
        loaded.reason = e.getReason();
    }

    return loaded;
}

juce::String builtInDocument()
{
    return juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
}

/** Attributes of a good FirmwareUpdater element; an override with a null value removes one. */
juce::String machineAttributes (std::initializer_list<std::pair<const char*, const char*>> overrides = {})
{
    juce::StringPairArray attributes;
    attributes.set ("deviceName", "Quarn 7");
    attributes.set ("communicationMode", "MIDI");
    attributes.set ("MIDIDeviceID", "000C");
    attributes.set ("fileNamePattern", "quarn7-fw-");
    attributes.set ("initialState", "A");
    attributes.set ("timeout", "45");
    attributes.set ("timeoutState", "A");

    for (const auto& [name, value] : overrides)
    {
        if (value == nullptr)
            attributes.remove (name);
        else
            attributes.set (name, value);
    }

    juce::String text;

    for (const auto& key : attributes.getAllKeys())
        text << " " << key << "=\"" << attributes[key] << "\"";

    return text;
}

juce::String machine (const juce::String& attributes, const juce::String& body)
{
    return "<FirmwareUpdater" + attributes + ">" + body + "</FirmwareUpdater>";
}

juce::String document (const juce::String& machines)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FirmwareUpdaters>" + machines + "</FirmwareUpdaters>";
}

/** A good document whose one machine has the states given (or a lone state "A"). */
juce::String withStates (const juce::String& states)
{
    return document (machine (machineAttributes(), states));
}

const juce::String stateA = R"(<State name="A" pollingMode="none"/>)";

template <typename Kind> std::vector<const Kind*> instructionsOf (const FirmwareUpdater::InstructionList& list)
{
    std::vector<const Kind*> found;

    for (const auto& instruction : list)
        if (auto* kind = dynamic_cast<const Kind*> (instruction.get()))
            found.push_back (kind);

    return found;
}
} // namespace

TEST (DefinitionLoader, RejectsFaultyDocumentsWithTheReasonText)
{
    struct Case
    {
        const char* description;
        juce::String text;
        juce::String reason;
    };

    const juce::String root = juce::String ("<FirmwareUpdaters> must be the root element.") + quit;
    const juce::String goodMachine = machine (machineAttributes(), stateA);

    const std::vector<Case> cases = {
        {"empty text", "", root},
        {"not XML", "this is not XML", root},
        {"unclosed root", "<FirmwareUpdaters><FirmwareUpdater deviceName=\"Quarn 7\">", root},
        {"wrong root", machine (machineAttributes(), stateA), root},
        {"root in other letter case", "<firmwareUpdaters/>", root},
        {"elements are matched in their exact letter case",
         document ("<firmwareUpdater/>" + machine (machineAttributes(), R"(<state name="A" pollingMode="none"/>)")),
         juce::String ("initialState 'A' does not exist.") + quit},
        {"element without deviceName", document (machine (machineAttributes ({{"deviceName", nullptr}}), stateA)),
         juce::String ("deviceName argument is missing or empty.") + quit},
        {"another model without deviceName after the good one",
         document (goodMachine + machine (" MIDIDeviceID=\"000B\"", "")),
         juce::String ("deviceName argument is missing or empty.") + quit},
        {"empty deviceName", document (machine (machineAttributes ({{"deviceName", ""}}), stateA)),
         juce::String ("deviceName argument is missing or empty.") + quit},
        {"communicationMode and timeout missing",
         document (machine (machineAttributes ({{"communicationMode", nullptr}, {"timeout", nullptr}}), stateA)),
         juce::String ("communicationMode argument is missing or empty.\ntimeout argument is missing or empty.") +
             quit},
        {"empty MIDIDeviceID", document (machine (machineAttributes ({{"MIDIDeviceID", ""}}), stateA)),
         juce::String (
             "MIDIDeviceID argument is missing or empty.\nMIDIDeviceID must have a size of 4 hexadecimal numbers.") +
             quit},
        {"lower-case hexadecimal", document (machine (machineAttributes ({{"MIDIDeviceID", "000b"}}), stateA)),
         juce::String ("MIDIDeviceID must only contain hexadecimal numbers.") + quit},
        {"three digits", document (machine (machineAttributes ({{"MIDIDeviceID", "00B"}}), stateA)),
         juce::String ("MIDIDeviceID must have a size of 4 hexadecimal numbers.") + quit},
        {"five characters, one not hexadecimal",
         document (machine (machineAttributes ({{"MIDIDeviceID", "0x00C"}}), stateA)),
         juce::String ("MIDIDeviceID must have a size of 4 hexadecimal numbers.\nMIDIDeviceID must only contain "
                       "hexadecimal numbers.") +
             quit},
        {"timeout of -1", document (machine (machineAttributes ({{"timeout", "-1"}}), stateA)),
         juce::String ("timeout argument is missing or empty.") + quit},
        {"every attribute missing", document (machine (" deviceName=\"Quarn 7\"", stateA)),
         juce::String ("communicationMode argument is missing or empty.\n"
                       "MIDIDeviceID argument is missing or empty.\n"
                       "fileNamePattern argument is missing or empty.\n"
                       "initinalState argument is missing or empty.\n"
                       "MIDIDeviceID must have a size of 4 hexadecimal numbers.\n"
                       "timeout argument is missing or empty.\n"
                       "timeoutState argument is missing or empty.") +
             quit},
        {"attribute problems come before state problems",
         document (machine (machineAttributes ({{"fileNamePattern", ""}}), "<State/>")),
         juce::String ("fileNamePattern argument is missing or empty.") + quit},
        {"second matching element", document (goodMachine + goodMachine),
         juce::String ("Multiple <FirmwareUpdater> elements for 'Quarn 7' with consoleMode = false.") + quit},
        {"second matching element with its own attribute problem",
         document (goodMachine + machine (machineAttributes ({{"timeoutState", nullptr}}), stateA)),
         juce::String ("timeoutState argument is missing or empty.") + quit},
        {"state without name", withStates (stateA + R"(<State pollingMode="none"/>)"),
         juce::String ("Missing or empty State name.") + quit},
        {"state with an empty name", withStates (R"(<State name="" pollingMode="none"/>)"),
         juce::String ("Missing or empty State name.") + quit},
        {"state without pollingMode", withStates (R"(<State name="A"/>)"),
         juce::String ("State 'A' : pollingMode attribute is missing.") + quit},
        {"state with an empty pollingMode", withStates (R"(<State name="A" pollingMode=""/>)"),
         juce::String ("State 'A' : pollingMode attribute is missing.") + quit},
        {"pollingMode is checked before duplication", withStates (stateA + R"(<State name="A"/>)"),
         juce::String ("State 'A' : pollingMode attribute is missing.") + quit},
        {"duplicated state", withStates (stateA + R"(<State name="A" pollingMode="MIDI ports"/>)"),
         juce::String ("State 'A' is duplicated.") + quit},
        {"initialState names no state", document (machine (machineAttributes ({{"initialState", "B"}}), stateA)),
         juce::String ("initialState 'B' does not exist.") + quit},
        {"initialState differs in letter case",
         document (machine (machineAttributes ({{"initialState", "a"}}), stateA)),
         juce::String ("initialState 'a' does not exist.") + quit},
        {"timeoutState names no state", document (machine (machineAttributes ({{"timeoutState", "B"}}), stateA)),
         juce::String ("timeoutState 'B' does not exist.") + quit},
        {"initial and timeout state come before polling targets",
         document (
             machine (machineAttributes ({{"timeoutState", "B"}}),
                      R"(<State name="A" pollingMode="none"><PollingState value="No device" gotoState="C"/></State>)")),
         juce::String ("timeoutState 'B' does not exist.") + quit},
        {"polling target in a state",
         withStates (
             R"(<State name="A" pollingMode="none"><PollingState value="Device Detected" gotoState="B"/></State>)"),
         juce::String ("State 'A' gotoState 'B' in PollingState 'Device Detected' does not exist.") + quit},
        {"polling target in a check",
         withStates (R"(<State name="A" pollingMode="none"><Check name="versionNumber" value="true">)"
                     R"(<PollingState value="No device" gotoState="B"/></Check></State>)"),
         juce::String ("State 'A' gotoState 'B' in PollingState 'No device' does not exist.") + quit},
        {"polling target in a transfer",
         withStates (R"(<State name="A" pollingMode="none"><SendSysEx messageKind="x">)"
                     R"(<PollingState value="No device" gotoState="B"/></SendSysEx></State>)"),
         juce::String ("State 'A' gotoState 'B' in PollingState 'No device'does not exist.") + quit},
        {"a later duplicate polling entry still has its target checked",
         withStates (R"(<State name="A" pollingMode="none"><PollingState value="No device" gotoState="A"/>)"
                     R"(<PollingState value="No device" gotoState="Gone"/></State>)"),
         juce::String ("State 'A' gotoState 'Gone' in PollingState 'No device' does not exist.") + quit},
        {"polling target without gotoState",
         withStates (R"(<State name="A" pollingMode="none"><PollingState value="No device"/></State>)"),
         juce::String ("State 'A' gotoState '' in PollingState 'No device' does not exist.") + quit},
    };

    for (const auto& c : cases)
    {
        const auto loaded = load (c.text);
        ASSERT_TRUE (loaded.reason.has_value()) << c.description;
        EXPECT_EQ (*loaded.reason, c.reason) << c.description;
    }
}

TEST (DefinitionLoader, ConsoleModeIsPartOfTheKeyAndOfTheDuplicateMessage)
{
    const auto consoleMachine = machine (machineAttributes ({{"consoleMode", "true"}}), stateA);

    const auto twice = load (document (consoleMachine + consoleMachine), "Quarn 7", true);
    ASSERT_TRUE (twice.reason.has_value());
    EXPECT_EQ (*twice.reason,
               juce::String ("Multiple <FirmwareUpdater> elements for 'Quarn 7' with consoleMode = true.") + quit);

    // consoleMode is true only when written exactly "true".
    const auto upperCase = document (machine (machineAttributes ({{"consoleMode", "TRUE"}}), stateA));
    EXPECT_NE (load (upperCase, "Quarn 7", false).machine(), nullptr);
    EXPECT_EQ (load (upperCase, "Quarn 7", true).machine(), nullptr);

    const auto both = load (document (machine (machineAttributes(), stateA) + consoleMachine), "Quarn 7", true);
    ASSERT_FALSE (both.reason.has_value());
    EXPECT_EQ (both.updater->getStatesMachines().size(), 1u);
}

TEST (DefinitionLoader, LoadsWhatItDoesNotCheck)
{
    struct Case
    {
        const char* description;
        juce::String text;
        bool hasMachine;
    };

    const std::vector<Case> cases = {
        {"another model without device ID, timeout or states",
         document (machine (" deviceName=\"Aurelon\"", "") + machine (machineAttributes(), stateA)), true},
        {"no element for the device", document (machine (" deviceName=\"Aurelon\"", "")), false},
        {"no element at all", document (""), false},
        {"other children of the root are skipped", document ("<Notes/>" + machine (machineAttributes(), stateA)), true},
        {"other children of a machine are skipped", withStates ("<Comment text=\"x\"/>" + stateA), true},
        {"names differing in letter case are two states",
         withStates (stateA + R"(<State name="a" pollingMode="none"/>)"), true},
        {"unchecked targets of buttons, jumps and state timeouts",
         withStates (R"(<State name="A" pollingMode="none" timeoutState="Nowhere"><Button gotoState="Nowhere"/>)"
                     R"(<GotoState state="Nowhere"/></State>)"),
         true},
        {"a machine on another console mode does not clash",
         document (machine (machineAttributes(), stateA) + machine (machineAttributes ({{"consoleMode", "true"}}), "")),
         true},
    };

    for (const auto& c : cases)
    {
        const auto loaded = load (c.text);
        ASSERT_FALSE (loaded.reason.has_value()) << c.description << ": " << *loaded.reason;
        EXPECT_EQ (loaded.machine() != nullptr, c.hasMachine) << c.description;
        EXPECT_EQ (loaded.updater->getStatesMachines().size(), c.hasMachine ? 1u : 0u) << c.description;
    }
}

TEST (DefinitionLoader, ReadsMachineAttributes)
{
    struct Case
    {
        const char* deviceId;
        const char* timeout;
        unsigned short expectedId;
        int expectedTimeout;
    };

    const std::vector<Case> cases = {
        {"000C", "45", 12, 45},
        {"1A2F", "abc", 6703, 0},
        {"0009", "45 seconds", 9, 45},
        {"FFFF", "7", 65535, 7},
    };

    for (const auto& c : cases)
    {
        const auto loaded = load (document (machine (
            machineAttributes ({{"MIDIDeviceID", c.deviceId}, {"timeout", c.timeout}, {"SHA256Check", "true"}}),
            stateA)));
        ASSERT_FALSE (loaded.reason.has_value()) << c.deviceId << ": " << *loaded.reason;
        EXPECT_EQ (loaded.updater->getMidiDeviceId(), c.expectedId) << c.deviceId;
        EXPECT_EQ (loaded.updater->getTimeout(), c.expectedTimeout) << c.timeout;
        EXPECT_EQ (loaded.updater->getTimeoutState(), "A");
        EXPECT_EQ (loaded.updater->getFileNamePattern(), "quarn7-fw-");
        EXPECT_TRUE (loaded.updater->getSha256Check());
        EXPECT_EQ (loaded.machine()->_initialState, "A");
    }

    const auto notTrue = load (document (machine (machineAttributes ({{"SHA256Check", "True"}}), stateA)));
    EXPECT_FALSE (notTrue.updater->getSha256Check());
}

TEST (DefinitionLoader, KeepsStateAttributesButTheName)
{
    const auto loaded =
        load (withStates (R"(<State name="A" pollingMode="Scan all ports" timeoutState="B" colour="red"/>)"
                          R"(<State name="B" pollingMode="none"/>)"));
    ASSERT_FALSE (loaded.reason.has_value()) << *loaded.reason;

    const std::map<juce::String, juce::String> expected = {
        {"pollingMode", "Scan all ports"}, {"timeoutState", "B"}, {"colour", "red"}};
    EXPECT_EQ (loaded.state ("A")->_attributes, expected);
    EXPECT_EQ (loaded.state ("A")->_name, "A");
}

TEST (DefinitionLoader, ConvertsTransferValues)
{
    struct Case
    {
        const char* attributes;
        int packetSize;
        float waitTime;
    };

    const std::vector<Case> cases = {
        {R"(packetSize="16")", 256, 0.5f},
        {R"(packetSize="0")", 256, 0.5f},
        {"", 256, 0.5f},
        {R"(packetSize="abc")", 256, 0.5f},
        {R"(packetSize="31")", 256, 0.5f},
        {R"(packetSize="32")", 32, 0.5f},
        {R"(packetSize="100")", 100, 0.5f},
        {R"(packetSize="256")", 256, 0.5f},
        {R"(packetSize="512")", 256, 0.5f},
        {R"(packetSize="-64")", 256, 0.5f},
        {R"(packetSize="64 bytes" waitTime="0.082")", 64, 0.082f},
        {R"(waitTime="0")", 256, 0.5f},
        {R"(waitTime="-1")", 256, 0.5f},
        {R"(waitTime="abc")", 256, 0.5f},
        {R"(waitTime="2")", 256, 2.0f},
        {R"(waitTime="inf")", 256, 0.5f},
        {R"(waitTime="nan")", 256, 0.5f},
        {R"(waitTime="1e300")", 256, 0.5f},
    };

    for (const auto& c : cases)
    {
        const auto loaded =
            load (withStates (juce::String (R"(<State name="A" pollingMode="none"><SendSysEx messageKind="k" )") +
                              c.attributes + "/></State>"));
        ASSERT_FALSE (loaded.reason.has_value()) << c.attributes << ": " << *loaded.reason;

        const auto transfers = instructionsOf<State::SendSysExInstruction> (loaded.state ("A")->_instructions);
        ASSERT_EQ (transfers.size(), 1u) << c.attributes;
        EXPECT_EQ (transfers[0]->getPacketSize(), c.packetSize) << c.attributes;
        EXPECT_FLOAT_EQ (transfers[0]->getWaitTime(), c.waitTime) << c.attributes;
        EXPECT_EQ (transfers[0]->getMessageKind(), "k");
        EXPECT_EQ (transfers[0]->getEndPollingMode(), "");
    }
}

TEST (DefinitionLoader, ConvertsWaitTimes)
{
    const std::vector<std::pair<const char*, float>> cases = {
        {R"(time="5.0")", 5.0f},  {R"(time="0.25")", 0.25f}, {R"(time="-3")", 0.0f}, {"", 0.0f},
        {R"(time="soon")", 0.0f}, {R"(time="inf")", 0.0f},
    };

    for (const auto& [attributes, seconds] : cases)
    {
        const auto loaded = load (
            withStates (juce::String (R"(<State name="A" pollingMode="none"><Wait )") + attributes + "/></State>"));
        const auto waits = instructionsOf<State::WaitInstruction> (loaded.state ("A")->_instructions);
        ASSERT_EQ (waits.size(), 1u) << attributes;
        EXPECT_FLOAT_EQ (waits[0]->getTime(), seconds) << attributes;
    }
}

TEST (DefinitionLoader, ReadsTextFields)
{
    struct Case
    {
        const char* description;
        juce::String element;
        juce::String text;
        bool visible;
    };

    const auto longContent = juce::String::repeatedString ("0123456789", 200);
    const auto crLfContent = juce::String::repeatedString ("x\r\n", 600);

    const std::vector<Case> cases = {
        {"attribute and content are joined", R"(<TextField name="F" text="A">B</TextField>)", "AB", true},
        {"content only, as written", "<TextField name=\"F\">\n  line one\n\n  line two\n    </TextField>",
         "\n  line one\n\n  line two\n    ", true},
        {"white space only counts as none", "<TextField name=\"F\" text=\"T\">\n    \n  </TextField>", "T", true},
        {"no text at all", R"(<TextField name="F"/>)", "", true},
        {"content cut to 1024 characters", "<TextField name=\"F\" text=\"A\">" + longContent + "</TextField>",
         "A" + longContent.substring (0, 1024), true},
        {"CR LF counts as one line break", "<TextField name=\"F\">" + crLfContent + "</TextField>",
         juce::String::repeatedString ("x\n", 512), true},
        {"CR LF in a CDATA section too", "<TextField name=\"F\"><![CDATA[a\r\nb]]></TextField>", "a\nb", true},
        {"entities are expanded", R"(<TextField name="F" text="&lt;1&gt;">&amp;</TextField>)", "<1>&", true},
        {"visible false", R"(<TextField name="F" visible="false"/>)", "", false},
        {"visible False is not false", R"(<TextField name="F" visible="False"/>)", "", true},
        {"visible true", R"(<TextField name="F" visible="true"/>)", "", true},
        {"visible no", R"(<TextField name="F" visible="no"/>)", "", true},
    };

    for (const auto& c : cases)
    {
        const auto loaded = load (withStates (R"(<State name="A" pollingMode="none">)" + c.element + "</State>"));
        ASSERT_FALSE (loaded.reason.has_value()) << c.description << ": " << *loaded.reason;

        const auto fields = instructionsOf<State::TextFieldInstruction> (loaded.state ("A")->_instructions);
        ASSERT_EQ (fields.size(), 1u) << c.description;
        EXPECT_EQ (fields[0]->getName(), "F") << c.description;
        EXPECT_EQ (fields[0]->getText(), c.text) << c.description;
        EXPECT_EQ (fields[0]->getVisible(), c.visible) << c.description;
    }
}

TEST (DefinitionLoader, BuildsInstructionsInDocumentOrder)
{
    const auto loaded = load (withStates (R"(<State name="A" pollingMode="none">)"
                                          R"(<Print text="hello"/>)"
                                          "stray text"
                                          R"(<Button name="InstallCancel" text="Go" state="enabled" gotoState="B"/>)"
                                          R"(<Check name="versionNumber" value="TRUE"><GotoState state="B"/>)"
                                          R"(<Check name="versionNumber" value="true"><Wait time="1"/></Check></Check>)"
                                          R"(<Print text="true"/>)"
                                          "</State>"
                                          R"(<State name="B" pollingMode="none"/>)"));
    ASSERT_FALSE (loaded.reason.has_value()) << *loaded.reason;

    const auto& instructions = loaded.state ("A")->_instructions;
    ASSERT_EQ (instructions.size(), 4u);

    auto* print = dynamic_cast<const State::PrintInstruction*> (instructions[0].get());
    ASSERT_NE (print, nullptr);
    EXPECT_EQ (print->getText(), "hello");
    EXPECT_FALSE (print->getVerbose());

    auto* button = dynamic_cast<const State::ButtonInstruction*> (instructions[1].get());
    ASSERT_NE (button, nullptr);
    EXPECT_EQ (button->getName(), "InstallCancel");
    EXPECT_EQ (button->getText(), "Go");
    EXPECT_EQ (button->getState(), "enabled");
    EXPECT_EQ (button->getGotoState(), "B");

    auto* check = dynamic_cast<const State::CheckInstruction*> (instructions[2].get());
    ASSERT_NE (check, nullptr);
    EXPECT_EQ (check->getName(), "versionNumber");
    EXPECT_FALSE (check->getValue());
    ASSERT_EQ (check->_instructions.size(), 2u);
    auto* jump = dynamic_cast<const State::GotoStateInstruction*> (check->_instructions[0].get());
    ASSERT_NE (jump, nullptr);
    EXPECT_EQ (jump->getState(), "B");
    auto* inner = dynamic_cast<const State::CheckInstruction*> (check->_instructions[1].get());
    ASSERT_NE (inner, nullptr);
    EXPECT_TRUE (inner->getValue());
    ASSERT_EQ (inner->_instructions.size(), 1u);
    EXPECT_NE (dynamic_cast<const State::WaitInstruction*> (inner->_instructions[0].get()), nullptr);

    auto* verbosePrint = dynamic_cast<const State::PrintInstruction*> (instructions[3].get());
    ASSERT_NE (verbosePrint, nullptr);
    EXPECT_TRUE (verbosePrint->getVerbose());
}

TEST (DefinitionLoader, FillsPollingTables)
{
    const auto loaded = load (withStates (
        R"(<State name="A" pollingMode="none">)"
        R"(<PollingState value="NO DEVICE" gotoState="Later"/>)"
        R"(<PollingState value="no device" gotoState="A"/>)"
        R"(<PollingState value="Device lost" gotoState="A"/>)"
        R"(<PollingState value="Device detected" gotoState="A"/>)"
        R"(<Check name="versionNumber" value="false"><PollingState value="Bootloader Detected" gotoState="Later"/></Check>)"
        R"(<PollingState value="panel MODE detected" gotoState="A"/>)"
        R"(<PollingState value="Panel no update" gotoState="A"/>)"
        R"(<PollingState value="Panel erased" gotoState="Later"/>)"
        R"(<PollingState value="Panel firmware sending" gotoState="A"/>)"
        R"(<PollingState value="Panel firmware succeeded" gotoState="A"/>)"
        R"(<PollingState value="Panel update failed" gotoState="Later"/>)"
        R"(<SendSysEx messageKind="x" endPollingMode="MIDI Device inquiry">)"
        R"(<PollingState value="Device Detected" gotoState="Later"/><PollingState value="Device detected" gotoState="A"/>)"
        R"(<Wait time="1"/></SendSysEx>)"
        "</State>"
        R"(<State name="Later" pollingMode="none"/>)"));
    ASSERT_FALSE (loaded.reason.has_value()) << *loaded.reason;

    const State::PollingStates expected = {
        {MIDIPortsSelector::NoDevice, "Later"},           {MIDIPortsSelector::DeviceDetected, "A"},
        {MIDIPortsSelector::BootloaderDetected, "Later"}, {MIDIPortsSelector::PanelModeDetected, "A"},
        {MIDIPortsSelector::PanelNoUpdate, "A"},          {MIDIPortsSelector::PanelErased, "Later"},
        {MIDIPortsSelector::PanelFirmwareSending, "A"},   {MIDIPortsSelector::PanelFirmwareSucceeded, "A"},
        {MIDIPortsSelector::PanelUpdateFailed, "Later"},
    };
    EXPECT_EQ (loaded.state ("A")->_pollingStates, expected);

    const auto transfers = instructionsOf<State::SendSysExInstruction> (loaded.state ("A")->_instructions);
    ASSERT_EQ (transfers.size(), 1u);
    EXPECT_EQ (transfers[0]->getEndPollingMode(), "MIDI Device inquiry");
    EXPECT_EQ (transfers[0]->_pollingStates, (State::PollingStates{{MIDIPortsSelector::DeviceDetected, "Later"}}));

    // Neither the Check nor the SendSysEx children are instructions of the state.
    EXPECT_EQ (loaded.state ("A")->_instructions.size(), 2u);
}

TEST (DefinitionLoader, LogsUnknownInstructionsAndLoadsTheRest)
{
    TestSupport::TemporaryLogFolder logFolder;
    tfu_log_enable();

    const auto loaded =
        load (withStates (R"(<State name="A" pollingMode="none"><TextField name="F"/><Beep/>)"
                          R"(<Wait time="1"/><Check name="versionNumber" value="true"><Blink/><pollingState/></Check>)"
                          R"(<SendSysEx messageKind="x"><Ignored/></SendSysEx></State>)"));
    ASSERT_FALSE (loaded.reason.has_value()) << *loaded.reason;
    EXPECT_EQ (loaded.state ("A")->_instructions.size(), 4u);

    tfu_log_stop();
    EXPECT_EQ (logFolder.lines(), juce::StringArray ({"Unknown instruction : Beep", "Unknown instruction : Blink",
                                                      "Unknown instruction : pollingState"}));
}

TEST (DefinitionLoader, DoesNotReadFilesNamedInTheDocument)
{
    TestSupport::TemporaryFolder folder;
    const auto dtd = folder / "entities.dtd";
    ASSERT_TRUE (dtd.replaceWithText ("<!ENTITY secret \"Quarn 7\">"));

    for (const auto& dtdPath : {dtd.getFullPathName(), juce::String ("entities.dtd")})
    {
        const auto text = "<?xml version=\"1.0\"?>\n<!DOCTYPE FirmwareUpdaters SYSTEM \"" + dtdPath + "\">\n" +
                          "<FirmwareUpdaters>" + machine (machineAttributes ({{"deviceName", "&secret;"}}), stateA) +
                          "</FirmwareUpdaters>";
        const auto documentFile = folder / "StateMachines.xml";
        ASSERT_TRUE (documentFile.replaceWithText (text));

        // Parsed through a file input source, the entity would come from the other file.
        const auto throughInputSource = juce::XmlDocument (documentFile).getDocumentElement();
        ASSERT_NE (throughInputSource, nullptr);
        ASSERT_EQ (throughInputSource->getChildByName ("FirmwareUpdater")->getStringAttribute ("deviceName"),
                   "Quarn 7");

        EXPECT_FALSE (FirmwareUpdater::getAvailableDeviceNames (documentFile, false).contains ("Quarn 7")) << dtdPath;
        EXPECT_FALSE (FirmwareUpdater::getAvailableDeviceNames (text, false).contains ("Quarn 7")) << dtdPath;

        const auto loaded = load (text);
        ASSERT_FALSE (loaded.reason.has_value()) << *loaded.reason;
        EXPECT_EQ (loaded.machine(), nullptr) << dtdPath;
    }
}

TEST (DefinitionLoader, ListsDeviceNames)
{
    struct Case
    {
        const char* description;
        juce::String text;
        juce::StringArray consoleOff;
        juce::StringArray consoleOn;
    };

    const std::vector<Case> cases = {
        {"built-in document", builtInDocument(), {"Aurelon", "Quarn 7"}, {}},
        {"not XML", "not XML", {}, {}},
        {"wrong root", "<FirmwareUpdater deviceName=\"X\"/>", {}, {}},
        {"nothing else is checked, a repeated name is listed twice",
         document (R"(<FirmwareUpdater deviceName="B"/><Other deviceName="C"/><FirmwareUpdater deviceName=""/>)"
                   R"(<FirmwareUpdater/><FirmwareUpdater deviceName="A" consoleMode="true"/>)"
                   R"(<FirmwareUpdater deviceName="B" consoleMode="TRUE"/>)"),
         {"B", "B"},
         {"A"}},
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (FirmwareUpdater::getAvailableDeviceNames (c.text, false), c.consoleOff) << c.description;
        EXPECT_EQ (FirmwareUpdater::getAvailableDeviceNames (c.text, true), c.consoleOn) << c.description;

        TestSupport::TemporaryFolder folder;
        const auto file = folder / "StateMachines.xml";
        ASSERT_TRUE (file.replaceWithText (c.text));
        EXPECT_EQ (FirmwareUpdater::getAvailableDeviceNames (file, false), c.consoleOff) << c.description;
    }

    TestSupport::TemporaryFolder folder;
    EXPECT_TRUE (FirmwareUpdater::getAvailableDeviceNames (folder / "missing.xml", false).isEmpty());
}

// What the built-in machines hold is shown by what they do: whole runs of both against the
// simulated instruments, each compared line by line with its reference transcript of every state,
// text and button the owner is shown (BuiltInMachineTests). They enter every state but the
// Aurelon's "Error, no device", which nothing in its machine leads to (tfu check says so:
// ToolboxTests, DefinitionWarnings.NameAMissingMachineAndTheBuiltInFindings).
TEST (BuiltInDocument, ElementContentKeepsItsLeadingBreakAndTrailingSpaces)
{
    const auto loaded = load (builtInDocument());
    const auto fields = instructionsOf<State::TextFieldInstruction> (loaded.state ("Waiting for erase")->_instructions);
    ASSERT_EQ (fields.size(), 1u);
    EXPECT_TRUE (fields[0]->getText().startsWith ("\nPreparing to install ...\n"));
    EXPECT_TRUE (fields[0]->getText().endsWith ("or more.)\n            "));
    EXPECT_FALSE (fields[0]->getText().endsWith ("             "));
}

namespace
{
/** Loads a document text the way the updater does, through the engine's text constructor. */
std::optional<juce::String> reasonForText (const juce::String& text)
{
    juce::StringArray noFolders;

    try
    {
        FirmwareUpdater updater (text, "Quarn 7", false, nullptr, noFolders, false);
        return std::nullopt;
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException& e)
    {
        return e.getReason();
    }
}

/** A state "A" whose content is nested inside that many Check elements. */
juce::String nestedChecks (int levels)
{
    const auto checks = juce::String::repeatedString ("<Check name=\"versionNumber\" value=\"true\">", levels) +
                        juce::String::repeatedString ("</Check>", levels);
    return withStates ("<State name=\"A\" pollingMode=\"none\">" + checks + "</State>");
}
} // namespace

TEST (DefinitionLoader, RefusesTextThatWouldStallOrCrashTheXmlParser)
{
    struct Case
    {
        const char* description;
        juce::String text;
        std::optional<juce::String> reason; ///< none: the document loads
    };

    const juce::String instruction =
        juce::String ("Processing instructions (<?...?>) are only allowed before the root element.") + quit;
    const juce::String deep = juce::String ("The document is nested deeper than 64 elements.") + quit;
    const juce::String subset =
        juce::String ("Document type declarations with declarations of their own (<!DOCTYPE ... [...]>) are not "
                      "supported.") +
        quit;
    const juce::String markup = juce::String ("A '<' inside a tag is not allowed.") + quit;
    const juce::String crowdedElement = juce::String ("An element has more than 32 attributes.") + quit;
    const juce::String crowdedDocument = juce::String ("The document has more than 16384 attributes.") + quit;

    // Distinct attribute names, which the parser pools in quadratic time.
    const auto attributes = [] (int count, int perElement)
    {
        std::string elements;

        for (int i = 0; i < count; i += perElement)
        {
            elements += "<Note";

            for (int k = i; k < juce::jmin (count, i + perElement); ++k)
                elements += " a" + std::to_string (k) + "=\"\"";

            elements += "/>";
        }

        return withStates (R"(<State name="A" pollingMode="none">)" + juce::String (elements) + "</State>");
    };

    const std::vector<Case> cases = {
        {"a processing instruction before text, the three-line document",
         "<FirmwareUpdaters>\n  <?x?>text\n</FirmwareUpdaters>\n", instruction},
        {"a processing instruction before text in a state",
         withStates (R"(<State name="A" pollingMode="none"><?x?>text</State>)"), instruction},
        {"a processing instruction before an element", withStates ("<?x?>" + stateA), instruction},
        {"a processing instruction after the header and before the root loads",
         "<?xml version=\"1.0\"?>\n<?style x?>\n<!-- <?x?>text -->" + withStates (stateA).fromFirstOccurrenceOf ("\n", false, false),
         std::nullopt},
        {"a processing instruction in a comment or CDATA section loads",
         withStates (R"(<State name="A" pollingMode="none"><!-- <?x?>text --><TextField><![CDATA[<?x?>t]]></TextField></State>)"),
         std::nullopt},
        {"a quote that the parser does not take as one hides no instruction",
         withStates (R"(<State name="A" pollingMode="none"><Note x"y><?x?>text"/></State>)"), markup},
        {"30,000 nested checks", nestedChecks (30000), deep},
        {"61 nested checks reach the deepest level allowed", nestedChecks (61), std::nullopt},
        {"62 nested checks are one too many", nestedChecks (62), deep},
        {"an entity that brings a processing instruction into a state",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE FirmwareUpdaters [<!ENTITY p \"<x><?y?>t</x>\">]>\n" +
             withStates (R"(<State name="A" pollingMode="none">&p;</State>)").fromFirstOccurrenceOf ("\n", false, false),
         subset},
        {"33 attributes in one element", attributes (33, 33), crowdedElement},
        {"32 attributes in one element load", attributes (32, 32), std::nullopt},
        {"400,000 distinct attribute names", attributes (400000, 20), crowdedDocument},
        {"an '=' inside an attribute's value is no attribute",
         withStates (R"(<State name="A" pollingMode="none"><Print text=")" + juce::String::repeatedString ("=", 40)
                     + R"("/></State>)"),
         std::nullopt},
        {"a document type without declarations loads",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE FirmwareUpdaters>\n" + withStates (stateA).fromFirstOccurrenceOf ("\n", false, false),
         std::nullopt},
    };

    for (const auto& c : cases)
    {
        const auto reason = reasonForText (c.text);
        EXPECT_EQ (reason, c.reason) << c.description;
        // The device listing parses the same text and must end too.
        FirmwareUpdater::getAvailableDeviceNames (c.text, false);
    }
}

TEST (DefinitionLoader, KeepsEveryNumberWithinWhatTheEngineCanCount)
{
    struct Case
    {
        const char* description;
        juce::String state;
        int timeout;
        float waitSeconds;     ///< the Wait instruction's time
        float transferWaitMs;  ///< the SendSysEx instruction's waitTime
        int packetSize;
        int pauseAfter256Ms; ///< the sender's pause after a block of 256 bytes: 98 ms (0.384 ms a byte, truncated) plus the wait
    };

    const auto state = [] (const char* waitTime, const char* time, const char* packetSize)
    {
        return juce::String (R"(<State name="A" pollingMode="none"><Wait time=")") + time +
               R"("/><SendSysEx messageKind="k" waitTime=")" + waitTime + R"(" packetSize=")" + packetSize +
               R"("/></State>)";
    };

    constexpr float longestWait = 2147483.0f;
    const std::vector<Case> cases = {
        {"sound values", state ("0.082", "5.0", "100"), 45, 5.0f, 0.082f, 100, 98},
        {"a wait of 2,147,484 s", state ("0.5", "2147484", "256"), 45, longestWait, 0.5f, 256, 98},
        {"huge values", state ("1e10", "1e30", "4294967328"), 45, longestWait, longestWait, 256, 2147483 + 98},
    };

    for (const auto& c : cases)
    {
        const auto loaded = load (withStates (c.state));
        ASSERT_FALSE (loaded.reason.has_value()) << c.description << ": " << *loaded.reason;
        const auto waits = instructionsOf<State::WaitInstruction> (loaded.state ("A")->_instructions);
        const auto transfers = instructionsOf<State::SendSysExInstruction> (loaded.state ("A")->_instructions);
        ASSERT_EQ (waits.size(), 1u);
        ASSERT_EQ (transfers.size(), 1u);
        EXPECT_FLOAT_EQ (waits[0]->getTime(), c.waitSeconds) << c.description;
        EXPECT_GT ((int) (waits[0]->getTime() * 1000.0f), 0) << c.description;
        EXPECT_FLOAT_EQ (transfers[0]->getWaitTime(), c.transferWaitMs) << c.description;
        EXPECT_EQ (transfers[0]->getPacketSize(), c.packetSize) << c.description;

        // No value paces the sender faster than the figures say, nor overflows the pause.
        EXPECT_EQ (SysexSender::pauseAfterBlock (transfers[0]->getWaitTime(), 256), c.pauseAfter256Ms)
            << c.description;
    }

    const std::vector<std::pair<const char*, int>> timeouts = {
        {"45", 45},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"4294967295", 2147483647},
        {"99999999999999999999", 2147483647},
        {"-2147483649", -2147483647 - 1},
    };

    for (const auto& [text, seconds] : timeouts)
    {
        const auto loaded = load (document (machine (machineAttributes ({{"timeout", text}}), stateA)));
        ASSERT_FALSE (loaded.reason.has_value()) << text << ": " << *loaded.reason;
        EXPECT_EQ (loaded.updater->getTimeout(), seconds) << text;
    }
}
