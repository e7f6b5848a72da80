/*
 * Runs the text front end inside the test process and checks its exit status, its two output
 * streams and its log. The fixture gives each test a fresh home, runtime folder and log; its run
 * method calls runTextFrontEnd on the test's thread while a second thread types into a pipe. That
 * typist finds its moments by polling the log and the output, so both must be readable while they
 * grow. One log serves all runs of a test, so a check meant for one run has to start at the number
 * of lines logged before it. The CommandLineOptions tests need no run: they check the parser and
 * the choice of clock directly.
 */
#include "CommandLineOptions.h"
#include "DemoPackages.h"
#include "DemoSigningKey.h"
#include "HostilePackages.h"
#include "OwnerSettings.h"
#include "SimulatedFirmwareImage.h"
#include "SimulatedTime.h"
#include "TestSupport.h"
#include "TextFrontEnd.h"
#include "packages/MinisignSecretKey.h"
#include "packages/PackageWriter.h"
#include "platform/SessionLock.h"
#include "support/Clock.h"

#include "engine/UnfinishedUpdates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>
#include <unistd.h>
#include <vector>

// The text front end runs in-process on the test's message thread, with a pipe for what the
// user types; the home folder is a fresh one, so that no Desktop document or package interferes.

namespace
{
// One step of the typist. Its parts happen in a fixed order: wait for the log line, wait for the
// output, sleep afterMs, do the action, type the text. An empty text types nothing, which makes a
// step of an action alone.
struct Typing
{
    int afterMs;
    const char* text;                   ///< null: end of input
    const char* afterLogLine = nullptr; ///< first waits for a log line of this run that starts so
    const char* afterOutput = nullptr;  ///< first waits until the standard output shows this
    std::function<void()> action = {};  ///< then done before the text is typed
};

/** What the front end writes, which another thread may read while it is being written. */
class SharedText : public std::streambuf
{
public:
    // Returns a copy made under the lock, so that the typist can search it while the front end
    // writes on.
    juce::String get() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return juce::String::fromUTF8 (written.data(), (int) written.size());
    }

    /** Waits until the text contains what; false when the time is up. */
    bool waitFor (const juce::String& what, int timeoutMs = 20000) const
    {
        // Polls in real time. The whole output so far is searched, so a text that was shown before
        // the call counts too.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! get().contains (what))
        {
            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return true;
    }

protected:
    // This buffer has no put area, so single characters arrive here one by one. The end-of-file
    // value carries no character, and not_eof turns it into a result that means success.
    int_type overflow (int_type c) override
    {
        if (! traits_type::eq_int_type (c, traits_type::eof()))
        {
            const std::lock_guard<std::mutex> guard (lock);
            written += traits_type::to_char_type (c);
        }

        return traits_type::not_eof (c);
    }

    // A string written in one piece is appended under one lock, so a reader sees either none of it
    // or the whole.
    std::streamsize xsputn (const char* text, std::streamsize count) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        written.append (text, (size_t) count);
        return count;
    }

private:
    mutable std::mutex lock;
    std::string written;
};

/** Whether this process has a file open in the folder whose name starts so (from /proc/self/fd). */
bool hasFileOpenIn (const juce::File& folder, const juce::String& nameStart)
{
    // Each entry is a symbolic link to what the descriptor has open. Pipes and sockets link to
    // names such as "pipe:[123]", which do not lie in the folder and so do not match.
    for (const auto& descriptor : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
    {
        const auto target = descriptor.getLinkedTarget();

        if (target.getParentDirectory() == folder && target.getFileName().startsWith (nameStart))
            return true;
    }

    return false;
}

// What a run left behind. The time is real time, from the call of the front end to its return.
struct Outcome
{
    int status = -1;
    juce::String out, err;
    double milliseconds = 0.0;
};

class TextFrontEndTest : public ::testing::Test
{
protected:
    // The members below are ready before this body runs, so their paths can go into the
    // environment. The environment belongs to the whole process, hence the notes of the earlier
    // values.
    TextFrontEndTest()
    {
        if (const char* value = std::getenv ("HOME"))
            previousHome = value;

        setenv ("HOME", home.get().getFullPathName().toRawUTF8(), 1);
        // Tests plant packages and documents here, so the folder has to exist before the first
        // run.
        desktop().createDirectory();

        if (const char* value = std::getenv ("XDG_RUNTIME_DIR"))
            previousRuntime = value;

        // The session lock of a run of its own, whatever else runs on the machine.
        setenv ("XDG_RUNTIME_DIR", runtime.get().getFullPathName().toRawUTF8(), 1);
    }

    // Runs before the members are destroyed, so the variables have stopped naming the temporary
    // folders by the time these are deleted.
    ~TextFrontEndTest() override
    {
        setenv ("HOME", previousHome.toRawUTF8(), 1);
        setenv ("XDG_RUNTIME_DIR", previousRuntime.toRawUTF8(), 1);
    }

    juce::File desktop() const { return home / "Desktop"; }

    /** Waits (on another thread than the front end's) until the log has a line from index on that
        starts with the text. */
    bool waitForLogLine (int index, const juce::String& start, int timeoutMs = 20000) const
    {
        // The index is the number of lines logged before the run, which keeps the lines of earlier
        // runs in the same test from ending the wait.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            // The log is read anew from its file in each round, since the front end adds to it
            // from another thread.
            const auto lines = logLines();

            for (int i = index; i < lines.size(); ++i)
                if (lines[i].startsWith (start))
                    return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return false;
    }

    /** Runs the front end with these arguments while the typing is fed to it from another thread. */
    Outcome run (const juce::StringArray& arguments, std::vector<Typing> typing = { { 0, nullptr } })
    {
        // The front end reads from the first end, the typist writes to the second. With the
        // default typing the input is closed at once, so no run waits for a user who is not there.
        int pipeEnds[2];
        EXPECT_EQ (pipe (pipeEnds), 0);
        const auto linesBefore = logLines().size();

        SharedText shown;
        // The thread refers to typing and shown in this call's frame, which holds because it is
        // joined before the return. The write end is copied, and from here on the typist alone
        // closes it.
        std::thread typist ([this, &typing, &shown, linesBefore, writeEnd = pipeEnds[1]] {
            // Tells whether the write end still has to be closed after the loop. A second close
            // could hit another file that has been given the same number meanwhile.
            bool open = true;

            for (const auto& step : typing)
            {
                if (step.afterLogLine != nullptr)
                {
                    // A wait that runs out marks the test as failed, but the step goes on: the
                    // text is still typed or the input closed, so that the run can still come to
                    // an end.
                    EXPECT_TRUE (waitForLogLine (linesBefore, step.afterLogLine)) << step.afterLogLine;
                }

                if (step.afterOutput != nullptr)
                {
                    EXPECT_TRUE (shown.waitFor (step.afterOutput)) << step.afterOutput;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (step.afterMs));

                if (step.action)
                    step.action();

                // Closing the write end is what the reader sees as the end of input. Steps after
                // this one are not taken.
                if (step.text == nullptr)
                {
                    close (writeEnd);
                    open = false;
                    break;
                }

                // The read end is closed below only after the typist has been joined, so typing
                // after the front end has returned lands in the pipe's buffer and raises no
                // SIGPIPE.
                [[maybe_unused]] const auto written = write (writeEnd, step.text, std::strlen (step.text));
            }

            if (open)
                close (writeEnd);
        });

        // The standard output needs the shared buffer because the typist reads it during the run;
        // the error text is looked at only afterwards, so a plain string stream will do.
        std::ostream out (&shown);
        std::ostringstream err;
        Outcome outcome;
        const auto started = juce::Time::getMillisecondCounterHiRes();
        outcome.status = runTextFrontEnd (arguments, pipeEnds[0], out, err, false);
        // Taken before the join, so that a typist still waiting for its moment does not lengthen
        // the measured run.
        outcome.milliseconds = juce::Time::getMillisecondCounterHiRes() - started;
        typist.join();
        close (pipeEnds[0]);
        outcome.out = shown.get();
        outcome.err = err.str();
        return outcome;
    }

    // Reads the log file again at each call, with the lines of all runs of this test so far.
    juce::StringArray logLines() const { return log.lines(); }

    TestSupport::TemporaryFolder home;
    TestSupport::TemporaryFolder runtime;
    TestSupport::TemporaryLogFolder log;
    juce::String previousHome, previousRuntime;
};

// Runs that only wait for the simulated world take it this many times faster than real time
// (--simulate-speed). Runs that act at a real moment they pick (typing, a signal) stay in real time.
const char* const simulatedSpeed = "20";

// Two states without polling: the click on Go leads from A to B, and B offers no button. The Print
// stands last in A, so once its text appears the button is already on offer.
const char* const goDocument = R"xml(<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="A" timeout="45" timeoutState="A">
    <State name="A" pollingMode="none">
      <TextField name="InstructionsField" text="Press the button"/>
      <Button name="InstallCancel" text="Go" state="enabled" gotoState="B"/>
      <Print text="printed by A"/>
    </State>
    <State name="B" pollingMode="none">
      <TextField name="InstructionsField" text="Gone"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml";
} // namespace

