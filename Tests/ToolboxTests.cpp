/*
 * Tests the command-line tool at two levels: direct calls into the code that loads, checks and
 * draws update state machines and plans fault campaigns, and runs of the built executable. In the
 * first, an XML text goes through loadDefinitions, and the loaded result is handed on to the
 * functions for warnings, transitions and the graph. In the second, a test plants files in a
 * temporary folder, starts the tool and compares exit status, standard output and standard error,
 * mostly word for word. The statuses form a contract for scripts: 0 for success, 1 for failure, 2
 * for refused arguments, 3 for a package that is readable but has no trusted signature, and a
 * separate one for ports held by another updater.
 */
#include "BinaryData.h"
#include "DefinitionReport.h"
#include "Commands.h"
#include "DemoPackages.h"
#include "FaultCampaign.h"
#include "TestSupport.h"
#include "packages/MinisignPublicKey.h"
#include "platform/SessionLock.h"
#include "packages/PackageWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
/** A document with one "Quarn 7" machine whose initial and timeout state is "A". */
juce::String document (const juce::String& states)
{
    // The loader refuses a machine that lacks one of its required attributes, so they are filled
    // in here and a test varies the states alone. The machine's timeoutState is A, which is why
    // states without a timeoutState of their own lead back to A when they poll.
    return "<FirmwareUpdaters><FirmwareUpdater deviceName=\"Quarn 7\" communicationMode=\"MIDI\" MIDIDeviceID=\"000C\" "
           "fileNamePattern=\"q-\" initialState=\"A\" timeout=\"45\" timeoutState=\"A\">" +
           states + "</FirmwareUpdater></FirmwareUpdaters>";
}

// The document compiled into the program. Several tests pin its state names, state counts and
// warnings, so an edit of that document has to be followed in their expectations.
juce::String builtInDocument()
{
    return juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
}

// Loads the machine with consoleMode false and gives its warnings. A document that does not load
// counts as a failure by itself, so a row that expects no warnings cannot pass on the empty list
// returned in that case.
juce::StringArray warningsFor (const juce::String& text, const juce::String& deviceName = "Quarn 7")
{
    const auto loaded = tfu::loadDefinitions (text, deviceName, false);
    // A fatal assertion cannot stand in a function that returns a value, so the failure is
    // recorded here and the null updater is handled on the next line.
    EXPECT_NE (loaded.updater, nullptr) << loaded.reason;
    return loaded.updater != nullptr ? tfu::findDefinitionWarnings (*loaded.updater) : juce::StringArray();
}
} // namespace

// Each row wraps its states in the same machine and compares the full list of warnings, order
// included. An empty list therefore says that the construct must stay without a warning, which
// guards against false alarms as much as the other rows guard against silence.
TEST (DefinitionWarnings, ReportWhatTheLoaderLetsThrough)
{
    struct Case
    {
        const char* description;
        juce::String states;
        juce::StringArray warnings;
    };

    // State names are compared with their case: a names no state although A exists. Names of
    // polling modes are not: MIDI DEVICE INQUIRY and midi ports both have a rule after a transfer.
    // For reachability a transition counts only if it can happen: a timeout or a polling table
    // needs a state that polls, a check needs the name versionNumber, and a transfer without
    // endPollingMode uses just the No device row of its table. The search starts at A, so in the
    // chain from B to C both are reported, although a GotoState names C.
    const std::vector<Case> cases = {
        {"a sound machine",
         R"(<State name="A" pollingMode="MIDI Device inquiry"><Button name="InstallCancel" gotoState="B"/>)"
         R"(<PollingState value="No device" gotoState="B"/></State>)"
         R"(<State name="B" pollingMode="none" timeoutState="A"><GotoState state="A"/></State>)",
         {}},
        {"button target",
         R"(<State name="A" pollingMode="none"><Button name="InstallCancel" gotoState="Nowhere"/></State>)",
         {"state 'A': Button 'InstallCancel' gotoState 'Nowhere' names no state"}},
        {"a button without target does nothing",
         R"(<State name="A" pollingMode="none"><Button name="InstallCancel" gotoState=""/></State>)",
         {}},
        {"a button inside a check is never clicked through",
         R"(<State name="A" pollingMode="none"><Check name="versionNumber" value="true">)"
         R"(<Button name="InstallCancel" gotoState="Nowhere"/></Check></State>)",
         {}},
        {"goto target, also inside a check",
         R"(<State name="A" pollingMode="none"><GotoState state="Gone"/>)"
         R"(<Check name="versionNumber" value="false"><GotoState state="a"/></Check></State>)",
         {"state 'A': GotoState 'Gone' names no state", "state 'A': GotoState 'a' names no state"}},
        {"own timeout state, also an empty one",
         R"(<State name="A" pollingMode="none" timeoutState="Later"><GotoState state="B"/></State>)"
         R"(<State name="B" pollingMode="none" timeoutState=""/>)",
         {"state 'A': timeoutState 'Later' names no state", "state 'B': timeoutState '' names no state"}},
        {"end polling modes without a rule",
         R"(<State name="A" pollingMode="none"><SendSysEx messageKind="x" endPollingMode="Panel state"/>)"
         R"(<SendSysEx messageKind="y" endPollingMode="MIDI DEVICE INQUIRY"/><SendSysEx messageKind="z"/>)"
         R"(<SendSysEx messageKind="w" endPollingMode="midi ports"/><SendSysEx messageKind="v" endPollingMode="MIDI Device inquiry 2"/>)"
         R"(<SendSysEx messageKind="u" endPollingMode="Scan all ports"/></State>)",
         {"state 'A': SendSysEx 'x' endPollingMode 'Panel state' has no polling rule after a transfer",
          "state 'A': SendSysEx 'u' endPollingMode 'Scan all ports' has no polling rule after a transfer"}},
        {"a state nothing leads to",
         R"(<State name="A" pollingMode="none"/><State name="B" pollingMode="none"><GotoState state="A"/></State>)",
         {"state 'B' is not reached from the initial state 'A'"}},
        {"reached only through states that are not reached",
         R"(<State name="A" pollingMode="none"/><State name="B" pollingMode="none"><GotoState state="C"/></State>)"
         R"(<State name="C" pollingMode="none"/>)",
         {"state 'B' is not reached from the initial state 'A'",
          "state 'C' is not reached from the initial state 'A'"}},
        {"reached by a timeout",
         R"(<State name="A" pollingMode="Panel state" timeoutState="B"/><State name="B" pollingMode="none"><GotoState state="A"/></State>)",
         {}},
        {"a state that polls nothing never times out",
         R"(<State name="A" pollingMode="none" timeoutState="B"/><State name="B" pollingMode="none"/>)",
         {"state 'B' is not reached from the initial state 'A'"}},
        {"the polling table of a state that polls nothing is never used",
         R"(<State name="A" pollingMode="none"><PollingState value="No device" gotoState="B"/></State>)"
         R"(<State name="B" pollingMode="none"/>)",
         {"state 'B' is not reached from the initial state 'A'"}},
        {"reached after a transfer",
         R"(<State name="A" pollingMode="none"><SendSysEx messageKind="x" endPollingMode="MIDI ports">)"
         R"(<PollingState value="Device detected" gotoState="B"/></SendSysEx></State><State name="B" pollingMode="none"/>)",
         {}},
        {"a transfer without end polling only uses its table when the connection breaks",
         R"(<State name="A" pollingMode="none"><SendSysEx messageKind="x"><PollingState value="No device" gotoState="B"/>)"
         R"(<PollingState value="Device detected" gotoState="C"/></SendSysEx></State>)"
         R"(<State name="B" pollingMode="none"/><State name="C" pollingMode="none"/>)",
         {"state 'C' is not reached from the initial state 'A'"}},
        {"a check with another name never runs its instructions",
         R"(<State name="A" pollingMode="none"><Check name="other" value="true"><GotoState state="B"/></Check></State>)"
         R"(<State name="B" pollingMode="none"/>)",
         {"state 'B' is not reached from the initial state 'A'"}},
    };

    // The description is printed with a mismatch, since the compared lists alone would not tell
    // which row failed.
    for (const auto& c : cases)
        EXPECT_EQ (warningsFor (document (c.states)), c.warnings) << c.description;
}

// These rows hold documents that load without an error and yet do something other than what was
// written: a misspelt word is skipped or read as a default. The warning has to state that effect,
// not merely the misspelling, so the full sentence is compared.
TEST (DefinitionWarnings, NameWhatWouldFailQuietlyAtRunTime)
{
    struct Case
    {
        const char* description;
        juce::String text;
        juce::StringArray warnings;
    };

    // document() fixes the timeout at 45, so rows about the timeout build their own machine. Its
    // single state polls MIDI ports, because a state that polls nothing does not time out and the
    // value would not matter.
    const auto machineWithTimeout = [] (const char* timeout)
    {
        return juce::String ("<FirmwareUpdaters><FirmwareUpdater deviceName=\"Quarn 7\" communicationMode=\"MIDI\" "
                             "MIDIDeviceID=\"000C\" fileNamePattern=\"q-\" initialState=\"A\" timeoutState=\"A\" "
                             "timeout=\"") +
               timeout + "\"><State name=\"A\" pollingMode=\"MIDI ports\"/></FirmwareUpdater></FirmwareUpdaters>";
    };

    // Polling values are not trimmed: Device detected with a trailing space matches no result and
    // is read as No device, the opposite of what it says. Zero, a negative number and a word are
    // reported alike as timeouts, each quoted as written. The loop from A to B and back gives one
    // warning, at A, not one for each state in it; the TextField in B does not break the loop
    // because it neither waits nor polls.
    const std::vector<Case> cases = {
        {"a misspelled polling mode",
         document (R"(<State name="A" pollingMode="MIDI Device inquiri"/>)"),
         {"state 'A': pollingMode 'MIDI Device inquiri' is no polling mode: the state polls nothing and never times out"}},
        {"a misspelled end polling mode",
         document (R"(<State name="A" pollingMode="none"><SendSysEx messageKind="x" endPollingMode="MIDI portz"/></State>)"),
         {"state 'A': SendSysEx 'x' endPollingMode 'MIDI portz' is no polling mode: nothing is polled after the transfer"}},
        {"polling values no result takes, also with a trailing space",
         document (R"(<State name="A" pollingMode="MIDI ports"><PollingState value="Device detected " gotoState="A"/>)"
                   R"(<SendSysEx messageKind="x" endPollingMode="MIDI ports"><PollingState value="Device lost" gotoState="A"/>)"
                   R"(</SendSysEx></State>)"),
         {"state 'A': PollingState value 'Device detected ' names no polling result: it is read as 'No device'",
          "state 'A': SendSysEx 'x' PollingState value 'Device lost' names no polling result: it is read as 'No device'"}},
        {"misspelled elements that the loader drops",
         document (R"(<state name="B" pollingMode="none"/><State name="A" pollingMode="none"><Textfield name="F"/>)"
                   R"(<Check name="versionNumber" value="true"><Buton/></Check><SendSysEx messageKind="x"><Polling/></SendSysEx></State>)"),
         {"machine 'Quarn 7': element <state> is not a State and is skipped",
          "state 'A': element <Textfield> is no instruction and is skipped",
          "state 'A': element <Buton> is no instruction and is skipped",
          "state 'A': SendSysEx 'x' element <Polling> is not a PollingState and is skipped"}},
        {"a timeout of zero", machineWithTimeout ("0"),
         {"machine 'Quarn 7': timeout '0' is not a positive number of seconds: every poll times out at once"}},
        {"a negative timeout", machineWithTimeout ("-5"),
         {"machine 'Quarn 7': timeout '-5' is not a positive number of seconds: every poll times out at once"}},
        {"a timeout that is not a number", machineWithTimeout ("soon"),
         {"machine 'Quarn 7': timeout 'soon' is not a positive number of seconds: every poll times out at once"}},
        {"a GotoState loop that nothing paces",
         document (R"(<State name="A" pollingMode="none"><GotoState state="B"/></State>)"
                   R"(<State name="B" pollingMode="none"><TextField name="F" text="x"/><GotoState state="A"/></State>)"),
         {"state 'A': GotoState 'B' leads back to 'A' through states that neither wait nor poll"}},
    };

    for (const auto& c : cases)
        EXPECT_EQ (warningsFor (c.text), c.warnings) << c.description;
}