// Each of these command lines has to end with status 2 and a message that names the word at fault.
TEST_F (TextFrontEndTest, BadUsageExitsWithTwo)
{
    struct Case
    {
        juce::StringArray arguments;
        const char* message;
    };

    // The messages are fragments, searched for in the error text. An option in the place of a
    // value counts as no value, as with "--until --simulate". The speeds 0.5 and 1001 lie just
    // outside either end of the range, and /etc/hostname stands for a file that can be read but
    // holds no key.
    const std::vector<Case> cases{
        {{"--text", "--bogus"}, "unknown option '--bogus'"},
        {{"--text", "--device"}, "--device needs a value"},
        {{"--text", "--until", "--simulate"}, "--until needs a value"},
        {{"--text", "--definitions", "nowhere.xml"}, "no definition document 'nowhere.xml'"},
        {{"--text", "--simulate", "zebra"}, "unknown model 'zebra'"},
        {{"--text", "--simulate", "aurelon:panel"}, "unknown mode 'panel' for aurelon"},
        {{"--text", "--simulate", "quarn7:app:1.2"}, "'1.2' is not a version"},
        {{"--text", "--simulate-speed", "20"}, "--simulate-speed needs --simulate"},
        {{"--text", "--simulate", "--simulate-speed", "0.5"}, "'0.5' is not a speed from 1 (real time) to 1000"},
        {{"--text", "--simulate", "--simulate-speed", "fast"}, "'fast' is not a speed"},
        {{"--text", "--simulate", "--simulate-speed", "1001"}, "'1001' is not a speed"},
        // Read as a number, its exponent overflowed an int (UndefinedBehaviorSanitizer).
        {{"--text", "--simulate", "--simulate-speed", "0E22222222222222222222"}, "'0E22222222222222222222' is not a speed"},
        {{"--text", "--simulate", "--simulate-speed"}, "--simulate-speed needs a number"},
        {{"--text", "--trust-key"}, "--trust-key needs a public key file"},
        {{"--text", "--trust-key", "nowhere.pub"}, "--trust-key: cannot be opened"},
        {{"--text", "--trust-key", "/etc/hostname"}, "--trust-key: not a minisign public key"},
        {{"--text", "--simulate", "--input", "Nowhere"}, "no MIDI input 'Nowhere' (inputs: Quarn 7)"},
        {{"--text", "--simulate", "--until", "Dowload complete"},
         "--until: the machine for 'Quarn 7' has no state 'Dowload complete' (states: 'DSP download', 'Download "
         "complete', "},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        const auto outcome = run (c.arguments);
        EXPECT_EQ (outcome.status, 2);
        EXPECT_TRUE (outcome.err.contains (c.message)) << outcome.err;
    }
}

// Both answers belong on standard output with status 0. The version is compared as the whole
// output, so this line changes with the program's version and nothing else may be printed beside
// it.
TEST_F (TextFrontEndTest, HelpAndVersion)
{
    const auto help = run ({ "--text", "--help" });
    EXPECT_EQ (help.status, 0);
    EXPECT_TRUE (help.out.contains ("--simulate [MODEL[:MODE[:VERSION]]]"));
    EXPECT_TRUE (help.out.contains ("--simulate-speed K"));

    const auto version = run ({ "--version" });
    EXPECT_EQ (version.status, 0);
    EXPECT_EQ (version.out, "quarn7-updater 1.0.1p5\n");
}