TEST (CheckCommand, RefusesDeeplyNestedChecksAtOnce)
{
    // The opening and closing tags match, 10000 of each, so the text is well-formed XML and the
    // limit of 64 levels is what refuses it. A reader that calls itself for each level would need
    // 10000 nested calls here.
    const auto checks = juce::String::repeatedString ("<Check name=\"versionNumber\" value=\"true\">", 10000) +
                        juce::String::repeatedString ("</Check>", 10000);

    const auto report =
        tfu::checkDefinitions (document ("<State name=\"A\" pollingMode=\"none\">" + checks + "</State>"), "Quarn 7", false);
    // The depth is reported like other faults of a document, with status 1 and a reason, so
    // callers need no special path for it.
    EXPECT_EQ (report.status, 1);
    EXPECT_EQ (report.reason, "The document is nested deeper than 64 elements.");
}

TEST (DefinitionWarnings, NameAMissingMachineAndTheBuiltInFindings)
{
    // This machine has nothing but a device name, and loading still succeeds: a machine for
    // another device is not held to the required attributes. What remains is an updater without a
    // machine for the device asked for, which is a warning and not a loading error.
    const auto aurelonOnly = "<FirmwareUpdaters><FirmwareUpdater deviceName=\"Aurelon\"/></FirmwareUpdaters>";
    EXPECT_EQ (warningsFor (aurelonOnly),
               juce::StringArray ("no machine for device 'Quarn 7' with consoleMode = false"));

    // The built-in document has this device's machine for consoleMode false only. Asking for true
    // loads the same text and finds nothing, which shows that device name and mode have to match
    // together.
    const auto console = tfu::loadDefinitions (builtInDocument(), "Quarn 7", true);
    ASSERT_NE (console.updater, nullptr);
    EXPECT_EQ (tfu::findDefinitionWarnings (*console.updater),
               juce::StringArray ("no machine for device 'Quarn 7' with consoleMode = true"));

    EXPECT_EQ (warningsFor (builtInDocument(), "Quarn 7"), juce::StringArray());
    // Nothing in the Aurelon machine leads to its "Error, no device".
    EXPECT_EQ (warningsFor (builtInDocument(), "Aurelon"),
               juce::StringArray ("state 'Error, no device' is not reached from the initial state 'Idle, no device'"));
}

TEST (DefinitionGraph, HasOneNodePerStateAndOneEdgePerTransition)
{
    // The name with quotes needs escaping in XML on the way in and in the graph's own syntax on
    // the way out. One piece uses the raw string delimiter with a tilde, because its version
    // placeholder is followed by a quote, and a closing bracket before a quote would end a plain
    // raw string there.
    const auto loaded = tfu::loadDefinitions (
        document (R"(<State name="A" pollingMode="MIDI Device inquiry">)"
                  R"(<Button name="InstallCancel" text="Install" gotoState="Say &quot;hi&quot;"/>)"
                  R"(<PollingState value="bootloader DETECTED" gotoState="Say &quot;hi&quot;"/></State>)"
                  R"(<State name="Say &quot;hi&quot;" pollingMode="Scan all ports" timeoutState="A">)"
                  R"~(<SendSysEx messageKind="fw-$(version)" endPollingMode="MIDI Device inquiry">)~"
                  R"(<PollingState value="Device detected" gotoState="A"/></SendSysEx>)"
                  R"(<Check name="versionNumber" value="false"><GotoState state="A"/></Check>)"
                  R"(<GotoState state="Missing"/></State>)"),
        "Quarn 7", false);
    ASSERT_NE (loaded.updater, nullptr) << loaded.reason;

    // The double border marks the initial state. The edges do not follow the document's order: for
    // A the polling result comes before the button, although the button is written first. The
    // polling value appears in its standard spelling, whatever the case in the document. A has no
    // timeoutState, so its timeout edge takes the machine's and leads to A itself. The GotoState
    // to Missing yields no edge, as there is no node it could end at.
    EXPECT_EQ (tfu::makeDefinitionGraph (*loaded.updater),
               "digraph \"Quarn 7\"\n{\n"
               "    node [shape=box];\n"
               "    \"A\" [label=\"A\\n(MIDI Device inquiry)\", peripheries=2, style=bold];\n"
               "    \"Say \\\"hi\\\"\" [label=\"Say \\\"hi\\\"\\n(Scan all ports)\"];\n"
               "    \"A\" -> \"Say \\\"hi\\\"\" [label=\"Bootloader detected\"];\n"
               "    \"A\" -> \"Say \\\"hi\\\"\" [label=\"click 'Install'\"];\n"
               "    \"A\" -> \"A\" [label=\"timeout\"];\n"
               "    \"Say \\\"hi\\\"\" -> \"A\" [label=\"after 'fw-$(version)': Device detected\"];\n"
               "    \"Say \\\"hi\\\"\" -> \"A\" [label=\"versionNumber = false: goto\"];\n"
               "    \"Say \\\"hi\\\"\" -> \"A\" [label=\"timeout\"];\n"
               "}\n");
}

TEST (DefinitionGraph, CoversTheBuiltInQuarn7Machine)
{
    const auto loaded = tfu::loadDefinitions (builtInDocument(), "Quarn 7", false);
    ASSERT_NE (loaded.updater, nullptr);

    // The transitions are searched as data rather than as graph text, so this test does not depend
    // on how the graph is laid out.
    const auto transitions = tfu::findTransitions (*loaded.updater);
    // Looks for one transition whose source, target and label are all equal to those given. A
    // label carries its condition in front, such as a check or a finished transfer, so a right
    // target reached for a wrong reason does not count.
    const auto has = [&transitions] (const char* from, const char* to, const char* label)
    {
        for (const auto& t : transitions)
            if (t.from == from && t.to == to && t.label == label)
                return true;

        return false;
    };

    EXPECT_TRUE (has ("Idle, no device", "Idle, panel update mode", "Panel mode detected"));
    EXPECT_TRUE (has ("Idle, panel update mode", "Panel erase", "click 'Install'"));
    EXPECT_TRUE (has ("Waiting for erase", "Idle, no device", "timeout"));
    EXPECT_TRUE (has ("Waiting for reattach, DSP", "Error, no device", "timeout"));
    EXPECT_TRUE (has ("Waiting for reattach, DSP check", "Panel erase", "versionNumber = true: goto"));
    EXPECT_TRUE (has ("Panel download", "Download complete", "after 'quarn7-fw4-$(version)': Device detected"));
    EXPECT_TRUE (has ("Update cancelled", "Idle, no device", "goto"));
    // The one check for an absence: no edge for a lost device may be drawn after this transfer. If
    // the state or the message kind is renamed in the document, the names here must follow, since
    // an old name would be absent too.
    EXPECT_FALSE (has ("Panel erase", "Idle, no device", "after 'quarn7-fw3-$(version)': No device"));
}

// Takes one fault from each stage of loading: a state without an attribute, a text that is no XML,
// a machine without an attribute and a document the parser must refuse. In each the loader's
// reason arrives unchanged in the report.
TEST (CheckCommand, GivesTheReasonOfAFaultyDocumentAndFails)
{
    // The single state lacks its pollingMode; the surrounding machine is complete, so nothing else
    // can be the fault that is reported.
    const auto report = tfu::checkDefinitions (document (R"(<State name="A"/>)"), "Quarn 7", false);
    EXPECT_EQ (report.status, 1);
    EXPECT_EQ (report.reason, "State 'A' : pollingMode attribute is missing.");

    const auto notXml = tfu::checkDefinitions ("no XML here", "Quarn 7", false);
    EXPECT_EQ (notXml.status, 1);
    EXPECT_EQ (notXml.reason, "<FirmwareUpdaters> must be the root element.");

    // Written out in full instead of through document(), because that helper supplies
    // communicationMode, the attribute left out here.
    const auto attributes = tfu::checkDefinitions (
        "<FirmwareUpdaters><FirmwareUpdater deviceName=\"Quarn 7\" MIDIDeviceID=\"000C\" fileNamePattern=\"q-\" "
        "initialState=\"A\" timeout=\"45\" timeoutState=\"A\"/></FirmwareUpdaters>",
        "Quarn 7", false);
    EXPECT_EQ (attributes.reason, "communicationMode argument is missing or empty.");
    // The same text given to the loader directly yields the same sentence as checkDefinitions
    // above, so the two do not word the fault differently.
    EXPECT_EQ (tfu::loadDefinitions ("no XML here", "Quarn 7", false).reason,
               "<FirmwareUpdaters> must be the root element.");

    // The document that stalled the framework's parser for ever.
    const auto stalling =
        tfu::checkDefinitions ("<FirmwareUpdaters>\n  <?x?>text\n</FirmwareUpdaters>\n", "Quarn 7", false);
    EXPECT_EQ (stalling.status, 1);
    EXPECT_EQ (stalling.reason, "Processing instructions (<?...?>) are only allowed before the root element.");
}

// Warnings by themselves leave the status at 0: the second machine has a state that is not reached
// and still passes. The exception is a missing machine, where the status is 1 and the summary is
// empty because there is nothing to count.
TEST (CheckCommand, SummarisesAGoodDocumentWithItsWarnings)
{
    const auto builtIn = tfu::checkDefinitions (builtInDocument(), "Quarn 7", false);
    EXPECT_EQ (builtIn.status, 0);
    EXPECT_EQ (builtIn.summary, "machine 'Quarn 7' (consoleMode = false): 18 states, initial state 'Idle, no device'");
    EXPECT_EQ (builtIn.warnings, juce::StringArray());

    const auto aurelon = tfu::checkDefinitions (builtInDocument(), "Aurelon", false);
    EXPECT_EQ (aurelon.status, 0);
    EXPECT_EQ (aurelon.summary, "machine 'Aurelon' (consoleMode = false): 13 states, initial state 'Idle, no device'");
    EXPECT_EQ (aurelon.warnings,
               juce::StringArray ("state 'Error, no device' is not reached from the initial state 'Idle, no device'"));

    // The updater could not run without a machine: that is a failure, told as the warning it is.
    const auto none = tfu::checkDefinitions (builtInDocument(), "Quarn 7", true);
    EXPECT_EQ (none.status, 1);
    EXPECT_EQ (none.summary, "");
    EXPECT_EQ (none.warnings, juce::StringArray ("no machine for device 'Quarn 7' with consoleMode = true"));
}

TEST (CheckCommand, ReadsTheNamedFileOrTheBuiltInDocument)
{
    TestSupport::TemporaryFolder folder;
    const auto file = folder / "StateMachines.xml";
    ASSERT_TRUE (file.replaceWithText ("<FirmwareUpdaters/>"));

    // An empty list of arguments stands for the built-in document. Text and error are separate
    // fields, so success is told by the empty error and not by the text.
    EXPECT_EQ (tfu::readDocumentArgument ({}).text, builtInDocument());
    EXPECT_TRUE (tfu::readDocumentArgument ({}).error.isEmpty());

    const auto named = tfu::readDocumentArgument ({file.getFullPathName()});
    EXPECT_EQ (named.text, "<FirmwareUpdaters/>");
    EXPECT_TRUE (named.error.isEmpty());

    EXPECT_EQ (tfu::readDocumentArgument ({(folder / "missing.xml").getFullPathName()}).error,
               "no such file " + (folder / "missing.xml").getFullPathName());
    // A folder exists at this path, yet the answer is the same as for a missing file: only
    // something readable as a file counts.
    EXPECT_EQ (tfu::readDocumentArgument ({folder.get().getFullPathName()}).error,
               "no such file " + folder.get().getFullPathName());
    // The same good file is given twice, so neither path can be at fault and the number of
    // arguments is what is refused.
    EXPECT_EQ (tfu::readDocumentArgument ({file.getFullPathName(), file.getFullPathName()}).error,
               "too many arguments");
}

//==============================================================================
namespace
{
/** What a run of the tfu executable printed on each stream, and its exit status. */
struct ToolRun
{
    // Stays at -1 when the run did not end by an ordinary exit, a value no exit status can take,
    // since those go from 0 to 255.
    int status = -1;
    juce::String out, err;
};

juce::String shellQuoted (const juce::String& text)
{
    // Within single quotes the shell gives no character a meaning but the quote itself. A quote in
    // the text closes the string, is added escaped and opens the string again: it's becomes
    // 'it'\''s'. Paths with spaces, brackets or dollar signs thus reach the tool as one argument.
    return "'" + text.replace ("'", "'\\''") + "'";
}

/** Runs tfu with the arguments; a prefix goes before it on the command line (variables, setsid). */
ToolRun runTfu (const juce::StringArray& args, const juce::String& prefix = {})
{
    // Each stream goes to a file of its own, so a message on the wrong one is noticed. The files
    // are read back before this folder is removed at the end of the function.
    TestSupport::TemporaryFolder streams;
    juce::String command = prefix + " " + shellQuoted (TFU_TOOLBOX_EXECUTABLE);

    for (const auto& arg : args)
        command << " " << shellQuoted (arg);

    // Standard input is empty, so a command that reads from it meets the end at once instead of
    // waiting for whoever runs the tests.
    command << " >" << shellQuoted ((streams / "out").getFullPathName()) << " 2>"
            << shellQuoted ((streams / "err").getFullPathName()) << " </dev/null";

    // std::system returns a wait status, not the exit status: on Linux an exit with 3 arrives as
    // 768. The macros have to take it apart before it is compared.
    const auto status = std::system (command.toRawUTF8());
    return {WIFEXITED (status) ? WEXITSTATUS (status) : -1, (streams / "out").loadFileAsString(),
            (streams / "err").loadFileAsString()};
}

/** A folder with the documents and packages the command-line cases name. */
class ToolFixtures
{
public:
    // Plants three documents, each with a fault of its own, and two unsigned packages. The checks
    // are of the kind that carries on, because a fatal assertion cannot be used in a constructor;
    // a file that could not be written shows up here before the cases that name it fail.
    ToolFixtures()
    {
        EXPECT_TRUE (file ("bad.xml").replaceWithText (document (R"(<State name="A"/>)")));
        EXPECT_TRUE (file ("not-xml.xml").replaceWithText ("no XML here"));
        EXPECT_TRUE (file ("no-machine.xml").replaceWithText ("<FirmwareUpdaters/>"));

        // A short frame from F0 to F7 serves as the content of both images. The cases look at the
        // names, the version and the number of images, not at what an instrument would do with the
        // bytes.
        const juce::uint8 image[] = {0xF0, 0x04, 0x0C, 0x00, 0xF7};
        const PackageWriter::Entry dsp{"quarn7-fw2-1.2.0.syx", {image, sizeof (image)}};
        const PackageWriter::Entry panel{"quarn7-fw3-1.2.0.syx", {image, sizeof (image)}};
        // write returns the text of an error, so the empty string is success. The version in the
        // tool's output, 1.2.0, is the one in the names of the digest list and the images.
        EXPECT_EQ (PackageWriter::write (file ("one.tfw"), "quarn7-fw-1.2.0.sha", {dsp}), "");
        EXPECT_EQ (PackageWriter::write (file ("two.tfw"), "quarn7-fw-1.2.0.sha", {dsp, panel}), "");
    }

    juce::String path (const juce::String& name) const { return file (name).getFullPathName(); }

private:
    juce::File file (const juce::String& name) const { return folder / name; }

    TestSupport::TemporaryFolder folder;
};
} // namespace

TEST (ToolCommandLine, ResultsOnStandardOutputErrorsAndWarningsOnStandardErrorEveryFailureNonZero)
{
    // Lives until the end of the test: its folder is removed with it, and the table below holds
    // paths into that folder.
    const ToolFixtures files;
    const auto reason = juce::String ("State 'A' : pollingMode attribute is missing.\n");

    struct Case
    {
        const char* description;
        juce::StringArray args;
        int status;
        juce::String out, err;
    };

    // The rows show where each kind of answer belongs. A missing device is a finding and goes to
    // standard output, though the status is 1; a refused argument goes to standard error with
    // status 2 and names the help page to read. Scaled time starts at 1, so 0.5 is refused, and it
    // is refused altogether without a simulated instrument. Numbers with more digits than an int
    // can hold must give the message about the range and not wrap round into it. The packages are
    // readable but unsigned, hence status 3.
    const std::vector<Case> cases = {
        {"a faulty document for check", {"check", files.path ("bad.xml")}, 1, "", "tfu check: " + reason},
        {"a faulty document for graph", {"graph", files.path ("bad.xml")}, 1, "", "tfu graph: " + reason},
        {"a faulty document for inquire",
         {"inquire", "--definitions", files.path ("bad.xml"), "--simulate", "quarn7"},
         1,
         "",
         "tfu inquire: " + reason},
        {"check's warnings",
         {"check", "--device", "Aurelon"},
         0,
         "machine 'Aurelon' (consoleMode = false): 13 states, initial state 'Idle, no device'\n",
         "warning: state 'Error, no device' is not reached from the initial state 'Idle, no device'\n"},
        {"check without a machine for the device",
         {"check", "--console"},
         1,
         "",
         "warning: no machine for device 'Quarn 7' with consoleMode = true\n"},
        {"devices of a document that is no definition document",
         {"devices", files.path ("not-xml.xml")},
         1,
         "",
         "tfu devices: <FirmwareUpdaters> must be the root element.\n"},
        {"devices of a document without machines",
         {"devices", files.path ("no-machine.xml")},
         1,
         "",
         "tfu devices: the document has no machine with consoleMode = false\n"},
        {"devices of the built-in document", {"devices"}, 0, "Aurelon\nQuarn 7\n", ""},
        {"inquire finds the simulated Aurelon by itself",
         {"inquire", "--simulate", "aurelon", "--simulate-speed", "20"},
         0,
         "device detected\nversion: 1.1.2\ninput: Aurelon\noutput: Aurelon\ninstrument: Aurelon (virtual port 1, USB 1-1)\n",
         ""},
        {"inquire finds no device",
         {"inquire", "--simulate", "aurelon", "--simulate-speed", "20", "--device", "Quarn 7"},
         1,
         "no device\nversion: Unknown\ninput: Auto\noutput: Auto\n",
         ""},
        {"inquire in scaled time without a simulated instrument",
         {"inquire", "--simulate-speed", "20"},
         2,
         "",
         "tfu inquire: --simulate-speed needs --simulate (see tfu inquire --help)\n"},
        {"inquire at a speed below real time",
         {"inquire", "--simulate", "aurelon", "--simulate-speed", "0.5"},
         2,
         "",
         "tfu inquire: --simulate-speed: '0.5' is not a speed from 1 (real time) to 1000 (see tfu inquire "
         "--help)\n"},
        {"soak with a seed too long for any number",
         {"soak", "--seed", "99999999999999999999999"},
         2,
         "",
         "tfu soak: --seed is a whole number from 0 to 2147483647 (see tfu soak --help)\n"},
        {"soak with an exponent that overflows a reader",
         {"soak", "--speed", "0E22222222222222222222"},
         2,
         "",
         "tfu soak: --speed is a number from 1 to 1000 (see tfu soak --help)\n"},
        {"soak with more trials than any campaign",
         {"soak", "--trials", "99999999999999999999"},
         2,
         "",
         "tfu soak: --trials is a whole number from 1 to 10000000, --jobs from 1 to 256 (see tfu soak --help)\n"},
        {"soak replaying a trial that is no number",
         {"soak", "--trial", "-1"},
         2,
         "",
         "tfu soak: --trial is a whole number from 0 (see tfu soak --help)\n"},
        {"one image",
         {"verify", files.path ("one.tfw")},
         3,
         files.path ("one.tfw") + ": version 1.2.0 (1 image)\n" + files.path ("one.tfw") + ": not signed by Trelvo\n",
         ""},
        {"two images",
         {"verify", files.path ("two.tfw")},
         3,
         files.path ("two.tfw") + ": version 1.2.0 (2 images)\n" + files.path ("two.tfw") + ": not signed by Trelvo\n",
         ""},
    };

    for (const auto& c : cases)
    {
        // Each row starts a fresh process, so nothing is carried over from one row to the next.
        // All three results are compared, as a warning on standard output would spoil what a
        // script reads.
        const auto run = runTfu (c.args);
        EXPECT_EQ (run.status, c.status) << c.description;
        EXPECT_EQ (run.out, c.out) << c.description;
        EXPECT_EQ (run.err, c.err) << c.description;
    }
}

TEST (ToolCommandLine, AloneItPrintsAShortUsageAndFails)
{
    // No arguments at all is a usage error, not a request for help: status 2, and the usage goes
    // to standard error so that a script that reads standard output gets nothing.
    const auto run = runTfu ({});
    EXPECT_EQ (run.status, 2);
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err, "usage: tfu COMMAND [ARGS...]\n"
                        "Run tfu --help for the commands, tfu help COMMAND for the arguments of one.\n");
}

TEST (ToolCommandLine, TellsItsVersion)
{
    const auto run = runTfu ({"--version"});
    EXPECT_EQ (run.status, 0);
    // Cuts off the program's name and keeps what follows, the line end included, which is checked
    // on the next line and trimmed after that.
    const auto version = run.out.fromFirstOccurrenceOf ("tfu ", false, false);
    EXPECT_TRUE (run.out.startsWith ("tfu ") && version.endsWith ("\n")) << run.out;
    // The number itself is not pinned, so a new release does not break this test. Allowed are
    // digits, dots and the p before a patch level, as in 1.4.0p0.
    EXPECT_TRUE (version.trimEnd().isNotEmpty() && version.trimEnd().containsOnly ("0123456789.p")) << run.out;
    EXPECT_EQ (run.err, "");
}

TEST (ToolCommandLine, HelpForACommandIsThatCommandsHelp)
{
    // A new command has to be added to this list by hand to be covered. The two ways to ask, help
    // before the name and --help after it, must give the same text.
    for (const auto* command : {"check", "devices", "graph", "ports", "inquire", "send", "simulate", "soak", "pack", "verify",
                                "list", "demo-package"})
    {
        const auto help = runTfu ({"help", command});
        EXPECT_EQ (help.status, 0) << command;
        // Splits the first line at white space and joins the first three words, so the check does
        // not depend on the arguments that the usage line goes on to list.
        const auto usage = juce::StringArray::fromTokens (help.out.upToFirstOccurrenceOf ("\n", false, false), false);
        EXPECT_EQ (usage.joinIntoString (" ", 0, 3), "usage: tfu " + juce::String (command)) << help.out;
        EXPECT_EQ (help.out, runTfu ({command, "--help"}).out) << command;
    }

    const auto general = runTfu ({"help"});
    EXPECT_EQ (general.status, 0);
    EXPECT_EQ (general.out, runTfu ({"--help"}).out);
    EXPECT_TRUE (general.out.contains ("demo-package"));

    // An unknown name is refused like a wrong argument, with status 2 and nothing on standard
    // output, rather than answered with the general help.
    const auto unknown = runTfu ({"help", "nothing"});
    EXPECT_EQ (unknown.status, 2);
    EXPECT_EQ (unknown.out, "");
    EXPECT_EQ (unknown.err, "tfu help: unknown command nothing (see tfu --help)\n");
}