TEST_F (TextFrontEndTest, FaultyDocumentExitsWithOneAfterItsReason)
{
    struct Case
    {
        const char* name;
        juce::StringArray arguments;
        const char* desktopDocument;
        const char* reason;
    };

    // The same kind of fault reaches the front end in two ways: through a document named on the
    // command line, and through one that it finds on the Desktop by itself.
    const std::vector<Case> cases{
        {"given document",
         {"--definitions", "faulty.xml", "--simulate"},
         nullptr,
         "<FirmwareUpdaters> must be the root element.\n\nThe app will quit."},
        {"Desktop document",
         {"--simulate"},
         "<FirmwareUpdaters><FirmwareUpdater/></FirmwareUpdaters>",
         "deviceName argument is missing or empty.\n\nThe app will quit."},
    };

    // The first case names its document by a relative path, so the working folder has to be home.
    // It belongs to the whole process and is put back at the end.
    const auto previousFolder = juce::File::getCurrentWorkingDirectory();
    home.get().setAsCurrentWorkingDirectory();
    (home / "faulty.xml").replaceWithText ("<FirmwareUpdater/>");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto onDesktop = desktop().getChildFile ("StateMachines.xml");

        if (c.desktopDocument != nullptr)
            onDesktop.replaceWithText (c.desktopDocument);

        const auto outcome = run (c.arguments);
        // Removed before the checks, so that the next case does not find it.
        onDesktop.deleteFile();

        EXPECT_EQ (outcome.status, 1);
        EXPECT_TRUE (outcome.err.contains (c.reason)) << outcome.err;
        // "shutdown" as the last line shows that the run went through its orderly end after the
        // error and did not break off.
        EXPECT_EQ (logLines()[logLines().size() - 1], "shutdown");

        // The user did not name a Desktop document, so both the message and the log have to say
        // which file is meant.
        if (c.desktopDocument != nullptr)
        {
            EXPECT_TRUE (outcome.err.contains ("The definition document " + onDesktop.getFullPathName() + " is faulty"))
                << outcome.err;
            EXPECT_TRUE (logLines().contains ("Faulty state machine definition in " + onDesktop.getFullPathName()
                                              + ": deviceName argument is missing or empty."))
                << logLines().joinIntoString ("\n");
        }
    }

    previousFolder.setAsCurrentWorkingDirectory();
}