// A help desk's bundle holds what the updater saw and nothing else of the user's files.
// A bootloader has no version to tell: "Unknown" for every model, as the window says.
TEST (ToolCommandLine, InquireTellsABootloadersVersionInOneForm)
{
    // Both models are started in their bootloader, so a difference in how one of them reports its
    // version would show between the two rounds.
    for (const auto* simulated : {"quarn7:bootloader", "aurelon:bootloader"})
    {
        SCOPED_TRACE (simulated);
        const auto text = runTfu ({"inquire", "--simulate", simulated});
        EXPECT_EQ (text.status, 0) << text.err;
        EXPECT_TRUE (text.out.startsWith ("bootloader detected\nversion: Unknown\n")) << text.out;

        // The same inquiry as JSON must carry the same word. An empty string or a missing property
        // would make scripts treat a bootloader differently from the text for people.
        const auto json = runTfu ({"inquire", "--simulate", simulated, "--json"});
        EXPECT_EQ (juce::JSON::parse (json.out)["version"].toString(), "Unknown") << json.out;
    }
}

// A demo package of patch level 0 is warned about as tfu pack warns: the instrument reports patch
// 0 as no patch, so that the check after the installation fails.
TEST (ToolCommandLine, ADemoPackageOfPatchLevelZeroIsWarnedAbout)
{
    TestSupport::TemporaryFolder folder;
    const auto run =
        runTfu ({"demo-package", (folder / "demo.tfw").getFullPathName(), "--model", "quarn7", "--version", "1.4.0p0"});
    // The warning does not stop the command: the status is 0 and the package is written, as the
    // checks below confirm. Someone may want such a package on purpose.
    EXPECT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (run.err.startsWith ("tfu demo-package: warning: ")) << run.err;
    EXPECT_TRUE (run.err.contains ("p0")) << run.err;
    EXPECT_TRUE ((folder / "demo.tfw").existsAsFile());

    // The counterpart without a patch level must leave standard error empty, which shows that the
    // warning hangs on p0 and is not printed for every demo package.
    EXPECT_EQ (
        runTfu ({"demo-package", (folder / "other.tfw").getFullPathName(), "--model", "quarn7", "--version", "1.4.0"})
            .err,
        "");
}

TEST (ToolReport, HoldsWhatTheUpdaterSawAndNothingElse)
{
    // Stands in for a user's home folder. The files planted in it are of two kinds: those the
    // report should pick up and a diary that lies beside them and must not be touched.
    TestSupport::TemporaryFolder home;
    const auto desktop = home / "Desktop";
    const auto state = home / "state";
    ASSERT_TRUE (desktop.createDirectory());
    // The document is well formed but holds no machine, so checking it fails. The report itself
    // must still succeed and record that failure, which is looked for further down as exit status
    // 1.
    ASSERT_TRUE (desktop.getChildFile ("StateMachines.xml").replaceWithText ("<FirmwareUpdaters><State/></FirmwareUpdaters>"));
    ASSERT_TRUE (desktop.getChildFile ("diary.txt").replaceWithText ("SECRET-DIARY"));
    const juce::uint8 image[] = {0xF0, 0x04, 0x0C, 0x00, 0xF7};
    ASSERT_EQ (PackageWriter::write (desktop.getChildFile ("one.tfw"), "quarn7-fw-1.2.0.sha",
                                     {{"quarn7-fw2-1.2.0.syx", {image, sizeof (image)}}}),
               "");
    // The log is expected under the folder that XDG_STATE_HOME names, which the command below
    // points at this one.
    const auto log = state.getChildFile ("Trelvo Firmware Updater/tfu-quarn7.log");
    ASSERT_TRUE (log.getParentDirectory().createDirectory());
    // A line an older updater wrote without escaping its controls.
    ASSERT_TRUE (log.replaceWithText ("2026-12-18T10:00:00 - State 'Idle, no device' (from State 'none')\n"
                                      "2026-12-18T10:00:01 - State 'A\x1b]0;owned\x07' (from State 'none')\n"));

    const auto bundle = home / "report.zip";
    // HOME and XDG_STATE_HOME are set for this one run, so the report collects the planted files
    // and not those of the person who runs the tests. The output is dropped because the bundle
    // alone is examined.
    const auto command = "HOME=" + shellQuoted (home.get().getFullPathName()) + " XDG_STATE_HOME="
                         + shellQuoted (state.getFullPathName()) + " " + shellQuoted (TFU_TOOLBOX_EXECUTABLE)
                         + " report --output " + shellQuoted (bundle.getFullPathName()) + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ (std::system (command.toRawUTF8()), 0);

    juce::ZipFile zip (bundle);
    // Maps each entry's name to its content. Note that reading a missing name with square brackets
    // would add an empty entry, so the names are counted first.
    std::map<juce::String, juce::String> entries;

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (i));
        ASSERT_NE (stream, nullptr);
        entries[zip.getEntry (i)->filename] = stream->readEntireStreamAsString();
    }

    // These entries must be there; further ones are not refused here, but the loop at the end
    // examines the content of whatever the bundle holds.
    for (const char* name : {"system.txt", "midi.txt", "document/StateMachines.xml", "document/check.txt",
                             "packages.txt", "log/tfu-quarn7.log"})
        EXPECT_EQ (entries.count (name), 1u) << name;

    EXPECT_TRUE (entries["system.txt"].contains ("1.0.1p5"));
    EXPECT_TRUE (entries["midi.txt"].contains ("$ tfu ports"));
    EXPECT_TRUE (entries["midi.txt"].contains ("$ tfu inquire"));
    EXPECT_TRUE (entries["document/check.txt"].contains ("document in use: ~/Desktop/StateMachines.xml"))
        << entries["document/check.txt"];
    // The status of the failed check of the document is written into the bundle along with its
    // output, so a reader sees that it failed without running it again.
    EXPECT_TRUE (entries["document/check.txt"].contains ("[exit status 1]")) << entries["document/check.txt"];
    EXPECT_TRUE (entries["packages.txt"].contains ("one.tfw: version 1.2.0")) << entries["packages.txt"];
    EXPECT_TRUE (entries["log/tfu-quarn7.log"].contains ("State 'Idle, no device'"));
    // The raw escape and bell characters planted in the log come out as visible codes, so the copy
    // can be shown on a terminal.
    EXPECT_TRUE (entries["log/tfu-quarn7.log"].contains ("State 'A\\x1B]0;owned\\x07'")) << entries["log/tfu-quarn7.log"];

    // Applied to each entry, since a leak could come through a list of files, a message or the
    // log. The home folder's path would give away the user's name; the report writes a tilde in
    // its place, as in the document's path above.
    for (const auto& [name, content] : entries)
    {
        EXPECT_FALSE (content.contains ("SECRET-DIARY")) << name;
        EXPECT_FALSE (content.containsChar (0x1b)) << name;
        EXPECT_FALSE (content.contains (home.get().getFullPathName())) << name;
    }
}

// What the report copies is read only as a regular file of bounded size, never through a link,
// and the report replaces nothing that is there unless asked to, a folder never.
TEST (ToolReport, CopiesOnlyRegularFilesAndReplacesNothingUnasked)
{
    // A row prepares the home folder through plant, and the tool then runs on it. A null
    // documentNote marks the rows where the tool must refuse and leave in place what was there
    // before.
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& home, const juce::File& secret)> plant;
        juce::StringArray extraArguments;
        int status;
        const char* documentNote; ///< in document/check.txt; null: no report is written
    };

    // These three give the places the tool reads from and writes to within a given home. The
    // functions in the table capture them by reference, so they must be declared before it and
    // outlive it.
    const auto documentOf = [] (const juce::File& home) { return home.getChildFile ("Desktop/StateMachines.xml"); };
    const auto logOf = [] (const juce::File& home) { return home.getChildFile ("state/Trelvo Firmware Updater/tfu-quarn7.log"); };
    const auto reportOf = [] (const juce::File& home) { return home.getChildFile ("report.zip"); };

    // createSymbolicLink is called on the target and takes the place of the link as its argument.
    // A FIFO without a writer blocks whoever opens it for reading, and /dev/zero has no end, so
    // both must be recognised by their kind before they are read. The last four rows concern the
    // output: --force permits replacing a file or a link, but a folder is refused even then.
    const std::vector<Case> cases {
        { "a document that is a link to a secret",
          [&] (const juce::File& home, const juce::File& secret) { secret.createSymbolicLink (documentOf (home), true); },
          {}, 0, "not copied: it is a link" },
        { "a document that is a FIFO",
          [&] (const juce::File& home, const juce::File&) {
              ::mkfifo (documentOf (home).getFullPathName().toRawUTF8(), 0600);
          },
          {}, 0, "not copied: it is not a regular file" },
        { "a document that is a link to an endless device",
          [&] (const juce::File& home, const juce::File&) { juce::File ("/dev/zero").createSymbolicLink (documentOf (home), true); },
          {}, 0, "not copied: it is a link" },
        { "a document larger than any",
          [&] (const juce::File& home, const juce::File&) {
              // Moving to 5 MiB and writing one byte gives a size of 5242881, above the limit of
              // 4194304, without writing the data in between.
              juce::FileOutputStream big (documentOf (home));
              big.setPosition (5 * 1024 * 1024);
              big.writeByte ('x');
          },
          {}, 0, "not copied: it is larger than 4 MiB" },
        { "a log that is a link to a secret",
          [&] (const juce::File& home, const juce::File& secret) { secret.createSymbolicLink (logOf (home), true); },
          {}, 0, "document in use: the built-in one" },
        { "a report of the same name", [&] (const juce::File& home, const juce::File&) { reportOf (home).replaceWithText ("kept"); },
          {}, 1, nullptr },
        { "a folder of the same name",
          [&] (const juce::File& home, const juce::File&) {
              reportOf (home).createDirectory();
              reportOf (home).getChildFile ("kept.txt").replaceWithText ("kept");
          },
          { "--force" }, 1, nullptr },
        { "a report of the same name, replaced as asked",
          [&] (const juce::File& home, const juce::File&) { reportOf (home).replaceWithText ("kept"); },
          { "--force" }, 0, "document in use: the built-in one" },
        { "a link of the same name, replaced as asked",
          [&] (const juce::File& home, const juce::File& secret) { secret.createSymbolicLink (reportOf (home), true); },
          { "--force" }, 0, "document in use: the built-in one" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The secret lies in a second folder outside the home, so it can get into the report only
        // through a link that is followed.
        TestSupport::TemporaryFolder home, elsewhere;
        const auto secret = elsewhere / "id_ed25519";
        ASSERT_TRUE (secret.replaceWithText ("SECRET-KEY"));
        ASSERT_TRUE (home.get().getChildFile ("Desktop").createDirectory());
        ASSERT_TRUE (logOf (home.get()).getParentDirectory().createDirectory());
        c.plant (home.get(), secret);

        // --no-inquiry leaves out the inquiry of instruments, so that the rows test the handling
        // of files and do not depend on the MIDI ports of the machine they run on.
        juce::StringArray args { "report", "--no-inquiry", "--output", reportOf (home.get()).getFullPathName() };
        args.addArray (c.extraArguments);
        std::vector<std::string> arguments;

        for (const auto& arg : args)
            arguments.push_back (arg.toStdString());

        // The time is taken because a reader stuck on the FIFO or on /dev/zero would show as a
        // long run. 20 seconds leave ample room for a slow machine.
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto run = TestSupport::runProgram (TFU_TOOLBOX_EXECUTABLE, arguments,
                                                  { "HOME=" + home.get().getFullPathName().toStdString(),
                                                    "XDG_STATE_HOME=" + (home / "state").getFullPathName().toStdString() });
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 20000.0);
        EXPECT_EQ (run.status, c.status) << run.err;
        // Also covers writing: if the report were written through the link of the same name, the
        // secret's own content would be overwritten.
        EXPECT_EQ (secret.loadFileAsString(), "SECRET-KEY");

        if (c.documentNote == nullptr)
        {
            // After a refusal the old content must still be there: the file inside if the place is
            // a folder, otherwise the text of the file itself. No bundle was written, so the rest
            // of the loop is skipped.
            EXPECT_TRUE (reportOf (home.get()).isDirectory() ? reportOf (home.get()).getChildFile ("kept.txt").existsAsFile()
                                                             : reportOf (home.get()).loadFileAsString() == "kept");
            continue;
        }

        // In the row with a link at the output's place, the link must have been replaced by a
        // file, not followed.
        ASSERT_FALSE (reportOf (home.get()).isSymbolicLink());
        juce::ZipFile zip (reportOf (home.get()));
        ASSERT_GT (zip.getNumEntries(), 0);

        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (i));
            const auto content = stream->readEntireStreamAsString();
            // This is what tests the row with the linked log: its note tells merely that the
            // report was made, while the secret would turn up in some entry if the link were
            // followed.
            EXPECT_FALSE (content.contains ("SECRET-KEY")) << zip.getEntry (i)->filename;

            if (zip.getEntry (i)->filename == "document/check.txt")
            {
                EXPECT_TRUE (content.contains (c.documentNote)) << content;
            }
        }
    }
}

// --json: one JSON document on standard output with the facts of the text, for scripts.
TEST (ToolCommandLine, JsonOutputParsesAndCarriesTheFacts)
{
    // Gives the cases a faulty document and an unsigned package. bad.xml is used as a package as
    // well, to get one that cannot be read.
    const ToolFixtures fixtures;

    struct Case
    {
        juce::StringArray args;
        int status;
        const char* property;
        juce::var expected; ///< void: only present
    };

    // A status of -1 means that it is not compared: what ports finds depends on the machine that
    // runs the test. check carries the property faulty for a good document too, so a script can
    // ask for it without testing for its presence. With one good unsigned package and one
    // unreadable file, verify answers 1 and not 3: the failure outweighs the missing signature.
    const Case cases[] = {
        {{"devices", "--json"}, 0, "devices", {}},
        {{"check", "--json"}, 0, "faulty", {}},
        {{"check", fixtures.path ("not-xml.xml"), "--json"},
         1,
         "faulty",
         "<FirmwareUpdaters> must be the root element."},
        {{"devices", fixtures.path ("not-xml.xml"), "--json"},
         1,
         "error",
         "<FirmwareUpdaters> must be the root element."},
        {{"inquire", "--simulate", "aurelon", "--simulate-speed", "20", "--json"}, 0, "result", "device detected"},
        {{"inquire", "--simulate", "quarn7:bootloader", "--simulate-speed", "20", "--json"},
         0,
         "result",
         "bootloader detected"},
        {{"ports", "--json"}, -1, "inputs", {}},
        {{"verify", "--json", fixtures.path ("one.tfw"), fixtures.path ("bad.xml")}, 1, "packages", {}},
        {{"verify", "--json", fixtures.path ("one.tfw")}, 3, "packages", {}},
        {{"list", "--json", fixtures.path ("one.tfw")}, 0, "versions", {}},
        {{"list", "--json", fixtures.path ("bad.xml")}, 1, "error", "no package found"},
    };

    for (const auto& c : cases)
    {
        const auto run = runTfu (c.args);
        const auto document = juce::JSON::parse (run.out);
        const auto label = c.args.joinIntoString (" ");

        // Holds for the failing rows too: an error is told as JSON on standard output, so a script
        // has one place to parse. These two are fatal because the checks after them read from the
        // object.
        ASSERT_TRUE (document.isObject()) << label << ": " << run.out;
        ASSERT_TRUE (document.hasProperty (c.property)) << label << ": " << run.out;

        if (c.status >= 0)
        {
            EXPECT_EQ (run.status, c.status) << label;
        }

        if (! c.expected.isVoid())
        {
            EXPECT_EQ (document[c.property].toString(), c.expected.toString()) << label;
        }
    }

    // The order of the packages is that of the arguments: index 0 is the good one and index 1 the
    // file that is no package.
    const auto packages =
        juce::JSON::parse (runTfu ({"verify", "--json", fixtures.path ("one.tfw"), fixtures.path ("bad.xml")}).out)["packages"];
    ASSERT_TRUE (packages.isArray());
    ASSERT_EQ (packages.size(), 2);
    EXPECT_EQ (packages[0]["version"].toString(), "1.2.0");
    EXPECT_EQ ((int) packages[0]["images"], 1);
    // A void value means the property is absent. A readable package has no rejected, and an
    // unreadable one has neither version nor signature, so the presence of a property tells the
    // cases apart.
    EXPECT_TRUE (packages[0]["rejected"].isVoid());
    EXPECT_EQ (packages[0]["signature"]["status"].toString(), "unsigned");
    EXPECT_EQ (packages[0]["signature"]["text"].toString(), "not signed by Trelvo");
    EXPECT_TRUE (packages[0]["signature"]["key"].isVoid());
    EXPECT_TRUE (packages[1]["signature"].isVoid());
    EXPECT_TRUE (packages[1]["version"].isVoid());
    EXPECT_TRUE (packages[1]["rejected"].toString().isNotEmpty());

    const auto versions = juce::JSON::parse (runTfu ({"list", "--json", fixtures.path ("one.tfw")}).out)["versions"];
    // Fatal, since the lines below take the first element.
    ASSERT_EQ (versions.size(), 1);
    EXPECT_EQ (versions[0]["version"].toString(), "1.2.0");
    EXPECT_EQ (versions[0]["package"].toString(), fixtures.path ("one.tfw"));
    EXPECT_EQ (versions[0]["signature"]["status"].toString(), "unsigned");

    // The names come in the same alphabetical order as in the text form, one string per device.
    const auto devices = juce::JSON::parse (runTfu ({"devices", "--json"}).out)["devices"];
    ASSERT_TRUE (devices.isArray());
    EXPECT_EQ (devices.size(), 2);
    EXPECT_EQ (devices[0].toString(), "Aurelon");
    EXPECT_EQ (devices[1].toString(), "Quarn 7");
}
namespace
{
/** The first control character in text for people (a line feed or a tab is none), as a
    terminal would act on it; -1 when there is none. */
int firstControl (const std::string& text)
{
    // Walks through the bytes, not the characters, and returns the index of the byte where the
    // control starts: for a, escape, b that is 1. A carriage return counts as a control here.
    for (size_t i = 0; i < text.size(); ++i)
    {
        // char may be signed, and then 0xC2 would be negative and equal to no value above 0x7F.
        const auto byte = (unsigned char) text[i];
        // In UTF-8 the controls U+0080 to U+009F take two bytes: C2, then 80 to 9F. U+009B is C2
        // 9B and is caught, while C2 A0, the no-break space, is not. The length is checked first,
        // so a C2 at the end does not read past the text.
        const bool c1 = byte == 0xc2 && i + 1 < text.size() && (unsigned char) text[i + 1] >= 0x80
                        && (unsigned char) text[i + 1] <= 0x9f;

        // Either a control below the space, apart from line feed and tab, or DEL, or the two-byte
        // form found above.
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f || c1)
            return (int) i;
    }

    return -1;
}

// A state name that sets the terminal's title, a text that writes its clipboard (OSC 52).
const char* const escapingDocument = R"xml(<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="A&#27;]0;owned&#7;" timeout="45" timeoutState="A&#27;]0;owned&#7;">
    <State name="A&#27;]0;owned&#7;" pollingMode="none">
      <TextField name="InstructionsField" text="Press &#27;]52;c;aGk=&#7; now&#x9b;2J"/>
      <Button name="InstallCancel" text="Go&#27;[2K" state="enabled" gotoState="B&#13;"/>
      <Print text="printed&#127;"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml";
} // namespace

// Texts, names and entry names from outside reach no terminal as controls: each is shown as \xHH.
// JSON escapes by itself and stays as it is.
TEST (ToolCommandLine, ControlsFromOutsideAreShownEscaped)
{
    TestSupport::TemporaryFolder folder;
    const auto document = folder / "escaping.xml";
    ASSERT_TRUE (document.replaceWithText (escapingDocument));
    const juce::uint8 image[] = {0xF0, 0x04, 0x0C, 0x00, 0xF7};

    // An entry name that, printed raw, would wipe the line and show the rejection as a success.
    const auto fakedLine = juce::String ("a\r\x1b[2Kpackage.tfw: version 1.2.0 (3 images)\x1b[8m.syx");
    // writeArchive takes the entries as they are given, the digest list among them. That list is
    // empty here, so the image has no digest line, and the rejection has to quote the entry's
    // name, which is the path the controls would take to the terminal.
    ASSERT_EQ (PackageWriter::writeArchive (folder / "package.tfw", {{fakedLine, {image, sizeof (image)}},
                                                                      {"quarn7-fw-1.2.0.sha", {}}}),
               "");
    // Here the package itself is good and the controls sit in its file name, so they would reach
    // the terminal through a line that reports success.
    const auto oddName = folder / "p\x1b]0;title\x07.tfw";
    ASSERT_EQ (DemoPackages::write (oddName, SimulatedInstrument::Model::quarn7, "1.2.0"), "");

    struct Case
    {
        juce::StringArray args;
        const char* shown; ///< in what standard output and error say together
    };

    // The graph shows two backslashes where the others show one: the control first becomes a
    // visible code, and the backslash of that code is then escaped again for the graph's own
    // syntax. For the package, the claim of a good version stays readable but is plainly part of
    // the rejected name.
    const Case cases[] = {
        {{"check", document.getFullPathName()}, "initial state 'A\\x1B]0;owned\\x07'"},
        {{"graph", document.getFullPathName()}, "A\\\\x1B]0;owned\\\\x07"},
        {{"verify", (folder / "package.tfw").getFullPathName()},
         "rejected: no digest line for a\\x0D\\x1B[2Kpackage.tfw: version 1.2.0 (3 images)\\x1B[8m.syx"},
        {{"verify", oddName.getFullPathName()}, "p\\x1B]0;title\\x07.tfw: version 1.2.0 (3 images)"},
        {{"list", folder.get().getFullPathName()}, "p\\x1B]0;title\\x07.tfw"},
    };

    for (const auto& c : cases)
    {
        const auto run = runTfu (c.args);
        // Both streams are joined, so the test covers a message wherever the command prints it.
        const auto shown = (run.out + run.err).toStdString();
        SCOPED_TRACE (c.args.joinIntoString (" "));
        EXPECT_EQ (firstControl (shown), -1) << shown;
        EXPECT_TRUE ((run.out + run.err).contains (c.shown)) << shown;
    }

    // JSON has an escape of its own for controls. It must appear in the raw output, and parsing
    // must give back the original name with its controls; escaping the text beforehand would break
    // that for scripts.
    const auto json = runTfu ({"verify", "--json", (folder / "package.tfw").getFullPathName()});
    EXPECT_TRUE (json.out.contains ("\\u001b[2K")) << json.out;
    EXPECT_TRUE (juce::JSON::parse (json.out)["packages"][0]["rejected"].toString().contains (fakedLine));
}