// A Desktop document that is no regular file of a sane size is a faulty document, told at once:
// a FIFO no longer hangs the start, an endless device or a huge sparse file no longer exhausts it.
TEST_F (TextFrontEndTest, ADesktopDocumentIsReadOnlyAsARegularFileOfBoundedSize)
{
    struct Case
    {
        const char* name;
        // Puts the odd document in place; the same path is used for each case and cleared after
        // the run.
        std::function<void (const juce::File& document)> plant;
        const char* reason;
    };

    const std::vector<Case> cases {
        { "a FIFO", [] (const juce::File& document) { ::mkfifo (document.getFullPathName().toRawUTF8(), 0600); },
          "The document is not a regular file." },
        { "a link to /dev/zero", [] (const juce::File& document) { juce::File ("/dev/zero").createSymbolicLink (document, true); },
          "The document is not a regular file." },
        { "a sparse file of 10 GB",
          [] (const juce::File& document) {
              // Truncating to a greater length makes a file of that size with hardly any disk
              // space behind it. The cast comes first so that the product is computed as off_t: 10
              // * 1024 * 1024 * 1024 is 10737418240, too large for a 32-bit int.
              document.create();
              ASSERT_EQ (::truncate (document.getFullPathName().toRawUTF8(), (off_t) 10 * 1024 * 1024 * 1024), 0);
          },
          "The document is larger than 4 MiB." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto document = desktop().getChildFile ("StateMachines.xml");
        c.plant (document);
        const auto outcome = run ({ "--text", "--simulate" });
        // For the link this removes the link itself, not the device it leads to.
        document.deleteFile();

        EXPECT_EQ (outcome.status, 1);
        // A generous bound in real time: it is there to catch a start that reads on and on, not to
        // measure speed.
        EXPECT_LT (outcome.milliseconds, 20000.0);
        EXPECT_TRUE (outcome.err.contains ("The definition document " + document.getFullPathName() + " is faulty:\n"
                                           + c.reason))
            << outcome.err;
    }
}

TEST_F (TextFrontEndTest, NoFirmwareExitsWithThree)
{
    // The home folder is empty and nothing is simulated, so no package turns up; the message has
    // to list the folders searched, the test's Desktop among them.
    const auto none = run ({ "--text" });
    EXPECT_EQ (none.status, 3);
    EXPECT_TRUE (none.err.contains ("No firmware file was found.")) << none.err;
    EXPECT_TRUE (none.err.contains ("Folders searched: ")) << none.err;
    EXPECT_TRUE (none.err.contains (desktop().getFullPathName())) << none.err;
    EXPECT_TRUE (logLines().contains ("Using inbuilt state machine definitions"));

    // The simulation brings a demo package of 1.2.0, so here a package exists but not in the
    // version asked for. The status is the same, and the message tells what is available.
    const auto otherVersion = run ({ "--text", "--simulate", "--firmware", "9.9.9" });
    EXPECT_EQ (otherVersion.status, 3);
    EXPECT_TRUE (otherVersion.err.contains ("No firmware package of version 9.9.9 was found (available: 1.2.0)."))
        << otherVersion.err;
}

// Packages the machine cannot install whole are left out with their reason, and one named by
// --package is refused before anything starts.
TEST_F (TextFrontEndTest, PackagesOfAnotherModelAreLeftOutWithTheirReason)
{
    // The file's name says nothing about a model, so the refusal has to come from what the package
    // holds: Quarn 7 images and none for the Aurelon.
    const auto package = desktop().getChildFile ("q.tfw");
    ASSERT_EQ (TestSupport::writeUnsignedPackage (package, SimulatedInstrument::Model::quarn7, "1.3.0"), "");
    // The same words are expected in three places: the refusal of a named package, the list of
    // packages left out, and the log.
    const auto reason = "it is no package for the Aurelon at version 1.3.0: it has no image aurln-fw-1.3.0.syx (sent "
                        "by state 'Firmware download')";

    const auto named = run ({ "--text", "--simulate", "aurelon", "--package", package.getFullPathName() });
    EXPECT_EQ (named.status, 3);
    EXPECT_TRUE (named.err.contains ("The firmware package " + package.getFullPathName() + " cannot be used: " + reason
                                     + "."))
        << named.err;

    // Now the package is found by the search instead of being named. Nothing is simulated, so no
    // demo package of the simulation takes its place, and the run ends without firmware.
    const auto none = run ({ "--text", "--device", "Aurelon" });
    EXPECT_EQ (none.status, 3);
    EXPECT_TRUE (none.err.contains ("No firmware file was found.")) << none.err;
    EXPECT_TRUE (none.err.contains ("Left out: " + package.getFullPathName() + ": " + reason)) << none.err;
    EXPECT_TRUE (logLines().contains ("Firmware package " + package.getFullPathName() + " refused: " + reason))
        << logLines().joinIntoString ("\n");
}

// A package that changes on disk after it was offered stops the update before its erase: the
// owner is told, and the run ends with the status of no usable package.
TEST_F (TextFrontEndTest, APackageChangedAfterTheOfferStopsTheUpdateBeforeItsErase)
{
    // The document written below shows a text, waits, and then sends the erase. The wait leaves
    // the typist time to delete the package between the offer and the erase.
    const auto package = desktop().getChildFile ("q.tfw");
    ASSERT_EQ (DemoPackages::write (package, SimulatedInstrument::Model::quarn7, "1.3.0"), "");
    (home / "erase.xml").replaceWithText (R"xml(<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="A" timeout="45" timeoutState="A">
    <State name="A" pollingMode="none">
      <TextField name="InstructionsField" text="About to erase"/>
      <Wait time="2"/>
      <SendSysEx messageKind="erase"/>
      <TextField name="InstructionsField" text="Erased"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml");

    // The first step types nothing: once "About to erase" is shown, its action deletes the
    // package. The second closes the input only after the stop has been reported, so that the end
    // of input does not end the run first. No speed is given, because the deletion must fall into
    // a wait of real length.
    const auto outcome = run ({ "--text", "--simulate", "--definitions", (home / "erase.xml").getFullPathName() },
                              { { 0, "", nullptr, "About to erase", [&package] { package.deleteFile(); } },
                                { 0, nullptr, nullptr, "The update was stopped" } });
    EXPECT_EQ (outcome.status, 3) << outcome.out;
    EXPECT_TRUE (outcome.out.contains ("The update was stopped before anything was sent to the Quarn 7: the package "
                                       + package.getFullPathName() + " cannot be installed whole: "))
        << outcome.out;
    // The text "Erased" follows the erase in the document, so its absence shows that the state
    // went no further than the send. The log has no interruption either, as nothing had been sent
    // yet.
    EXPECT_FALSE (outcome.out.contains ("Erased")) << outcome.out;
    EXPECT_FALSE (logLines().joinIntoString ("\n").contains ("Update interrupted")) << logLines().joinIntoString ("\n");
}

// A document's texts and state names reach the terminal, and the log, with their controls shown
// as \xHH: no title set, no clipboard written, no line wiped.
TEST_F (TextFrontEndTest, ControlsInTheDocumentAreShownEscaped)
{
    (home / "escaping.xml").replaceWithText (R"xml(<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="A&#27;]0;owned&#7;" timeout="45" timeoutState="A&#27;]0;owned&#7;">
    <State name="A&#27;]0;owned&#7;" pollingMode="none">
      <TextField name="InstructionsField" text="Press &#27;]52;c;aGk=&#7; now&#x9b;2J"/>
      <Button name="InstallCancel" text="Go&#27;[2K" state="enabled" gotoState="A&#27;]0;owned&#7;"/>
      <Print text="printed&#127;"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml");
    // Finds the controls below 0x20 except line feed and tab, and those from 0x7F to 0x9F. The
    // upper range matters because 0x9B alone can begin a terminal sequence, just as ESC and a
    // bracket do.
    const auto hasControl = [] (const juce::String& text)
    {
        for (const auto character : text)
            if ((character < 0x20 && character != '\n' && character != '\t') || (character >= 0x7f && character <= 0x9f))
                return true;

        return false;
    };
    // The name as the document means it, with the control characters themselves. Given to --until
    // it has to match the state, which shows that escaping changes what is displayed and not what
    // is compared.
    const juce::String state ("A\x1b]0;owned\x07");
    const juce::StringArray document { "--text", "--simulate", "--definitions", (home / "escaping.xml").getFullPathName() };

    // An unknown state makes the front end list the names it knows, which is one more way for a
    // document's text to reach the terminal.
    auto unknown = document;
    unknown.addArray ({ "--until", "Nope" });
    const auto refused = run (unknown);
    EXPECT_EQ (refused.status, 2);
    EXPECT_TRUE (refused.err.contains ("(states: 'A\\x1B]0;owned\\x07')")) << refused.err;
    EXPECT_FALSE (hasControl (refused.err)) << refused.err;

    auto until = document;
    until.addArray ({ "--until", state });
    const auto outcome = run (until);
    EXPECT_EQ (outcome.status, 0) << outcome.err;

    // Each text takes another path to the screen: state name, text field, button and print. The
    // character &#27; has to come out as \x1B and &#x9b; as \x9B.
    for (const auto* line : { "State: A\\x1B]0;owned\\x07", "Press \\x1B]52;c;aGk=\\x07 now\\x9B2J", "Press Enter to Go\\x1B[2K",
                              "printed\\x7F" })
        EXPECT_TRUE (outcome.out.contains (line)) << line << "\n" << outcome.out;

    EXPECT_FALSE (hasControl (outcome.out + outcome.err)) << outcome.out << outcome.err;
    EXPECT_TRUE (logLines().contains ("State 'A\\x1B]0;owned\\x07' (from State 'none')")) << logLines().joinIntoString ("\n");
    // The file as a whole is checked here, not just the lines that log.lines() picks out. Carriage
    // returns are taken out first because hasControl would count them.
    EXPECT_FALSE (hasControl (log.logFile().loadFileAsString().removeCharacters ("\r"))) << log.logFile().loadFileAsString();
}

TEST_F (TextFrontEndTest, QuitsCleanlyOnQEndOfInputOrSignal)
{
    struct Case
    {
        const char* name;
        juce::StringArray arguments;
        std::vector<Typing> typing;
        int signal;
        int status;
    };

    // Before any update, as the machine enters its first state: the first request quits; an
    // interrupted run says so in its status.
    const char* const firstState = "State 'Idle, no device'";
    // A signal gives 128 plus its number: 130 for SIGINT (2) and 143 for SIGTERM (15). The letter
    // q gives 130 as well when the state named by --until was not reached. The signal cases have
    // no typing, so their input closes at once; with --until that does not end the run, the signal
    // does.
    const std::vector<Case> cases {
        { "q", { "--simulate", "--until", "Download complete" }, { { 0, "q\n", firstState } }, 0, 130 },
        { "end of input", { "--simulate" }, { { 0, nullptr, firstState } }, 0, 0 },
        { "SIGINT", { "--simulate", "--until", "Download complete" }, {}, SIGINT, 130 },
        { "SIGTERM", { "--simulate", "--until", "Download complete" }, {}, SIGTERM, 143 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The signal has to come from a second thread, since run keeps this one busy until the
        // front end returns. The line count is taken before the run starts, so the line of an
        // earlier case is not mistaken for this one's.
        std::thread interrupter ([this, &c, firstState, linesBefore = logLines().size()] {
            if (c.signal != 0)
            {
                EXPECT_TRUE (waitForLogLine (linesBefore, firstState));
                // Sent to the whole process, as from outside. The front end has to catch it: the
                // default action would end the test binary.
                kill (getpid(), c.signal);
            }
        });

        const auto outcome = run (c.arguments, c.typing);
        interrupter.join();

        EXPECT_EQ (outcome.status, c.status);
        // Quitting must not wait for the simulated update to finish, which would take place in
        // real time here.
        EXPECT_LT (outcome.milliseconds, 10000.0);
        EXPECT_TRUE (outcome.out.contains ("State: Idle, no device")) << outcome.out;
        EXPECT_FALSE (outcome.out.contains ("Installation successful."));
        const auto lines = logLines();
        EXPECT_TRUE (lines.contains ("State 'Idle, no device' (from State 'none')"));
        EXPECT_EQ (lines[lines.size() - 1], "shutdown");
    }
}

TEST_F (TextFrontEndTest, SigtermDuringPackageDiscoveryEndsTheRunCleanly)
{
    // Packages that each take a while to verify: 240 MiB of zeros in four deflated images.
    using HostilePackages::RawZip;
    // 60u << 20 is 62914560 bytes, or 60 MiB; four such images make the 240 MiB. The compressed
    // block is made once and used again for all 160 entries.
    const auto zeros = HostilePackages::deflatedZeros (60u << 20);

    // Forty packages, at most of a second each, take well over the 10 seconds allowed below. The
    // run can meet that bound only if discovery stops part of the way.
    for (int p = 0; p < 40; ++p)
    {
        RawZip zip;

        for (int i = 0; i < 4; ++i)
            zip.add ("z" + std::to_string (i) + ".syx", zeros, RawZip::deflated, 0, 60u << 20);

        const auto bytes = zip.finish();
        ASSERT_TRUE (desktop().getChildFile ("slow" + juce::String (p) + ".tfw").replaceWithData (bytes.getData(),
                                                                                                  bytes.getSize()));
    }

    // Once discovery has one of them open: each takes most of a second to verify.
    std::thread interrupter ([this] {
        // Looks at the process's own descriptors, since discovery runs in this process. The signal
        // is sent even when no package was seen open, so that the run ends in either case.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 20000;

        while (! hasFileOpenIn (desktop(), "slow") && juce::Time::getMillisecondCounterHiRes() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        EXPECT_TRUE (hasFileOpenIn (desktop(), "slow")) << "discovery opened no package";
        kill (getpid(), SIGTERM);
    });

    const auto outcome = run ({ "--simulate", "--until", "Download complete" });
    interrupter.join();

    EXPECT_EQ (outcome.status, 143);
    EXPECT_LT (outcome.milliseconds, 10000.0);
    const auto lines = logLines();
    // An empty log would make the index below -1, so the test stops here instead.
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_EQ (lines[lines.size() - 1], "shutdown");
}

TEST_F (TextFrontEndTest, EnterClicksTheEnabledButton)
{
    (home / "go.xml").replaceWithText (goDocument);
    // "what" is no command and brings up the hint; the empty line after it clicks Go. Waiting for
    // "printed by A", the last text of state A, gives the hint a fixed place in the expected
    // output.
    const auto outcome = run ({ "--simulate", "--definitions", (home / "go.xml").getFullPathName(), "--until", "B" },
                              { { 0, "what\n", nullptr, "printed by A" }, { 0, "\n" } });

    EXPECT_EQ (outcome.status, 0);
    // The whole output is compared, so the order counts as well as the texts. The key's ID is
    // asked of DemoSigningKey and not written out, so that the two cannot drift apart.
    const juce::StringArray expected{"Available version: 1.2.0",
                                     "Firmware 1.2.0 is signed by demo (" + DemoSigningKey::publicKey().getKeyIdText() +
                                         ").",
                                     "State: A",
                                     "Press the button",
                                     "Press Enter to Go",
                                     "printed by A",
                                     "Enter clicks the enabled button, q quits.",
                                     "> Go",
                                     "State: B",
                                     "Gone"};
    EXPECT_EQ (juce::StringArray::fromLines (outcome.out.trimEnd()), expected);
    EXPECT_TRUE (logLines().contains ("Using state machine definition in " + (home / "go.xml").getFullPathName()));
}

TEST_F (TextFrontEndTest, SimulatedInstrumentsAreUpdated)
{
    struct Case
    {
        juce::StringArray arguments;
        const char* device;
        const char* success;
        juce::StringArray images;
    };

    // A Quarn 7 takes three images and an Aurelon one, which covers both forms of the progress
    // line, with and without a place in the update.
    const Case cases[] = {
        { { "--simulate" }, "Quarn 7", "Installation successful.",
          { "quarn7-fw2-1.2.0.syx", "quarn7-fw3-1.2.0.syx", "quarn7-fw4-1.2.0.syx" } },
        { { "--device", "Aurelon", "--simulate", "aurelon" }, "Aurelon", "Update successful.", { "aurln-fw-1.2.0.syx" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        auto arguments = c.arguments;
        arguments.insert (0, "--text");
        arguments.addArray ({ "--simulate-speed", simulatedSpeed, "--until", "Download complete" });
        // The log goes on from case to case; the search for progress lines below starts here.
        const auto linesBefore = logLines().size();
        const auto outcome = run (arguments);
        const auto logged = logLines();

        EXPECT_EQ (outcome.status, 0) << outcome.err;
        EXPECT_TRUE (outcome.out.trimEnd().endsWith (c.success)) << outcome.out;
        // Both versions have to appear: 1.1.2 as the simulated instrument reports it at first,
        // 1.2.0 after the update.
        EXPECT_TRUE (outcome.out.contains ("Installed version: 1.1.2"));
        EXPECT_TRUE (outcome.out.contains ("Installed version: 1.2.0"));
        EXPECT_EQ (logged[logged.size() - 1], "shutdown");

        // Which instrument is updated, with what tells it from another of its name.
        EXPECT_TRUE (outcome.out.contains (juce::String ("Instrument: ") + c.device + " (virtual port ")) << outcome.out;
        EXPECT_TRUE (outcome.out.contains (", USB 1-1)")) << outcome.out;

        // Each image's last report is 100 %, on screen and in the log, with its place in the update
        // when there are several.
        const auto count = c.images.size();

        for (int i = 0; i < count; ++i)
        {
            // With three images, i = 0 gives "Installing 100% image 1 of 3". A single image has no
            // such place, and the bracket follows at once.
            const auto full = count > 1 ? "Installing 100% image " + juce::String (i + 1) + " of " + juce::String (count)
                                        : juce::String ("Installing 100% [");
            EXPECT_TRUE (outcome.out.contains (full)) << full << "\n" << outcome.out;
            // indexOf compares whole lines, from this run's first one on. The two percent signs
            // are what the log holds, not a format code.
            EXPECT_TRUE (logged.indexOf ("Send '" + c.images[i] + "' : 100 %%", false, linesBefore) >= 0) << c.images[i];
        }

        // The package holds every image, so the time left is the whole update's from the first image on.
        int progressLines = 0;

        for (const auto& line : juce::StringArray::fromLines (outcome.out))
        {
            // Picks the progress lines of the first image below 100%. Already there the time left
            // has to be the whole update's, so the words "for this image" must not appear.
            if (line.startsWith ("Installing ") && line.contains ("% ") && ! line.contains ("100%")
                && (count == 1 || line.contains ("image 1 of ")))
            {
                ++progressLines;
                EXPECT_TRUE (line.endsWith (" left") && ! line.contains ("for this image")) << line;
            }
        }

        // Without this check the loop above would also pass when it found no progress line at all.
        EXPECT_GT (progressLines, 0) << outcome.out;
    }
}

TEST_F (TextFrontEndTest, SaysWhenTheInstrumentIsUpToDateOrTheChoiceIsADowngrade)
{
    struct Case
    {
        const char* simulated;
        const char* advice;
        bool unfinished = false; ///< the record of an update of this instrument that did not finish
    };

    // The demo package is 1.2.0, so the four cases are: the same version, a newer one installed,
    // an older one installed, and the same version with an unfinished update on record. Null means
    // that no advice is due, because 1.1.2 to 1.2.0 is an ordinary update.
    const Case cases[] = {
        { "quarn7:app:1.2.0",
          "This Quarn 7 already has firmware 1.2.0: it is up to date; installing again is only needed to repair it." },
        { "quarn7:app:1.9.0", "Downgrade: the chosen firmware 1.2.0 is older than 1.9.0, the one this Quarn 7 has." },
        { "quarn7:app:1.1.2", nullptr },
        // Its DSP reports the version its panel may not have: the update is to be finished.
        { "quarn7:app:1.2.0",
          "The last update of this Quarn 7 (to 1.2.0) did not finish: its last step was \"DSP download\". "
          "Install again to finish it.",
          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.simulated);
        // Clears the record before each case, so that it is there only for the case that asks for
        // it.
        UnfinishedUpdates::forget ("Quarn 7", "USB 1-1");

        if (c.unfinished)
        {
            juce::String error;
            // The record names the instrument by its name and its USB place; "USB 1-1" is the one
            // the simulated instrument shows, so the front end can tie the record to it.
            ASSERT_TRUE (UnfinishedUpdates::keep ({ "Quarn 7", "USB 1-1", "Quarn 7", "1.2.0", "DSP download",
                                                    "2026-12-18T10:00:00.000Z" },
                                                  error))
                << error;
        }

        const auto outcome = run ({ "--simulate", c.simulated, "--simulate-speed", simulatedSpeed, "--until",
                                    "Idle, device detected" });
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        const auto lines = juce::StringArray::fromLines (outcome.out);

        if (c.advice == nullptr)
        {
            EXPECT_FALSE (outcome.out.contains ("up to date") || outcome.out.contains ("Downgrade"))
                << outcome.out;
            continue;
        }

        // Right after the installed version, and the document's own instructions still follow.
        const auto at = lines.indexOf (c.advice);
        // indexOf gives -1 when the advice is missing, and 0 would leave no line before it to look
        // at, so both stop the test here.
        ASSERT_GT (at, 0) << outcome.out;
        EXPECT_TRUE (lines[at - 1].startsWith ("Installed version: "));
        EXPECT_TRUE (outcome.out.contains ("To begin installing firmware on the Quarn 7"));
        // The instrument reports 1.2.0 in this case, yet the record of the unfinished update has
        // to win over the equal version.
        EXPECT_FALSE (c.unfinished && outcome.out.contains ("up to date")) << outcome.out;
    }

    // The last case leaves a record behind; this removes it.
    UnfinishedUpdates::forget ("Quarn 7", "USB 1-1");
}

TEST_F (TextFrontEndTest, ASecondUpdaterInTheSessionNamesTheHolderAndStops)
{
    juce::String holder;
    // The test itself plays the first updater: empty names stand for ports chosen automatically,
    // which claims the whole session. The lock lives until the end of the test, so the run meets
    // it, and the process it names is this one.
    const auto lock = SessionLock::acquire ({}, {}, holder);
    ASSERT_NE (lock, nullptr) << holder;

    const auto outcome = run ({ "--simulate", "--until", "Download complete" });
    EXPECT_EQ (outcome.status, 4);
    EXPECT_TRUE (outcome.err.contains ("another updater is running in this session (process "
                                       + juce::String ((int) getpid()) + ", "))
        << outcome.err;
}

TEST_F (TextFrontEndTest, LocksOfBoundUpdatersCoverTheirPortsOnly)
{
    struct Case
    {
        const char* name;
        juce::StringArray held;  ///< input, output of the first updater ("" for Auto)
        juce::StringArray asked; ///< the same for the second
        const char* refusal;     ///< null when both may run
    };

    // Two updaters may run side by side when both have named their ports and share none. One empty
    // name, even just the output's, claims the whole session and so conflicts with any other pair.
    // "Quarn/7" holds a slash, which cannot stand in a file name, and still has to be told in
    // full.
    const Case cases[] = {
        { "other instrument", { "Quarn 7 A", "Quarn 7 A" }, { "Quarn 7 B", "Quarn 7 B" }, nullptr },
        { "same input", { "Quarn 7 A", "Out 1" }, { "Quarn 7 A", "Out 2" }, "using the MIDI input 'Quarn 7 A'" },
        { "same output", { "In 1", "Quarn/7" }, { "In 2", "Quarn/7" }, "using the MIDI output 'Quarn/7'" },
        { "Auto beside bound", { "Quarn 7 A", "Quarn 7 A" }, { "", "" }, "running in this session" },
        { "bound beside Auto", { "", "" }, { "Quarn 7 A", "Quarn 7 A" }, "running in this session" },
        { "input only is Auto", { "Quarn 7 A", "" }, { "Quarn 7 B", "Quarn 7 B" }, "running in this session" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String holder;
        // Both locks are released at the end of the round, so each case starts with no port taken.
        const auto first = SessionLock::acquire (c.held[0], c.held[1], holder);
        ASSERT_NE (first, nullptr) << holder;

        // Asked for in the same process as the first, so the conflict has to show between two
        // locks of one process too.
        const auto second = SessionLock::acquire (c.asked[0], c.asked[1], holder);

        if (c.refusal == nullptr)
            EXPECT_NE (second, nullptr) << holder;
        else
            EXPECT_TRUE (second == nullptr && holder.contains (c.refusal)) << holder;
    }

    // Shows that the locks lie in the fixture's runtime folder, away from those of an updater
    // running on the machine.
    EXPECT_TRUE (SessionLock::folder().isAChildOf (runtime.get()));
}

TEST (CommandLineOptions, TheSimulatedModelChoosesTheMachineUnlessOneIsNamed)
{
    // The model before the first colon chooses the device; mode and version do not matter for it.
    // A named --device wins over the model, and without either the device is the Quarn 7.
    const struct
    {
        juce::StringArray arguments;
        const char* deviceName;
    } cases[] = {
        { { "--simulate" }, "Quarn 7" },
        { { "--simulate", "aurelon" }, "Aurelon" },
        { { "--simulate", "aurelon:bootloader:1.0.3" }, "Aurelon" },
        { { "--simulate", "aurelon", "--device", "Quarn 7" }, "Quarn 7" },
        { { "--device", "Aurelon" }, "Aurelon" },
        { {}, "Quarn 7" },
    };

    for (const auto& c : cases)
    {
        // New options for each case, so that nothing parsed before carries over; parse returns an
        // empty text on success.
        CommandLineOptions options;
        EXPECT_EQ (options.parse (c.arguments), "");
        EXPECT_EQ (options.deviceName, c.deviceName) << c.arguments.joinIntoString (" ");
    }
}

TEST (CommandLineOptions, TheSimulatedWorldAloneRunsFasterThanRealTime)
{
    CommandLineOptions options;
    EXPECT_EQ (options.parse ({ "--simulate", "aurelon", "--simulate-speed", "12.5" }), "");
    EXPECT_EQ (options.simulationSpeed, 12.5);
    EXPECT_EQ (options.deviceName, "Aurelon");

    EXPECT_EQ (CommandLineOptions().simulationSpeed, 1.0);
    // The other arguments are fine, so the refusal is about the speed alone: without --simulate
    // there is no simulated world to run faster.
    EXPECT_EQ (CommandLineOptions().parse ({ "--simulate-speed", "20", "--input", "Quarn 7" }),
               "--simulate-speed needs --simulate");

    // Kept to compare addresses: what matters below is whether the very same clock object is in
    // use again.
    const auto& realClock = Clock::current();
    {
        // Replaces the current clock while it lives. The inner scope ends it, and the check after
        // the scope shows that the real clock is back.
        const SimulatedTime simulated (12.5);
        const auto* scaled = dynamic_cast<const ScaledClock*> (&Clock::current());
        ASSERT_NE (scaled, nullptr);
        EXPECT_EQ (scaled->getSpeed(), 12.5);
    }
    EXPECT_EQ (&Clock::current(), &realClock);
    {
        // At speed 1 no scaled clock is put in: the real one stays in use.
        const SimulatedTime realTime (1.0);
        EXPECT_EQ (&Clock::current(), &realClock);
    }
}

// --events jsonl: a script follows the update through one JSON object a line, the prose aside.
TEST_F (TextFrontEndTest, EventsAreOneJsonObjectALineAndEndWithTheOutcome)
{
    const auto outcome = run (
        { "--simulate", "--simulate-speed", simulatedSpeed, "--until", "Idle, device detected", "--events", "jsonl" });
    ASSERT_EQ (outcome.status, 0) << outcome.err;

    const auto lines = juce::StringArray::fromLines (juce::String (outcome.out).trimEnd());
    // The first and the last line are picked out below, and at least one more is expected between
    // them.
    ASSERT_GE (lines.size(), 3);
    juce::StringArray events;
    bool enteredTheState = false, sawText = false;

    for (const auto& line : lines)
    {
        const auto event = juce::JSON::parse (line);
        ASSERT_TRUE (event.isObject()) << line;
        EXPECT_TRUE (event["time"].toString().contains ("T")) << line;
        events.add (event["event"].toString());
        // A property that an event does not have reads as an empty text, so events of any kind can
        // be asked for "to" and "name" without a check first.
        enteredTheState = enteredTheState || event["to"].toString() == "Idle, device detected";
        sawText = sawText || (event["name"].toString() == "InstalledVersion" && event["text"].toString() == "1.1.2");
    }

    EXPECT_TRUE (enteredTheState) << outcome.out;
    EXPECT_TRUE (sawText) << outcome.out;
    // The order is part of what a script relies on: a state comes first, and the outcome closes
    // the stream with the exit status and the last state.
    EXPECT_EQ (events[0], "state");
    EXPECT_EQ (events[events.size() - 1], "outcome");
    const auto last = juce::JSON::parse (lines[lines.size() - 1]);
    EXPECT_EQ ((int) last["status"], 0);
    EXPECT_EQ (last["state"].toString(), "Idle, device detected");

    // The prose goes to standard error.
    EXPECT_TRUE (juce::String (outcome.err).contains ("State: Idle, device detected")) << outcome.err;
    // Prose on standard output would break a reader that parses it line by line.
    EXPECT_FALSE (juce::String (outcome.out).contains ("State: "));

    // jsonl is the format accepted here; another name counts as bad usage.
    EXPECT_EQ (run ({ "--events", "xml" }).status, 2);
}

//==============================================================================
namespace
{
/** An Aurelon package of 1.3.0, newer than the simulation's demo package, signed by the key when
    one is given, else by no one (as every package made before signatures). */
void putAurelonPackage (const juce::File& desktop, const MinisignSecretKey* key = nullptr)
{
    const juce::String version ("1.3.0");
    using Phase = SimulatedFirmwareImage::Phase;
    // An Aurelon package holds this one image, under the name the update asks for at version
    // 1.3.0.
    const std::vector<PackageWriter::Entry> images{{SimulatedFirmwareImage::entryName (Phase::aurelon, version),
                                                    SimulatedFirmwareImage::make (Phase::aurelon, version)}};
    // Held outside the if, because the writer is given a pointer to it and it has to live until
    // the write below is done. Left empty, it leads to a null pointer and an unsigned package.
    std::optional<PackageWriter::Signing> signing;

    if (key != nullptr)
        signing.emplace (PackageWriter::Signing{*key, "Aurelon"});

    EXPECT_EQ (PackageWriter::write (desktop.getChildFile ("aurelon-1.3.0.tfw"), "aurln-fw-1.3.0.sha", images,
                                     PackageWriter::Compression::stored, signing.has_value() ? &*signing : nullptr),
               "");
}

// Compared as a whole line of output, hence with the choice at its end. The event checked further
// below carries the question without it.
const char* const question = "This firmware is not signed by Trelvo. Install it anyway? [y/N]";
} // namespace

TEST_F (TextFrontEndTest, FirmwareNotSignedByTrelvoIsInstalledOnlyAfterAYes)
{
    // The simulation's own package is 1.2.0, so this newer one is chosen and brings up the
    // question.
    putAurelonPackage (desktop());

    // No: nothing goes to the instrument, and the end of input ends the run.
    const auto refused = run (
        {"--simulate", "aurelon:bootloader", "--simulate-speed", simulatedSpeed},
        {{0, "n\n", nullptr, question}, {0, nullptr, nullptr, "Not installed: nothing was sent to the instrument."}});
    // A "no" does not end the run, as the updater starts again; the end of input does. It is held
    // back until the refusal has been shown, and as no --until was given the status is 0.
    EXPECT_EQ (refused.status, 0);
    const auto refusedLines = juce::StringArray::fromLines (refused.out);
    EXPECT_TRUE (refusedLines.contains ("Firmware 1.3.0 is not signed by Trelvo.")) << refused.out;
    EXPECT_TRUE (refusedLines.contains (question)) << refused.out;
    // This state would begin the change of the instrument, so it must not have been entered after
    // a "no".
    EXPECT_FALSE (refused.out.contains ("State: Firmware erase")) << refused.out;
    EXPECT_TRUE (logLines().contains ("The owner did not install firmware 1.3.0, which is not signed by Trelvo: "
                                      "nothing was sent, the updater starts again"));

    // Yes: the update runs to its end, asked once.
    const auto installed =
        run ({"--simulate", "aurelon:bootloader", "--simulate-speed", simulatedSpeed, "--until", "Download complete"},
             {{0, "y\n", nullptr, question}});
    EXPECT_EQ (installed.status, 0) << installed.out;
    const auto lines = juce::StringArray::fromLines (installed.out);
    // Counts whole lines equal to the question: more than one would mean that the owner was asked
    // again after the yes.
    EXPECT_EQ (std::count (lines.begin(), lines.end(), juce::String (question)), 1) << installed.out;
    EXPECT_TRUE (lines.contains ("Installing it."));
    EXPECT_TRUE (lines.contains ("Installed version: 1.3.0")) << installed.out;
}

TEST_F (TextFrontEndTest, FirmwareNotSignedByTrelvoIsLeftOutWhenSignaturesAreRequired)
{
    putAurelonPackage (desktop());
    // The owner's setting is kept under XDG_CONFIG_HOME, so the test gives itself a folder and
    // puts the variable back at its end.
    TestSupport::TemporaryFolder config;
    const juce::String previousConfig (std::getenv ("XDG_CONFIG_HOME"));
    setenv ("XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8(), 1);

    // The option for a run, and the owner's setting, which outlives it.
    for (const auto* how : {"--require-signature", "setting"})
    {
        SCOPED_TRACE (how);
        const bool setting = juce::String (how) == "setting";
        // In the first round the setting is off and the option is given, in the second it is the
        // other way round. Each has to be enough by itself.
        ASSERT_EQ (OwnerSettings::setRequireSignature (setting), "");
        juce::StringArray arguments{"--simulate", "aurelon", "--until", "Idle, no device"};

        if (!setting)
            arguments.add (how);

        const auto outcome = run (arguments);
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        // With 1.3.0 left out, the choice falls back to the simulation's 1.2.0, whose demo
        // signature is accepted.
        EXPECT_TRUE (outcome.out.contains ("Available version: 1.2.0\nFirmware 1.2.0 is signed by demo ("))
            << outcome.out;
        EXPECT_TRUE (logLines().contains ("Firmware package " +
                                          desktop().getChildFile ("aurelon-1.3.0.tfw").getFullPathName() +
                                          " refused: signature: none, and packages not signed by Trelvo are refused"));
    }

    // Shows that the setting was written to this test's folder and not to the user's
    // configuration.
    EXPECT_TRUE (OwnerSettings::file().isAChildOf (config.get()));
    setenv ("XDG_CONFIG_HOME", previousConfig.toRawUTF8(), 1);
}

TEST_F (TextFrontEndTest, TheQuestionAndItsAnswerAreEvents)
{
    putAurelonPackage (desktop());
    // The typist watches the standard output, which holds JSON here, so it waits for the
    // question's name in quotes and not for its prose.
    const auto outcome = run ({"--simulate", "aurelon:bootloader", "--simulate-speed", simulatedSpeed, "--events",
                               "jsonl", "--until", "Firmware erase"},
                              {{0, "y\n", nullptr, "\"unsigned firmware\""}});

    // The run ends in the erase, in the middle of the update: its status says so.
    EXPECT_EQ (outcome.status, 7) << outcome.err;

    juce::Array<juce::var> events;

    for (const auto& line : juce::StringArray::fromLines (outcome.out.trimEnd()))
        events.add (juce::JSON::parse (line));

    // Gives the first event of that kind. When there is none, the empty var makes the checks below
    // fail on empty texts, without a crash.
    const auto find = [&events] (const char* name)
    {
        for (const auto& event : events)
            if (event["event"].toString() == name)
                return event;

        return juce::var();
    };

    const auto asked = find ("question");
    EXPECT_EQ (asked["name"].toString(), "unsigned firmware");
    EXPECT_EQ (asked["text"].toString(), "This firmware is not signed by Trelvo. Install it anyway?");
    EXPECT_EQ (asked["version"].toString(), "1.3.0");
    EXPECT_EQ (asked["signature"].toString(), "not signed by Trelvo");
    // Compared with a boolean, as a script would read it.
    EXPECT_EQ (find ("answer")["install"], juce::var (true));
}

TEST_F (TextFrontEndTest, AKeyTrustedForTheRunIsSaidOnceAndItsPackagesAreSigned)
{
    juce::String problem;
    // A key made for this test, so the front end cannot know it except through --trust-key.
    const auto key = MinisignSecretKey::generate (problem);
    ASSERT_NE (key, nullptr) << problem;
    putAurelonPackage (desktop(), key.get());
    // The file's name without its ending is the name shown for the signer, "maker-test".
    const auto keyFile = home / "maker-test.pub";
    ASSERT_TRUE (keyFile.replaceWithText (key->getPublicKey().toText()));

    // No typing is given, so the input closes at once and nobody could answer yes. That the update
    // still completes shows that the trusted signature was enough.
    const auto outcome = run ({"--simulate", "aurelon:bootloader", "--simulate-speed", simulatedSpeed, "--trust-key",
                               keyFile.getFullPathName(), "--until", "Download complete"});
    EXPECT_EQ (outcome.status, 0) << outcome.err;

    const auto said = "Trusting the key maker-test (" + key->getPublicKey().getKeyIdText() +
                      ") for this run (--trust-key): packages it signed count as signed by Trelvo";
    // The error output is compared as a whole: the trusted key is told once, and nothing else is
    // said there.
    EXPECT_EQ (outcome.err, "quarn7-updater: " + said + ".\n");
    EXPECT_TRUE (logLines().contains (said));
    EXPECT_TRUE (
        outcome.out.contains ("Firmware 1.3.0 is signed by maker-test (" + key->getPublicKey().getKeyIdText() + ")."))
        << outcome.out;
    EXPECT_FALSE (outcome.out.contains (question));
    EXPECT_TRUE (outcome.out.contains ("Installed version: 1.3.0")) << outcome.out;
}