// Names, arguments and environment variables that are not UTF-8 text: each is refused or
// shown with U+FFFD, never made into a string as it stands (that wrote past a heap buffer).
TEST (ToolCommandLine, BytesThatAreNotUtf8TextNeverBecomeStrings)
{
    TestSupport::TemporaryFolder folder;
    // Held as bytes, since the names joined to it below cannot be put into a juce::String as they
    // are.
    const auto path = folder.get().getFullPathName().toStdString();
    // Removed before the folder is, which the framework would list with its own iterator.
    struct RemovedAtEnd
    {
        // Full paths. This object is declared after the folder and is therefore destroyed before
        // it, which puts the removal in the right order even when an assertion leaves the test
        // early.
        std::vector<std::string> names;
        ~RemovedAtEnd()
        {
            for (const auto& name : names)
                std::remove (name.c_str());
        }
    };

    // The first name has no .tfw ending and the second one has. Only the second could be taken for
    // a package, and only it is mentioned in the expected message of list.
    const RemovedAtEnd badNames { { path + "/" + std::string (250, '\xf0'), path + "/" + std::string (200, '\xf0') + ".tfw" } };

    for (const auto& name : badNames.names)
        std::ofstream {name};
    ASSERT_EQ (TestSupport::writeUnsignedPackage (folder / "good.tfw", SimulatedInstrument::Model::quarn7, "1.2.0"), "");
    // The second name as it should be shown: each of its 200 bad bytes becomes one U+FFFD, with
    // the ending left as it is.
    std::string replaced;

    for (int i = 0; i < 200; ++i)
        replaced += "\xef\xbf\xbd";

    std::string shownBytes; // the first 64 bytes of the argument shown, 50 of them 0xF0

    for (int i = 0; i < 50; ++i)
        shownBytes += "\\xf0";

    struct Case
    {
        const char* what;
        std::vector<std::string> arguments, environment;
        int status;
        std::string out, err;
    };

    // The arguments are counted from 1 after the program's name: pack, the package, --digest-list
    // and then the bad one, which is number 4. The 14 characters before its bad bytes and 50 of
    // those make up the 64 bytes shown; the dots stand for the other 10. A bad argument stops the
    // run with 2, while a bad environment variable is ignored with a warning and the command goes
    // on.
    const std::vector<Case> cases {
        { "a folder with such names", { "list", path }, {}, 0, "1.2.0\t" + path + "/good.tfw\tnot signed by Trelvo\n",
          "tfu list: " + path + "/" + replaced + ".tfw skipped: its name is not UTF-8 text\n" },
        { "an argument", { "pack", path + "/x.tfw", "--digest-list", "quarn7-fw-1.2." + std::string (60, '\xf0') + ".sha", "a.syx" },
          {}, 2, "",
          "tfu: argument 4 (quarn7-fw-1.2." + shownBytes + "...) is not UTF-8 text (see tfu --help)\n" },
        { "the environment", { "list", path + "/good.tfw" },
          { "HOME=/tmp/" + std::string (250, '\xf0'), "LANG=" + std::string (250, '\xf0'), std::string (3, '\xf0') + "=x" }, 0,
          "1.2.0\t" + path + "/good.tfw\tnot signed by Trelvo\n",
          "tfu: warning: the environment variable HOME is not UTF-8 text and is ignored\n"
          "tfu: warning: the environment variable LANG is not UTF-8 text and is ignored\n"
          "tfu: warning: the environment variable \\xf0\\xf0\\xf0 is not UTF-8 text and is ignored\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Started through runProgram, which takes std::string, because runTfu would put the
        // arguments into a juce::String.
        const auto run = TestSupport::runProgram (TFU_TOOLBOX_EXECUTABLE, c.arguments, c.environment);
        EXPECT_EQ (run.status, c.status) << run.err;
        EXPECT_EQ (run.out, c.out);
        EXPECT_EQ (run.err, c.err);
    }
}

// Every command that sends to the system's ports takes the updater's locks, and says who holds
// them when it cannot: an inquiry never cuts into a transfer that an updater is making.
TEST (ToolCommandLine, CommandsThatSendTakeTheUpdatersLocks)
{
    TestSupport::TemporaryFolder folder;
    const auto file = (folder / "image.syx").getFullPathName();
    // A tiny message to send. The rows are about whether sending is allowed to begin, so its
    // content does not matter.
    ASSERT_TRUE ((folder / "image.syx").replaceWithText ("\xf0\x01\xf7"));
    // The test itself takes the updater's part and holds the lock, so the tool has to name this
    // process as the holder.
    const auto ownProcess = "(process " + juce::String ((int) ::getpid()) + ", ";

    struct Case
    {
        const char* what;
        juce::StringArray held; ///< the updater's input and output ("" for Auto)
        juce::StringArray args;
        const char* refusal;    ///< null: the locks are no obstacle
    };

    // An updater on Auto may use whichever port it finds, so it clashes with an inquiry on Auto;
    // an inquiry on Auto clashes in the same way with an updater bound to a port. Two runs with
    // named ports clash only where the names meet: a file sent to B passes while the updater holds
    // A. A simulated instrument uses no port of the system and needs no lock.
    const Case cases[] = {
        { "an inquiry beside an updater on Auto", { "", "" }, { "inquire" },
          "tfu inquire: another updater is running in this session " },
        { "an inquiry on the updater's input", { "Quarn 7 A", "Quarn 7 A" }, { "inquire", "--input", "Quarn 7 A", "--output", "Quarn 7 B" },
          "tfu inquire: another updater is using the MIDI input 'Quarn 7 A' " },
        { "an inquiry on Auto beside a bound updater", { "Quarn 7 A", "Quarn 7 A" }, { "inquire" },
          "tfu inquire: another updater is running in this session " },
        { "a file to the updater's output", { "Quarn 7 A", "Quarn 7 A" }, { "send", file, "--output", "Quarn 7 A" },
          "tfu send: another updater is using the MIDI output 'Quarn 7 A' " },
        { "a file to another output", { "Quarn 7 A", "Quarn 7 A" }, { "send", file, "--output", "Quarn 7 B" }, nullptr },
        { "a simulated instrument's inquiry", { "", "" }, { "inquire", "--simulate", "quarn7", "--simulate-speed", "20" }, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::String holder;
        // The lock lives for one round of the loop and is given back before the next row takes its
        // own. Should it be held elsewhere, holder says by whom.
        const auto lock = SessionLock::acquire (c.held[0], c.held[1], holder);
        ASSERT_NE (lock, nullptr) << holder;
        const auto run = runTfu (c.args);

        if (c.refusal == nullptr)
        {
            // Success is not demanded, because the named output need not exist on the machine that
            // runs the test. What counts is that the run did not fail on account of the locks.
            EXPECT_NE (run.status, tfu::portsHeldStatus) << run.err;
            EXPECT_FALSE (run.err.contains ("another updater")) << run.err;
        }
        else
        {
            EXPECT_EQ (run.status, tfu::portsHeldStatus) << run.err;
            EXPECT_TRUE (run.err.startsWith (juce::String (c.refusal) + ownProcess)) << run.err;
        }
    }

    // The help desk's report tells of the inquiry it could not make.
    juce::String holder;
    // Both names are empty, which is Auto. The lock has to stay in scope until the report has run.
    const auto lock = SessionLock::acquire ({}, {}, holder);
    const auto bundle = folder / "report.zip";
    // The refused inquiry does not make the report fail: it ends with 0, and the refusal and its
    // exit status are kept in midi.txt.
    ASSERT_EQ (runTfu ({"report", "--output", bundle.getFullPathName()}).status, 0);
    juce::ZipFile zip (bundle);
    const auto* midi = zip.getEntry ("midi.txt");
    ASSERT_NE (midi, nullptr);
    std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (*midi));
    const auto text = stream->readEntireStreamAsString();
    EXPECT_TRUE (text.contains ("tfu inquire: another updater is running in this session (process ")) << text;
    EXPECT_TRUE (text.contains ("[exit status 4]")) << text;
}

// tfu list --device offers what the updater would offer that machine: a package of the other
// model is left out, named on standard error with the image it lacks.
TEST (ToolCommandLine, ListForADeviceLeavesOutPackagesOfAnotherModel)
{
    TestSupport::TemporaryFolder folder;
    // The packages differ in model and in version, so the expected lines tell them apart by both.
    // They are unsigned, which list mentions but does not count as a failure.
    ASSERT_EQ (TestSupport::writeUnsignedPackage (folder / "q.tfw", SimulatedInstrument::Model::quarn7, "1.3.0"), "");
    ASSERT_EQ (TestSupport::writeUnsignedPackage (folder / "a.tfw", SimulatedInstrument::Model::aurelon, "1.2.0"), "");
    const auto path = [&folder] (const char* name) { return (folder / name).getFullPathName(); };
    const juce::String notSigned ("\tnot signed by Trelvo\n");
    // The message names the image that is missing and the state that would send it, so whoever
    // packed the file can see what the updater would have looked for.
    const auto aurelonLacks = "tfu list: " + path ("q.tfw") + " skipped: it is no package for the Aurelon at version "
                              "1.3.0: it has no image aurln-fw-1.3.0.syx (sent by state 'Firmware download')\n";

    struct Case
    {
        juce::StringArray args;
        int status;
        juce::String out, err;
    };

    // Without --device both packages are listed, the lower version first. With it, a skipped
    // package leaves the status at 0 as long as another remains; if none does, the status is 1 and
    // the reason for skipping comes before the message that nothing was found. A device without a
    // machine is a wrong argument, status 2.
    const Case cases[] = {
        {{"list", folder.get().getFullPathName()}, 0, "1.2.0\t" + path ("a.tfw") + notSigned + "1.3.0\t" + path ("q.tfw") + notSigned, ""},
        {{"list", "--device", "Aurelon", folder.get().getFullPathName()}, 0, "1.2.0\t" + path ("a.tfw") + notSigned, aurelonLacks},
        {{"list", "--device", "Aurelon", path ("q.tfw")}, 1, "", aurelonLacks + "tfu list: no package found\n"},
        {{"list", "--device", "Quarn 7", folder.get().getFullPathName()}, 0, "1.3.0\t" + path ("q.tfw") + notSigned,
         "tfu list: " + path ("a.tfw") + " skipped: it is no package for the Quarn 7 at version 1.2.0: it has no image "
         "quarn7-fw2-1.2.0.syx (sent by state 'DSP download'), no image quarn7-fw4-1.2.0.syx (sent by state 'Panel "
         "download'), no image quarn7-fw3-1.2.0.syx (sent by state 'Panel erase')\n"},
        {{"list", "--device", "Nope", folder.get().getFullPathName()}, 2, "", "tfu list: no machine for device 'Nope' (see tfu list --help)\n"},
    };

    for (const auto& c : cases)
    {
        const auto run = runTfu (c.args);
        SCOPED_TRACE (c.args.joinIntoString (" "));
        EXPECT_EQ (run.status, c.status);
        EXPECT_EQ (run.out, c.out);
        EXPECT_EQ (run.err, c.err);
    }

    // As JSON, a package left out is not lost on standard error but stands in skipped with its
    // path and reason, beside the versions that are offered.
    const auto json = juce::JSON::parse (runTfu ({"list", "--json", "--device", "Aurelon", folder.get().getFullPathName()}).out);
    ASSERT_EQ (json["versions"].size(), 1);
    ASSERT_EQ (json["skipped"].size(), 1);
    EXPECT_EQ (json["skipped"][0]["package"].toString(), path ("q.tfw"));
    EXPECT_TRUE (json["skipped"][0]["reason"].toString().startsWith ("it is no package for the Aurelon")) << json["skipped"][0]["reason"].toString();
}

namespace
{
// A campaign's trial is replayed by its seed and index alone: the same faults at the same moments.
TEST (FaultCampaign, ASeedAndAnIndexDrawTheSamePlanEveryTime)
{
    FaultCampaign::CampaignOptions options;
    options.seed = 2026;

    // Draws each plan twice and compares the descriptions, so the drawing must not depend on the
    // time or on how many plans came before. The index also settles the model: even ones take the
    // first, odd ones the other.
    for (int index = 0; index < 20; ++index)
    {
        const auto plan = FaultCampaign::TrialPlan::draw (options, index);
        EXPECT_EQ (plan.describe(), FaultCampaign::TrialPlan::draw (options, index).describe());
        EXPECT_FALSE (plan.faults.empty());
        EXPECT_EQ (plan.model, index % 2 == 0 ? SimulatedInstrument::Model::quarn7 : SimulatedInstrument::Model::aurelon);
    }

    // The same index with another seed must give another plan; otherwise the seed would have no
    // effect and campaigns would repeat each other.
    auto other = options;
    other.seed = 2027;
    EXPECT_NE (FaultCampaign::TrialPlan::draw (options, 3).describe(), FaultCampaign::TrialPlan::draw (other, 3).describe());
}

// The command a campaign prints for a trial that harmed replays it: the faults of one plan each
// time, struck in the plan's order and none before its moment, with every report printed.
TEST (FaultCampaign, AReplayedTrialStrikesTheFaultsOfItsPlan)
{
    // Keeps the plan printed by the first run, with which the second run's is compared.
    juce::String firstPlan;

    // Twice: how far a trial gets before its success may differ, not the faults it is dealt.
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE (run);
        // With an odd index the model drawn is the one named here. --verbose is needed for the
        // reports and the faults that are read from the output below.
        const auto replay =
            runTfu ({ "soak", "--trial", "1", "--seed", "2026", "--model", "aurelon", "--speed", "25", "--verbose" });
        EXPECT_EQ (replay.status, 0) << replay.err;
        const auto lines = juce::StringArray::fromLines (replay.out);
        juce::String plan;

        // The plan is printed as one line that starts with the trial's number and model. Without
        // it the rest has nothing to compare with, hence the fatal check after the loop.
        for (const auto& line : lines)
            if (line.startsWith ("trial 1: aurelon, "))
                plan = line;

        ASSERT_TRUE (plan.isNotEmpty()) << replay.out;

        if (run == 0)
            firstPlan = plan;

        EXPECT_EQ (plan, firstPlan);
        EXPECT_TRUE (replay.out.contains (" state none -> Idle, no device\n")) << "every report";

        juce::StringArray planned;
        // The faults stand after the word faults, separated by semicolons; trimming removes the
        // space after each, so that they equal the text of the FAULT lines.
        planned.addTokens (plan.fromFirstOccurrenceOf (" faults: ", false, false), ";", {});
        planned.trim();
        // next is the first place in the plan where the coming fault may stand. With the plan a,
        // b, c and the strikes a, c it goes from 0 to 1 to 3: leaving out b is allowed. A strike
        // of b after c is searched for from 3 on, gives -1 and fails.
        int next = 0, struck = 0;

        for (const auto& line : lines)
        {
            if (! line.contains (" FAULT "))
                continue;

            const auto fault = line.fromFirstOccurrenceOf (" FAULT ", false, false);
            const auto at = planned.indexOf (fault, false, next);
            EXPECT_GE (at, next) << line << ": not the plan's next fault";
            // After a fault that was not found, at + 1 is 0. Taking the larger value keeps the
            // search from starting over and letting later faults pass that are out of order.
            next = juce::jmax (next, at + 1);
            ++struck;

            // A fault planned for a moment ("... at 16.098 s ...") strikes no sooner.
            const auto moment = fault.fromFirstOccurrenceOf (" at ", false, false);

            // Some faults are tied to an event and not to a time, so what follows at is compared
            // only if it begins with a digit. For an empty text the first character is 0, which is
            // no digit.
            if (juce::CharacterFunctions::isDigit (moment[0]))
            {
                // Both texts start with a time in seconds, and getDoubleValue reads the number and
                // ignores what follows it.
                EXPECT_GE (line.getDoubleValue(), moment.getDoubleValue()) << line;
            }
        }

        // Without this the loop would also pass on an output that holds no FAULT line at all.
        EXPECT_GT (struck, 0) << replay.out;
    }
}

TEST (FaultCampaign, ATrialsLineReadsBackWithItsHarms)
{
    FaultCampaign::TrialPlan plan;
    plan.index = 7;
    FaultCampaign::TrialResult result;
    result.struck[FaultCampaign::FaultKind::unplug] = 2;
    result.struck[FaultCampaign::FaultKind::otherPort] = 1;
    result.wrongDevice = true;
    result.unfinished = true;
    result.simulatedMs = 1234.0;
    // The result travels as a single line, so the line feed must not survive in it; it is read
    // back below as a space.
    result.detail = "what\nhappened";

    FaultCampaign::TrialResult read;
    // The line is found among other output, as a trial's process may print more than its result.
    // The strikes, the harms and the time must come back unchanged.
    ASSERT_TRUE (FaultCampaign::TrialResult::parse ("noise\n" + result.toLine (plan) + "\n", read));
    EXPECT_EQ (read.struck, result.struck);
    EXPECT_TRUE (read.wrongDevice && read.unfinished);
    // Harms that were not set must read as false, which would show a mix-up between the flags in
    // the line.
    EXPECT_FALSE (read.falseSuccess || read.hang || read.crash);
    EXPECT_EQ (read.simulatedMs, 1234.0);
    EXPECT_EQ (read.detail, "what happened");

    // Output without a result line is refused, so a trial that broke off is not mistaken for one
    // without harm.
    EXPECT_FALSE (FaultCampaign::TrialResult::parse ("Segmentation fault", read));
}

// A bystander is a device the update is not meant for. Asking it something does no harm, while a
// command or a piece of an image does. The last two rows begin with the same five bytes and differ
// in length, so the start of a message is not enough to judge it. Bytes without a frame count as
// harmful, since a long image may arrive in blocks.
TEST (FaultCampaign, ABystanderIsHarmedByFirmwareAndCommandsNotByInquiries)
{
    const struct
    {
        std::vector<juce::uint8> bytes;
        bool harmful;
    } cases[] = {
        { { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 }, false },      // Identity Request
        { { 0xF0, 0x04, 0x0C, 0x16, 0x01, 0xF7 }, false },      // alternative inquiry
        { { 0xF0, 0x04, 0x0B, 0x11, 0xF7 }, true },             // erase
        { { 0xF0, 0x04, 0x0C, 0x40, 0x02, 0x01, 0x31, 0xF7 }, true }, // an image's header
        { { 0x12, 0x34, 0x56 }, true },                         // a block from inside an image
        { { 0xF0, 0x04, 0x0C, 0x31, 0x00, 0xF7 }, true },       // the panel update state command
        { { 0xF0, 0x04, 0x0C, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7 },
          false }, // the panel state inquiry
    };

    for (const auto& c : cases)
        EXPECT_EQ (FaultCampaign::isHarmfulForABystander (c.bytes.data(), (int) c.bytes.size()), c.harmful);
}
} // namespace

//==============================================================================
// The makers' signing commands, run as a maker would, and proved against the real minisign.
namespace
{
/** A password for the keys of these tests, given as CI gives it; setsid takes the terminal away,
    so that a run that would ask for one fails instead of waiting for a person. */
const juce::String withPassword = "TFU_KEY_PASSWORD=correct-horse setsid -w";
// Removes the variable as well, so a password set in the environment of the person or service
// running the tests cannot answer in place of the missing terminal. The option -w makes setsid
// wait and pass on the exit status.
const juce::String withoutTerminal = "env -u TFU_KEY_PASSWORD setsid -w";

/** A folder with an unsigned Quarn 7 package and an Aurelon image, and what a maker runs there. */
class SigningFixture
{
public:
    SigningFixture()
    {
        const juce::uint8 image[] = {0xF0, 0x00, 0x20, 0x32, 0x0C, 0x01, 0xF7};
        // The three images are those that the machine sends, so sign can find the device by their
        // names without being told.
        const std::vector<PackageWriter::Entry> images{{"quarn7-fw2-1.2.0.syx", {image, sizeof (image)}},
                                                       {"quarn7-fw3-1.2.0.syx", {image, sizeof (image)}},
                                                       {"quarn7-fw4-1.2.0.syx", {image, sizeof (image)}}};
        EXPECT_EQ (PackageWriter::write (folder / "quarn7.tfw", "quarn7-fw-1.2.0.sha", images), "");
        // Left outside a package, as pack gets it as a file and makes the package itself.
        EXPECT_TRUE ((folder / "aurln-fw-1.3.0.syx").replaceWithData (image, sizeof (image)));
    }

    juce::String path (const juce::String& name) const { return (folder / name).getFullPathName(); }

    /** The entries of a package whose names end so. */
    juce::StringArray entriesEndingIn (const juce::String& package, const juce::String& end) const
    {
        // The archive is opened afresh on each call, so a package that has been signed again is
        // seen as it is now.
        juce::ZipFile zip (folder / package);
        juce::StringArray names;

        for (int i = 0; i < zip.getNumEntries(); ++i)
            if (zip.getEntry (i)->filename.endsWith (end))
                names.add (zip.getEntry (i)->filename);

        return names;
    }

    /** Writes an entry of a package out as a file of the folder, for minisign to read. */
    void extract (const juce::String& package, const juce::String& entry) const
    {
        juce::ZipFile zip (folder / package);
        // A name that is not in the archive gives no stream. The assertion then leaves this
        // function only and not the test that called it; the failure is recorded all the same.
        std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (zip.getIndexOfFileName (entry)));
        ASSERT_NE (stream, nullptr) << entry;
        // Read and written as raw bytes: the signature covers the exact content, and a conversion
        // to text could change a line end.
        juce::MemoryBlock bytes;
        stream->readIntoMemoryBlock (bytes);
        ASSERT_TRUE ((folder / entry).replaceWithData (bytes.getData(), bytes.getSize()));
    }

    // Runs the separate minisign program in the folder, so the arguments can use bare file names.
    // They are not quoted and must be plain shell words. The input is piped in as the answers to
    // password prompts, and printf adds nothing to it. A pipe's status is that of its last
    // command, here minisign.
    int minisign (const juce::String& arguments, const juce::String& input = {}) const
    {
        const auto command = "cd " + shellQuoted (folder.get().getFullPathName()) + " && printf %s " +
                             shellQuoted (input) + " | minisign " + arguments + " >/dev/null 2>&1";
        const auto status = std::system (command.toRawUTF8());
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    // Public, because the helpers above cover only part of what tests do with it; it is removed
    // together with the fixture.
    TestSupport::TemporaryFolder folder;
};
} // namespace

TEST (ToolSignatures, AKeyOfKeygenSignsAPackageThatMinisignAndTheUpdaterVerify)
{
    // Without minisign the test could not prove anything, so it stops here with a hint instead of
    // failing further down for a reason that is hard to see.
    ASSERT_EQ (std::system ("minisign -v >/dev/null 2>&1"), 0) << "minisign is missing: scripts/setup installs it";
    const SigningFixture f;

    const auto made = runTfu ({"keygen", f.path ("trelvo-test")}, withPassword);
    ASSERT_EQ (made.status, 0) << made.err;
    EXPECT_TRUE (made.out.startsWith ("key trelvo-test (")) << made.out;
    // The type needs the word struct, because stat is also the name of the function called below.
    // The braces set its fields to zero.
    struct stat status
    {
    };
    ASSERT_EQ (::stat (f.path ("trelvo-test.key").toRawUTF8(), &status), 0);
    // The mask keeps the permission bits and drops the file type. 0600 lets the owner read and
    // write and nobody else, as befits a secret key.
    EXPECT_EQ (status.st_mode & 0777, 0600u);
    // The password came in through the environment and must not be repeated on either stream,
    // where a build log would keep it.
    EXPECT_FALSE (made.out.contains ("correct-horse") || made.err.contains ("correct-horse"));
    EXPECT_TRUE (juce::File (f.path ("trelvo-test.key"))
                     .loadFileAsString()
                     .startsWith ("untrusted comment: minisign encrypted secret key\n"));

    // Packs and signs in one step. The signature is made for the digest list, which in turn covers
    // the images, so it becomes an entry with the list's name and .minisig added.
    const auto packed = runTfu ({"pack", f.path ("aurelon.tfw"), "--digest-list", "aurln-fw-1.3.0.sha", "--sign",
                                 f.path ("trelvo-test.key"), f.path ("aurln-fw-1.3.0.syx")},
                                withPassword);
    ASSERT_EQ (packed.status, 0) << packed.err;
    EXPECT_EQ (f.entriesEndingIn ("aurelon.tfw", ".minisig"), juce::StringArray ("aurln-fw-1.3.0.sha.minisig"));

    // minisign verifies the digest list with its signature, the trusted comment binding the device.
    f.extract ("aurelon.tfw", "aurln-fw-1.3.0.sha");
    // minisign looks for the signature beside the file under the same name with .minisig added, so
    // both entries are written out.
    f.extract ("aurelon.tfw", "aurln-fw-1.3.0.sha.minisig");
    EXPECT_EQ (f.minisign ("-V -p trelvo-test.pub -m aurln-fw-1.3.0.sha"), 0);

    // The key is made for this test and is not among the built-in ones, so --trust-key has to name
    // it. The signer is shown by the key file's name.
    const auto verified = runTfu ({"verify", "--trust-key", f.path ("trelvo-test.pub"), f.path ("aurelon.tfw")});
    EXPECT_EQ (verified.status, 0) << verified.out << verified.err;
    EXPECT_TRUE (verified.out.contains (f.path ("aurelon.tfw") + ": signed by trelvo-test (")) << verified.out;

    // A wrong password signs nothing.
    const auto wrong = runTfu ({"sign", f.path ("quarn7.tfw"), "--key", f.path ("trelvo-test.key")},
                               "TFU_KEY_PASSWORD=battery-staple setsid -w");
    EXPECT_EQ (wrong.status, 1);
    EXPECT_TRUE (wrong.err.contains ("wrong password")) << wrong.err;
    // A failed attempt must leave the package as it was, without an empty or half-made signature
    // entry.
    EXPECT_TRUE (f.entriesEndingIn ("quarn7.tfw", ".minisig").isEmpty());
}

TEST (ToolSignatures, PackSignsWithKeysMadeByMinisignWithAndWithoutAPassword)
{
    ASSERT_EQ (std::system ("minisign -v >/dev/null 2>&1"), 0) << "minisign is missing: scripts/setup installs it";
    const SigningFixture f;
    // -W makes a key without a password. The other key asks for one and then for its repetition,
    // hence the two equal lines of input.
    ASSERT_EQ (f.minisign ("-G -W -p plain.pub -s plain.key"), 0);
    ASSERT_EQ (f.minisign ("-G -p locked.pub -s locked.key", "correct-horse\ncorrect-horse\n"), 0);

    for (const auto* name : {"plain", "locked"})
    {
        SCOPED_TRACE (name);
        const auto package = juce::String (name) + ".tfw";
        // The password is set in both rounds, so the plain key also shows that a password given
        // without need does no harm.
        const auto packed = runTfu ({"pack", f.path (package), "--digest-list", "aurln-fw-1.3.0.sha", "--sign",
                                     f.path (juce::String (name) + ".key"), f.path ("aurln-fw-1.3.0.syx")},
                                    withPassword);
        ASSERT_EQ (packed.status, 0) << packed.err;

        // Naming the device makes verify check as well that the signature was made for it, which
        // pack has to have worked out from the images.
        const auto verified = runTfu (
            {"verify", "--trust-key", f.path (juce::String (name) + ".pub"), "--device", "Aurelon", f.path (package)});
        EXPECT_EQ (verified.status, 0) << verified.out << verified.err;
        EXPECT_TRUE (verified.out.contains (": signed by " + juce::String (name) + " (")) << verified.out;
    }
}

TEST (ToolSignatures, SignAddsOrReplacesThePackagesOneSignatureForTheDeviceItsImagesFit)
{
    const SigningFixture f;
    // --no-password keeps the keys usable without a terminal or a variable, so the rows below can
    // run the tool without a prefix.
    ASSERT_EQ (runTfu ({"keygen", f.path ("first"), "--no-password"}).status, 0);
    ASSERT_EQ (runTfu ({"keygen", f.path ("second"), "--no-password"}).status, 0);

    // No device is given. It is found by comparing the package's images with what the machines
    // send, and the message has to name it.
    const auto first = runTfu ({"sign", f.path ("quarn7.tfw"), "--key", f.path ("first.key")});
    ASSERT_EQ (first.status, 0) << first.err;
    EXPECT_TRUE (first.out.endsWith (" for the Quarn 7\n")) << first.out;

    const auto second = runTfu ({"sign", f.path ("quarn7.tfw"), "--key", f.path ("second.key")});
    ASSERT_EQ (second.status, 0) << second.err;
    // Signing again puts the new signature in the place of the old one. Two entries of the same
    // name would leave it open which of them counts. The images must come through the rewriting
    // complete.
    EXPECT_EQ (f.entriesEndingIn ("quarn7.tfw", ".minisig"), juce::StringArray ("quarn7-fw-1.2.0.sha.minisig"));
    EXPECT_EQ (f.entriesEndingIn ("quarn7.tfw", ".syx").size(), 3);

    EXPECT_EQ (runTfu ({"verify", "--trust-key", f.path ("second.pub"), f.path ("quarn7.tfw")}).status, 0);
    // The first key's signature is gone, so trusting that key no longer helps. The status is 3, as
    // for an unsigned package, because the package is intact and only its signer is not known.
    const auto byTheFirst = runTfu ({"verify", "--trust-key", f.path ("first.pub"), f.path ("quarn7.tfw")});
    EXPECT_EQ (byTheFirst.status, 3);
    EXPECT_TRUE (byTheFirst.out.contains ("not signed by Trelvo (signed by an unknown key, ")) << byTheFirst.out;

    // The signature names the device: for another it is refused.
    const auto forAnother =
        runTfu ({"sign", f.path ("quarn7.tfw"), "--key", f.path ("second.key"), "--device", "Aurelon"});
    EXPECT_EQ (forAnother.status, 1);
    EXPECT_TRUE (forAnother.err.contains ("the images fit no machine")) << forAnother.err;

    const auto listed = runTfu ({"list", "--trust-key", f.path ("second.pub"), f.path ("quarn7.tfw")});
    juce::String problem;
    // The key's identifier differs with each run of keygen, so it is read from the file instead of
    // being written into the expectations. The output of sign and that of list must both show it.
    const auto secondKey = MinisignPublicKey::load (juce::File (f.path ("second.pub")), problem);
    ASSERT_TRUE (secondKey.has_value()) << problem;
    EXPECT_TRUE (second.out.contains ("signed with the key " + secondKey->getKeyIdText())) << second.out;
    EXPECT_EQ (listed.out,
               "1.2.0\t" + f.path ("quarn7.tfw") + "\tsigned by second (" + secondKey->getKeyIdText() + ")\n");
}

TEST (ToolSignatures, VerifyTellsSignedUnsignedAndBadApartByItsExitStatus)
{
    const SigningFixture f;
    ASSERT_EQ (runTfu ({"keygen", f.path ("maker"), "--no-password"}).status, 0);
    // A copy is signed, so that quarn7.tfw stays unsigned for the rows that need it so.
    ASSERT_TRUE (juce::File (f.path ("quarn7.tfw")).copyFileTo (juce::File (f.path ("signed.tfw"))));
    ASSERT_EQ (runTfu ({"sign", f.path ("signed.tfw"), "--key", f.path ("maker.key")}).status, 0);

    struct Case
    {
        const char* what;
        juce::StringArray args;
        int status;
        const char* says;
    };

    // An unknown key and a missing signature both give 3. The status becomes 1 when the package is
    // refused: because signatures are required, or because the signature is for another device,
    // even though its key is trusted. With several packages the status tells of the worst, so one
    // signed and one unsigned give 3.
    const Case cases[] = {
        {"signed by a trusted key",
         {"--trust-key", f.path ("maker.pub"), f.path ("signed.tfw")},
         0,
         ": signed by maker ("},
        {"signed by an unknown key", {f.path ("signed.tfw")}, 3, ": not signed by Trelvo (signed by an unknown key"},
        {"not signed", {f.path ("quarn7.tfw")}, 3, ": not signed by Trelvo\n"},
        {"not signed, signatures required",
         {"--require-signature", f.path ("quarn7.tfw")},
         1,
         ": rejected: signature: none, and packages not signed by Trelvo are refused"},
        {"signed for another device",
         {"--trust-key", f.path ("maker.pub"), "--device", "Aurelon", f.path ("signed.tfw")},
         1,
         ": rejected: signature: it is for the Quarn 7, not the Aurelon"},
        {"one signed, one not",
         {"--trust-key", f.path ("maker.pub"), f.path ("signed.tfw"), f.path ("quarn7.tfw")},
         3,
         ": signed by maker ("},
    };

    for (const auto& c : cases)
    {
        // The table leaves out the command they share, which is put in front of a copy here.
        auto args = c.args;
        args.insert (0, "verify");
        const auto run = runTfu (args);
        EXPECT_EQ (run.status, c.status) << c.what << ": " << run.out << run.err;
        EXPECT_TRUE (run.out.contains (c.says)) << c.what << ": " << run.out;
    }

    // The secret key's file is given in place of the public one. That is a wrong argument, status
    // 2, found before the package is judged.
    const auto badKey = runTfu ({"verify", "--trust-key", f.path ("maker.key"), f.path ("signed.tfw")});
    EXPECT_EQ (badKey.status, 2);
    EXPECT_TRUE (badKey.err.contains ("--trust-key: the key is not the base64 of a minisign public key")) << badKey.err;
}

TEST (ToolSignatures, KeygenNeverReplacesAFileNorTakesAPasswordFromNowhere)
{
    const SigningFixture f;
    // Only the public file is in the way. Keygen must still write neither of the two, since a
    // secret key without its public half is of no use.
    ASSERT_TRUE (juce::File (f.path ("taken.pub")).replaceWithText ("mine"));

    const auto taken = runTfu ({"keygen", f.path ("taken"), "--no-password"});
    EXPECT_EQ (taken.status, 1);
    EXPECT_TRUE (taken.err.contains ("taken.pub exists already")) << taken.err;
    EXPECT_EQ (juce::File (f.path ("taken.pub")).loadFileAsString(), "mine");
    EXPECT_FALSE (juce::File (f.path ("taken.key")).exists());

    // With neither a terminal nor the variable there is nowhere to ask. The command has to fail
    // with a reason, not wait and not make a key without a password, which takes --no-password.
    const auto nowhere = runTfu ({"keygen", f.path ("nowhere")}, withoutTerminal);
    EXPECT_EQ (nowhere.status, 1);
    EXPECT_TRUE (
        nowhere.err.contains ("no password: there is no terminal to type it on, and TFU_KEY_PASSWORD is not set"))
        << nowhere.err;
    EXPECT_FALSE (juce::File (f.path ("nowhere.key")).exists());

    // The name with spaces is refused as a wrong argument, status 2, unlike the two failures
    // above, which give 1.
    const auto badName = runTfu ({"keygen", f.path ("not a name"), "--no-password"});
    EXPECT_EQ (badName.status, 2);
}
