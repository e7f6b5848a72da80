#include "DefinitionChoice.h"
#include "DemoPackages.h"
#include "SimulatedFirmwareImage.h"
#include "TestSupport.h"
#include "native/QuitSignalWatcher.h"
#include "packages/PackageWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// The updater in a terminal as an owner has it: quarn7-updater --text in a pseudo-terminal of a
// chosen width, keys typed as they are pressed, signals as a shell sends them. Every run has a
// home, a log folder and a session-lock folder of its own.

namespace
{
/** The exit status as a shell gives it: 128 + the signal for a process ended by one. */
int shellStatus (int waitStatus)
{
    return WIFSIGNALED (waitStatus) ? 128 + WTERMSIG (waitStatus) : WEXITSTATUS (waitStatus);
}

/** The folders of one run and the log it writes. */
struct RunFolders
{
    TestSupport::TemporaryFolder home, state, runtime;

    RunFolders() { (home / "Desktop").createDirectory(); }

    juce::File logFile() const { return state.get().getChildFile ("Trelvo Firmware Updater/tfu-quarn7.log"); }

    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        lines.addLines (logFile().loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    /** In the child: the environment of the run; errors (a Debug build echoes the log there) to a
        file. Without the runtime folder, XDG_RUNTIME_DIR is unset. */
    void enterInChild (bool withRuntimeFolder = true) const
    {
        setenv ("HOME", home.get().getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_STATE_HOME", state.get().getFullPathName().toRawUTF8(), 1);

        if (withRuntimeFolder)
            setenv ("XDG_RUNTIME_DIR", runtime.get().getFullPathName().toRawUTF8(), 1);
        else
            unsetenv ("XDG_RUNTIME_DIR");

        unsetenv ("DISPLAY");
        const int errors = ::open ((home / "stderr.txt").getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0600);
        dup2 (errors, STDERR_FILENO);
    }
};

[[noreturn]] void execUpdater (const juce::StringArray& arguments)
{
    std::vector<std::string> texts{TFU_UPDATER_EXECUTABLE, "--text"};

    for (const auto& argument : arguments)
        texts.push_back (argument.toStdString());

    std::vector<char*> argv;

    for (auto& text : texts)
        argv.push_back (text.data());

    argv.push_back (nullptr);
    execv (argv[0], argv.data());
    _exit (127);
}

/** quarn7-updater --text ARGUMENTS in a pseudo-terminal COLUMNS wide, its home first prepared
    by prepareHome when one is given. */
class TerminalRun
{
public:
    TerminalRun (const juce::StringArray& arguments, int columns,
                 const std::function<void (const juce::File& home)>& prepareHome = {})
    {
        if (prepareHome)
            prepareHome (folders.home.get());

        winsize size{};
        size.ws_row = 24;
        size.ws_col = (unsigned short)columns;
        pid = forkpty (&master, nullptr, nullptr, &size);

        if (pid == 0)
        {
            folders.enterInChild();
            execUpdater (arguments);
        }
    }

    ~TerminalRun()
    {
        if (pid > 0 && status < 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }

        if (master >= 0)
            close (master);
    }

    /** Reads what the terminal shows until it contains text, also across the line ends of
        wrapped text; false when the time is up. */
    bool waitFor (const juce::String& text, int timeoutMs = 60000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (!shows (text))
        {
            const auto left = (int)(deadline - juce::Time::getMillisecondCounterHiRes());

            if (left <= 0 || !readSome (juce::jmin (left, 200)))
                return shows (text);
        }

        return true;
    }

    bool shows (const juce::String& text) const
    {
        return screen.contains (text) || screen.replace ("\r\n", " ").contains (text);
    }

    void type (const char* keys) { [[maybe_unused]] const auto written = ::write (master, keys, strlen (keys)); }

    void signal (int number) { kill (pid, number); }

    /** The exit status, or -1 when the process is still running after timeoutMs. */
    int waitForExit (int timeoutMs = 20000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (status < 0 && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            int waitStatus = 0;

            if (waitpid (pid, &waitStatus, WNOHANG) == pid)
                status = shellStatus (waitStatus);
            else
                readSome (50);
        }

        while (readSome (0))
            continue;

        return status;
    }

    /** The terminal's settings as the program left them (the master reports the slave's). */
    tcflag_t localModes() const
    {
        termios settings{};
        tcgetattr (master, &settings);
        return settings.c_lflag;
    }

    const juce::String& getScreen() const { return screen; }
    const RunFolders& getFolders() const { return folders; }

private:
    bool readSome (int timeoutMs)
    {
        pollfd request{master, POLLIN, 0};

        if (::poll (&request, 1, timeoutMs) <= 0)
            return timeoutMs > 0; // a quiet moment is not the end

        char buffer[4096];
        const auto count = ::read (master, buffer, sizeof (buffer));

        if (count <= 0)
            return false;

        screen += juce::String::fromUTF8 (buffer, (int)count);
        return true;
    }

    RunFolders folders;
    int master = -1;
    pid_t pid = -1;
    int status = -1;
    juce::String screen;
};

// Runs that only wait for the simulated world take it faster than real time (--simulate-speed).
const char* const simulatedSpeed = "20";

// Runs that act during an update take it at that speed too, with a package on the Desktop whose
// first image is 64 times the usual size: its transfer lasts over five seconds of real time, all
// the time such a run needs to act in it, and the way to it well under one second. Deadlines in
// real seconds stay in real time.
const juce::StringArray fastRunWithALongTransfer{"--simulate", "--simulate-speed", simulatedSpeed};
const juce::String longTransferState ("DSP download");

void putLongPackageOnTheDesktop (const juce::File& home)
{
    TestSupport::putLongQuarn7PackageOnTheDesktop (home, 64);
}

const char* const goDocument = R"xml(<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="A" timeout="45" timeoutState="A">
    <State name="A" pollingMode="none">
      <TextField name="InstructionsField" text="Press the button"/>
      <Button name="InstallCancel" text="Go" state="enabled" gotoState="B"/>
    </State>
    <State name="B" pollingMode="none">
      <TextField name="InstructionsField" text="Gone"/>
    </State>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml";

/** quarn7-updater --text ARGUMENTS as a script runs it: no input, its standard output read as it
    comes and kept, its home first prepared by prepareHome when one is given. */
struct ScriptedRun
{
    int status = -1;       ///< the shell's status; -1 when it did not end in time
    juce::String out, err; ///< standard output; standard error (the prose with --events)
    double seconds = 0.0;  ///< real time from start to end
    juce::StringArray logLines;

    /** The JSON objects of the output, one a line (--events jsonl). */
    juce::Array<juce::var> events() const
    {
        juce::Array<juce::var> parsed;

        for (const auto& line : juce::StringArray::fromLines (out.trimEnd()))
            parsed.add (juce::JSON::parse (line));

        return parsed;
    }

    juce::var lastEvent() const
    {
        const auto all = events();
        return all.isEmpty() ? juce::var() : all.getLast();
    }
};

ScriptedRun runScripted (const juce::StringArray& arguments,
                         const std::function<void (const juce::File& home)>& prepareHome = {}, int timeoutMs = 120000)
{
    RunFolders folders;

    if (prepareHome)
        prepareHome (folders.home.get());

    int output[2];
    ScriptedRun run;

    if (pipe (output) != 0)
        return run;

    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto pid = fork();

    if (pid == 0)
    {
        folders.enterInChild();
        dup2 (output[1], STDOUT_FILENO);
        close (output[0]);
        close (output[1]);
        const int nothing = ::open ("/dev/null", O_RDONLY);
        dup2 (nothing, STDIN_FILENO);
        execUpdater (arguments);
    }

    close (output[1]);
    const auto deadline = started + timeoutMs;
    pollfd reading{output[0], POLLIN, 0};

    for (;;)
    {
        const auto left = (int)(deadline - juce::Time::getMillisecondCounterHiRes());

        if (left <= 0 || ::poll (&reading, 1, left) <= 0)
            break;

        char buffer[4096];
        const auto count = ::read (output[0], buffer, sizeof (buffer));

        if (count <= 0)
            break;

        run.out += juce::String::fromUTF8 (buffer, (int)count);
    }

    close (output[0]);
    int waitStatus = 0;

    if (waitpid (pid, &waitStatus, WNOHANG) != pid)
    {
        const bool ended = juce::Time::getMillisecondCounterHiRes() < deadline && waitpid (pid, &waitStatus, 0) == pid;

        if (!ended)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
            run.err = (folders.home / "stderr.txt").loadFileAsString();
            return run;
        }
    }

    run.status = shellStatus (waitStatus);
    run.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    run.err = (folders.home / "stderr.txt").loadFileAsString();
    run.logLines = folders.logLines();
    return run;
}

/** Puts a demo package of that model and version on the Desktop of home. */
std::function<void (const juce::File&)> packageOnTheDesktop (SimulatedInstrument::Model model,
                                                             const juce::String& version)
{
    return [model, version] (const juce::File& home)
    {
        home.getChildFile ("Desktop").createDirectory();
        const auto error = DemoPackages::write (home.getChildFile ("Desktop/demo-" + version + ".tfw"), model, version);
        EXPECT_TRUE (error.isEmpty()) << error;
    };
}

/** quarn7-updater --text ARGUMENTS with no input, its output and errors read through a pipe. */
class PipedRun
{
public:
    PipedRun (const RunFolders& folders, const juce::StringArray& arguments, bool withRuntimeFolder)
    {
        int output[2];

        if (pipe (output) != 0)
            return;

        pid = fork();

        if (pid == 0)
        {
            folders.enterInChild (withRuntimeFolder);
            dup2 (output[1], STDOUT_FILENO);
            dup2 (output[1], STDERR_FILENO);
            close (output[0]);
            close (output[1]);
            const int nothing = ::open ("/dev/null", O_RDONLY);
            dup2 (nothing, STDIN_FILENO);
            execUpdater (arguments);
        }

        close (output[1]);
        reading = output[0];
    }

    ~PipedRun()
    {
        if (pid > 0 && status < 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }

        if (reading >= 0)
            close (reading);
    }

    int getPid() const { return pid; }

    /** Reads until the output holds the text or ends; false when it does not within the time. */
    bool waitFor (const juce::String& text, int timeoutMs = 60000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! shown.contains (text))
        {
            const auto left = (int) (deadline - juce::Time::getMillisecondCounterHiRes());
            pollfd request { reading, POLLIN, 0 };

            if (left <= 0 || ::poll (&request, 1, left) <= 0)
                return false;

            char buffer[4096];
            const auto count = ::read (reading, buffer, sizeof (buffer));

            if (count <= 0)
                return shown.contains (text);

            shown += juce::String::fromUTF8 (buffer, (int) count);
        }

        return true;
    }

    /** The exit status once the output has ended. */
    int waitForExit()
    {
        waitFor ("\x01 never shown");
        int waitStatus = 0;
        waitpid (pid, &waitStatus, 0);
        status = shellStatus (waitStatus);
        return status;
    }

    void signal (int number) const { kill (pid, number); }
    const juce::String& getShown() const { return shown; }

private:
    pid_t pid = -1;
    int reading = -1;
    int status = -1;
    juce::String shown;
};

/** The lines the terminal shows, escape sequences and carriage-return rewrites taken apart. */
juce::StringArray shownLines (const juce::String& screen)
{
    juce::StringArray lines;
    lines.addTokens (screen.replace ("\x1b[K", ""), "\r\n", {});
    lines.removeEmptyStrings();
    return lines;
}
} // namespace

TEST (Terminal, KeysActWithoutEnterAndTheTerminalComesBackAsItWas)
{
    TestSupport::TemporaryFolder documents;
    (documents / "go.xml").replaceWithText (goDocument);
    TerminalRun run ({"--simulate", "--definitions", (documents / "go.xml").getFullPathName()}, 60);

    ASSERT_TRUE (run.waitFor ("Press Enter to Go")) << run.getScreen();
    EXPECT_EQ (run.localModes() & (ICANON | ECHO), 0u) << "keys are read one by one, unechoed";

    run.type ("\r");
    ASSERT_TRUE (run.waitFor ("Gone")) << run.getScreen();
    EXPECT_TRUE (run.getScreen().contains ("Press Enter to Go\r\n> Go\r\n")) << "no echoed Enter";

    run.type ("q");
    EXPECT_EQ (run.waitForExit(), 130) << run.getScreen();
    EXPECT_EQ (run.localModes() & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO));
    EXPECT_EQ (
        run.getFolders().logLines()[run.getFolders().logLines().size() - 1].fromFirstOccurrenceOf (" - ", false, false),
        "shutdown");
}

// A package made before signatures: the question waits for one key; only y installs.
TEST (Terminal, FirmwareNotSignedByTrelvoIsInstalledAfterTheKeyY)
{
    const auto putUnsignedPackage = [] (const juce::File& home)
    {
        using Phase = SimulatedFirmwareImage::Phase;
        const std::vector<PackageWriter::Entry> images{{SimulatedFirmwareImage::entryName (Phase::aurelon, "1.3.0"),
                                                        SimulatedFirmwareImage::make (Phase::aurelon, "1.3.0")}};
        EXPECT_EQ (PackageWriter::write (home.getChildFile ("Desktop/aurelon-1.3.0.tfw"), "aurln-fw-1.3.0.sha", images),
                   "");
    };
    TerminalRun run (
        {"--simulate", "aurelon:bootloader", "--simulate-speed", simulatedSpeed, "--until", "Download complete"}, 100,
        putUnsignedPackage);

    ASSERT_TRUE (run.waitFor ("Firmware 1.3.0 is not signed by Trelvo.")) << run.getScreen();
    ASSERT_TRUE (run.waitFor ("This firmware is not signed by Trelvo. Install it anyway? [y/N]")) << run.getScreen();
    EXPECT_FALSE (run.shows ("State: Firmware erase"));

    run.type ("y");
    ASSERT_TRUE (run.waitFor ("Installing it.")) << run.getScreen();
    EXPECT_EQ (run.waitForExit (120000), 0) << run.getFolders().logFile().loadFileAsString();
    EXPECT_TRUE (run.shows ("Installed version: 1.3.0")) << run.getScreen();
    EXPECT_TRUE (run.getFolders().logFile().loadFileAsString().contains (
        "The owner chose to install firmware 1.3.0, which is not signed by Trelvo"));
}

TEST (Terminal, ANarrowTerminalGetsLinesThatFit)
{
    constexpr int columns = 40;
    TerminalRun run ({"--simulate", "aurelon", "--simulate-speed", simulatedSpeed, "--until", "Download complete"},
                     columns);

    EXPECT_EQ (run.waitForExit (120000), 0) << run.getScreen();
    const auto lines = shownLines (run.getScreen());

    for (const auto& line : lines)
        EXPECT_LT (line.length(), columns) << line;

    // Wrapped at word boundaries: the instruction reads the same with its line ends as spaces.
    EXPECT_TRUE (lines.joinIntoString (" ").contains (
        "Connect your Aurelon with its USB cable to this computer and power it on"))
        << run.getScreen();
    EXPECT_TRUE (run.getScreen().contains ("Installing 100% [")) << run.getScreen();
    EXPECT_FALSE (run.getScreen().contains ("Installing 100%\x1b[K\r\n\rInstalling")) << "no progress after 100";
}

// A run that quits ends within some 60 ms of the request (16 to 61 ms measured from the second
// Ctrl-C to the exit), so half a second of real time without an exit tells that the first q did
// not quit; the transfer still goes on for seconds after it.
TEST (Terminal, QuittingDuringAnUpdateAsksFirstAndTheLogSaysItWasInterrupted)
{
    TerminalRun run (fastRunWithALongTransfer, 100, putLongPackageOnTheDesktop);
    ASSERT_TRUE (run.waitFor ("State: " + longTransferState)) << run.getScreen();

    run.type ("q");
    ASSERT_TRUE (run.waitFor ("The update is not finished")) << run.getScreen();
    EXPECT_TRUE (run.waitFor ("the instrument may stay in its bootloader until you install again"));
    EXPECT_EQ (run.waitForExit (500), -1) << "still running after the first q";

    run.type ("\x03"); // Ctrl-C: the terminal sends SIGINT
    EXPECT_EQ (run.waitForExit(), 130) << run.getScreen();

    const auto log = run.getFolders().logFile().loadFileAsString();
    EXPECT_TRUE (log.contains ("Update interrupted (quit by the user) in State '" + longTransferState + "'")) << log;
    EXPECT_TRUE (log.trimEnd().endsWith ("shutdown")) << log;
}

// "At once" is a deadline in real seconds: the wait for the exit is in real time.
TEST (Terminal, SigtermDuringAnUpdateQuitsAtOnce)
{
    TerminalRun run (fastRunWithALongTransfer, 100, putLongPackageOnTheDesktop);
    ASSERT_TRUE (run.waitFor ("State: " + longTransferState)) << run.getScreen();

    run.signal (SIGTERM);
    EXPECT_EQ (run.waitForExit (5000), 143) << run.getScreen();

    const auto log = run.getFolders().logFile().loadFileAsString();
    EXPECT_TRUE (log.contains ("Update interrupted (SIGTERM) in State '" + longTransferState + "'")) << log;
    EXPECT_TRUE (log.trimEnd().endsWith ("shutdown")) << log;
    EXPECT_EQ (run.localModes() & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO));
}

TEST (Terminal, AClosedOutputEndsTheRunCleanly)
{
    // quarn7-updater --text --simulate | head -1
    RunFolders folders;
    int pipeEnds[2];
    ASSERT_EQ (pipe (pipeEnds), 0);
    const auto pid = fork();

    if (pid == 0)
    {
        folders.enterInChild();
        dup2 (pipeEnds[1], STDOUT_FILENO);
        close (pipeEnds[0]);
        close (pipeEnds[1]);
        const int nothing = ::open ("/dev/null", O_RDONLY);
        dup2 (nothing, STDIN_FILENO);
        execUpdater ({"--simulate", "--simulate-speed", simulatedSpeed, "--until", "Download complete"});
    }

    close (pipeEnds[1]);
    juce::String firstLine;
    char c = 0;

    while (::read (pipeEnds[0], &c, 1) == 1 && c != '\n')
        firstLine += c;

    close (pipeEnds[0]);
    EXPECT_EQ (firstLine, "Available version: 1.2.0");

    int waitStatus = 0;
    waitpid (pid, &waitStatus, 0);
    EXPECT_EQ (shellStatus (waitStatus), 141) << "ended by its own choice, not by SIGPIPE";
    EXPECT_FALSE (WIFSIGNALED (waitStatus));

    const auto lines = folders.logLines();
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_TRUE (lines.contains ("The output was closed") ||
                 lines.joinIntoString ("\n").contains ("The output was closed"));
    EXPECT_TRUE (lines[lines.size() - 1].endsWith (" - shutdown")) << lines.joinIntoString ("\n");
}

TEST (Terminal, TheEndOfInputDuringAnUpdateWaitsForItsEnd)
{
    // echo | quarn7-updater --text --simulate aurelon: the input ends while the instrument is erased.
    // Ten times faster than real time, the erase still lasts a second, so the input ends in it.
    RunFolders folders;
    int input[2], output[2];
    ASSERT_EQ (pipe (input), 0);
    ASSERT_EQ (pipe (output), 0);
    const auto pid = fork();

    if (pid == 0)
    {
        folders.enterInChild();
        dup2 (input[0], STDIN_FILENO);
        dup2 (output[1], STDOUT_FILENO);

        for (int fd : { input[0], input[1], output[0], output[1] })
            close (fd);

        execUpdater ({ "--simulate", "aurelon", "--simulate-speed", "10" });
    }

    close (input[0]);
    close (output[1]);
    juce::String shown;
    char buffer[512];
    ssize_t count = 0;

    while (! shown.contains ("State: Firmware erase") && (count = ::read (output[0], buffer, sizeof (buffer))) > 0)
        shown += juce::String::fromUTF8 (buffer, (int) count);

    close (input[1]);

    while ((count = ::read (output[0], buffer, sizeof (buffer))) > 0)
        shown += juce::String::fromUTF8 (buffer, (int) count);

    close (output[0]);
    int waitStatus = 0;
    waitpid (pid, &waitStatus, 0);

    EXPECT_EQ (shellStatus (waitStatus), 0);
    EXPECT_TRUE (shown.contains ("Installing 100%")) << shown;
    EXPECT_FALSE (folders.logFile().loadFileAsString().contains ("Update interrupted"));
}

// The owner of both models with the other model's newer package on the Desktop: it is not
// offered (the log says why), and the instrument's own package is installed.
TEST (Terminal, AnotherModelsPackageOnTheDesktopIsLeftOutWithItsReason)
{
    const auto putQuarn7Package = [] (const juce::File& home)
    { ASSERT_EQ (TestSupport::writeUnsignedPackage (home.getChildFile ("Desktop/q.tfw"), SimulatedInstrument::Model::quarn7, "1.3.0"), ""); };
    TerminalRun run ({"--simulate", "aurelon", "--simulate-speed", simulatedSpeed, "--until", "Download complete"}, 100,
                     putQuarn7Package);

    EXPECT_EQ (run.waitForExit (120000), 0) << run.getScreen();
    EXPECT_TRUE (run.getScreen().contains ("Available version: 1.2.0")) << run.getScreen();
    EXPECT_TRUE (run.getScreen().contains ("Update successful.")) << run.getScreen();
    const auto log = run.getFolders().logFile().loadFileAsString();
    EXPECT_TRUE (log.contains ("Firmware package " + (run.getFolders().home / "Desktop/q.tfw").getFullPathName()
                               + " refused: it is no package for the Aurelon at version 1.3.0: it has no image "
                                 "aurln-fw-1.3.0.syx (sent by state 'Firmware download')"))
        << log;
    EXPECT_FALSE (log.contains ("Transfer of")) << log;
}

// A Desktop of names that are not UTF-8 text, such an argument or environment variable: the
// updater neither crashes nor makes strings of them.
TEST (Terminal, BytesThatAreNotUtf8TextNeverBecomeStrings)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments, environment;
        bool badNamesOnTheDesktop;
        int status;
        std::string err; ///< what standard error holds
    };

    const std::vector<Case> cases {
        { "the Desktop", { "--simulate", "--simulate-speed", simulatedSpeed, "--until", "Idle, device detected" }, {},
          true, 0, "" },
        { "an argument", { "--definitions", std::string (70, '\xf0') }, {}, false, 2,
          "quarn7-updater: argument 2 (\\xf0\\xf0" },
        { "the environment", { "--simulate", "--simulate-speed", simulatedSpeed, "--until", "Idle, device detected" },
          { "LANG=" + std::string (10, '\xf0') }, false, 0,
          "quarn7-updater: warning: the environment variable LANG is not UTF-8 text and is ignored" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RunFolders folders;
        const auto desktop = (folders.home / "Desktop").getFullPathName().toStdString();
        const std::vector<std::string> badNames { desktop + "/" + std::string (250, '\xf0'),
                                                  desktop + "/" + std::string (200, '\xf0') + ".tfw" };

        for (const auto& name : c.badNamesOnTheDesktop ? badNames : std::vector<std::string>())
            std::ofstream {name};

        auto environment = c.environment;
        environment.push_back ("HOME=" + folders.home.get().getFullPathName().toStdString());
        environment.push_back ("XDG_STATE_HOME=" + folders.state.get().getFullPathName().toStdString());
        environment.push_back ("XDG_RUNTIME_DIR=" + folders.runtime.get().getFullPathName().toStdString());
        environment.push_back ("DISPLAY=");
        const auto run = TestSupport::runProgram (TFU_UPDATER_EXECUTABLE, c.arguments, environment);

        // Before the folders go: the framework would list them with its own iterator.
        for (const auto& name : badNames)
            std::remove (name.c_str());

        EXPECT_EQ (run.status, c.status) << run.err;
        EXPECT_NE (run.err.find (c.err), std::string::npos) << run.err;
    }
}

// A document where the simulated instrument is found and the machine then rests: nothing ever
// asks the owner to start an update.
const char* const foundAndRestingDocument = R"xml(<FirmwareUpdaters>
  <FirmwareUpdater deviceName="Quarn 7" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                   initialState="Looking" timeout="3600" timeoutState="Looking">
    <State name="Looking" pollingMode="MIDI Device inquiry">
      <PollingState value="Device detected" gotoState="Found"/>
    </State>
    <State name="Found" pollingMode="none">
      <TextField name="InstructionsField" text="Found it"/>
    </State>
    <State name="Updated" pollingMode="none"/>
  </FirmwareUpdater>
</FirmwareUpdaters>)xml";

// A script reads how the run ended from its exit status and from the outcome event: what became
// of the update, never 0 for one that failed, and a run with --until ends at a failure instead of
// going round the machine for ever (a Quarn 7 package of patch level 0 fails its version check
// after every DSP image: the instrument reports patch 0 as no patch).
TEST (Terminal, TheExitStatusAndTheOutcomeEventSayHowTheRunEnded)
{
    TestSupport::TemporaryFolder documents;
    const auto resting = documents / "resting.xml";
    ASSERT_TRUE (resting.replaceWithText (foundAndRestingDocument));
    const juce::StringArray untilComplete{"--until", "Download complete", "--events", "jsonl"};

    struct Case
    {
        const char* name;
        juce::StringArray arguments;
        std::function<void (const juce::File&)> prepareHome;
        int status;
        const char* result;
        const char* shown; ///< what the prose on standard error says
    };

    auto with = [] (juce::StringArray first, const juce::StringArray& rest)
    {
        first.addArray (rest);
        return first;
    };

    const std::vector<Case> cases{
        {"an Aurelon updated",
         with ({"--simulate", "aurelon", "--simulate-speed", simulatedSpeed}, untilComplete),
         {},
         0,
         "success",
         "Update successful."},
        {"an Aurelon whose version check fails",
         with ({"--simulate", "aurelon", "--simulate-speed", simulatedSpeed, "--firmware", "1.4.0p0"}, untilComplete),
         packageOnTheDesktop (SimulatedInstrument::Model::aurelon, "1.4.0p0"), 5, "failed",
         "Update was not successful. Please try again."},
        {"a Quarn 7 whose DSP check fails",
         with ({"--simulate", "--simulate-speed", simulatedSpeed, "--firmware", "1.4.0p0"}, untilComplete),
         packageOnTheDesktop (SimulatedInstrument::Model::quarn7, "1.4.0p0"), 5, "failed",
         "The installation failed.  Try the installation again"},
        {"no instrument within the time", with ({"--timeout", "2"}, untilComplete),
         packageOnTheDesktop (SimulatedInstrument::Model::quarn7, "1.2.0"), 8, "no device", "Connect USB directly"},
        {"an instrument found that is never restarted",
         {"--simulate", "--simulate-speed", simulatedSpeed, "--definitions", resting.getFullPathName(), "--timeout",
          "6", "--until", "Updated", "--events", "jsonl"},
         {},
         9,
         "timed out",
         "Found it"},
        {"the time ends in the middle of an update",
         with ({"--simulate", "--simulate-speed", simulatedSpeed, "--timeout", "8"}, untilComplete),
         [] (const juce::File& home) { TestSupport::putLongQuarn7PackageOnTheDesktop (home, 256); }, 7, "interrupted",
         "State: DSP download"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = runScripted (c.arguments, c.prepareHome);
        EXPECT_EQ (run.status, c.status) << run.err.getLastCharacters (3000);
        EXPECT_TRUE (run.err.contains (c.shown)) << run.err.getLastCharacters (3000);

        const auto last = run.lastEvent();
        EXPECT_EQ (last["event"].toString(), "outcome") << run.out.getLastCharacters (1000);
        EXPECT_EQ ((int)last["status"], c.status);
        EXPECT_EQ (last["result"].toString(), c.result);
    }
}

// Cancel, as the owner clicks it in the middle of the first image: a run with --until ends with
// the cancel's own status once the machine has said so.
TEST (Terminal, ACancelledUpdateEndsARunWithUntilWithItsOwnStatus)
{
    TerminalRun run ({"--simulate", "--simulate-speed", simulatedSpeed, "--until", "Download complete"}, 100,
                     putLongPackageOnTheDesktop);
    ASSERT_TRUE (run.waitFor ("Press Enter to Cancel")) << run.getScreen();
    ASSERT_TRUE (run.waitFor ("image 1 of 3")) << run.getScreen();

    run.type ("\r");
    EXPECT_EQ (run.waitForExit (60000), 6) << run.getScreen();
    EXPECT_TRUE (run.getScreen().contains ("Update cancelled.")) << run.getScreen();
}

// The note that the instrument is up to date is for one found so before an update: after a
// successful update in this run it would read as if nothing had been installed. Once the update
// is over the owner is told how to quit, and quitting is no interruption.
TEST (Terminal, AfterASuccessfulUpdateNoUpToDateNoteAndQuittingExitsZero)
{
    TerminalRun run ({"--simulate", "--simulate-speed", simulatedSpeed}, 100);
    ASSERT_TRUE (run.waitFor ("Installation successful.", 120000)) << run.getScreen();
    ASSERT_TRUE (run.waitFor ("press q to quit")) << run.getScreen();
    EXPECT_FALSE (run.shows ("it is up to date")) << run.getScreen();
    EXPECT_LT (run.getScreen().indexOf ("Installation successful."), run.getScreen().indexOf ("press q to quit"));

    run.type ("q");
    EXPECT_EQ (run.waitForExit(), 0) << run.getScreen();
}

// The built-in document with a long pause after the DSP image, so that Cancel can be clicked once
// the image has been sent whole: the instrument then comes back with the new version in its
// Identity Reply, although its panel has not been updated.
juce::File documentWithAPauseAfterTheDspImage (const TestSupport::TemporaryFolder& folder)
{
    auto text = DefinitionChoice::builtInDocument();
    const auto dsp = text.indexOf ("name=\"DSP download\"");
    const auto wait = text.indexOf (dsp, "<Wait time=\"3.0\"/>");
    EXPECT_GT (wait, dsp);
    text = text.substring (0, wait) + "<Wait time=\"60.0\"/>" + text.substring (wait + 18);
    const auto file = folder / "StateMachines.xml";
    EXPECT_TRUE (file.replaceWithText (text));
    return file;
}

// A late Cancel: the DSP image was sent, the panel images never were. The instrument reports the
// chosen version all the same; the owner must read that the update is to be finished, not that
// the instrument is up to date.
TEST (Terminal, AfterALateCancelTheUpdateIsToBeFinishedNotUpToDate)
{
    TestSupport::TemporaryFolder documents;
    const auto document = documentWithAPauseAfterTheDspImage (documents);
    TerminalRun run ({"--simulate", "--simulate-speed", simulatedSpeed, "--definitions", document.getFullPathName()},
                     120);
    ASSERT_TRUE (run.waitFor ("Installing 100% image 1 of 3")) << run.getScreen();

    run.type ("\r");
    ASSERT_TRUE (run.waitFor ("Update cancelled.")) << run.getScreen();
    const auto cancelled = run.getScreen().length();

    // The instrument comes back with the DSP's 1.2.0 in its Identity Reply ("although it reports
    // firmware 1.2.0"), or, on a machine slowed down, is first found in its bootloader: either way
    // the update is named unfinished.
    EXPECT_TRUE (run.waitFor ("The update of this Quarn 7 did not finish:")) << run.getScreen();

    if (run.getScreen().substring (cancelled).contains ("Installed version: 1.2.0"))
    {
        EXPECT_TRUE (run.waitFor ("The update of this Quarn 7 did not finish: although it reports firmware 1.2.0, "
                                  "install again to finish it."))
            << run.getScreen();
    }

    // Nothing to finish is said while no instrument is there.
    const auto afterTheCancel = run.getScreen().substring (cancelled).replace ("\r\n", " ");
    EXPECT_FALSE (afterTheCancel.contains ("it is up to date")) << afterTheCancel;
    EXPECT_FALSE (afterTheCancel.contains ("Installed version: No device The update")) << afterTheCancel;
}

// Between the phases the instrument restarts and the machine takes no click: the button left on
// the screen from the transfer before is no way to cancel, and Enter says so instead of echoing a
// click that nothing acts on.
TEST (Terminal, EnterWhileTheInstrumentRestartsSaysWhyNothingIsClicked)
{
    TerminalRun run ({"--simulate", "--simulate-speed", "5"}, 120);
    ASSERT_TRUE (run.waitFor ("State: Waiting for reattach, DSP", 120000)) << run.getScreen();

    run.type ("\r");
    EXPECT_TRUE (run.waitFor ("the instrument is restarting; this step cannot be cancelled")) << run.getScreen();
    ASSERT_TRUE (run.waitFor ("State: Panel erase")) << run.getScreen();

    const auto restart = run.getScreen().fromFirstOccurrenceOf ("State: Waiting for reattach, DSP", false, false);
    EXPECT_FALSE (restart.upToFirstOccurrenceOf ("State: Panel erase", false, false).contains ("> Cancel")) << restart;

    // The next phase takes Cancel again, and says so.
    EXPECT_TRUE (run.waitFor ("Panel erase\r\nBeginning second installation phase ...\r\nPress Enter to Cancel"))
        << run.getScreen();
}

// After the first q, any key but q answers the question "no": a q typed long after is a new
// request, which asks again instead of quitting at once.
TEST (Terminal, AnyOtherKeyAfterTheFirstQGoesOnAndTheNextQAsksAgain)
{
    TerminalRun run (fastRunWithALongTransfer, 100, putLongPackageOnTheDesktop);
    ASSERT_TRUE (run.waitFor ("State: " + longTransferState)) << run.getScreen();

    run.type ("q");
    ASSERT_TRUE (run.waitFor ("The update is not finished")) << run.getScreen();
    run.type ("x");
    ASSERT_TRUE (run.waitFor ("Going on with the update.")) << run.getScreen();

    run.type ("q");
    const auto questions = [&run]
    {
        const auto screen = run.getScreen();
        int count = 0;

        for (int at = screen.indexOf ("The update is not finished"); at >= 0;
             at = screen.indexOf (at + 1, "The update is not finished"))
            ++count;

        return count;
    };

    for (int i = 0; i < 100 && questions() < 2; ++i)
        run.waitFor ("a text that never comes", 100);

    EXPECT_EQ (questions(), 2) << run.getScreen();
    EXPECT_EQ (run.waitForExit (500), -1) << "the second q asked again instead of quitting";
}

// A package named on the command line that cannot be used is named with the reason, and the run
// ends as one without a package: it never goes on with another package found elsewhere.
TEST (Terminal, APackageNamedOnTheCommandLineThatIsRefusedIsNamedWithTheReason)
{
    TestSupport::TemporaryFolder downloads;
    const auto broken = downloads / "broken.tfw";
    ASSERT_TRUE (broken.replaceWithText ("not a package"));

    for (const bool otherPackage : {false, true})
    {
        SCOPED_TRACE (otherPackage ? "another package on the Desktop" : "no other package");
        const auto run =
            runScripted ({"--package", broken.getFullPathName(), "--until", "Download complete", "--events", "jsonl"},
                         otherPackage ? packageOnTheDesktop (SimulatedInstrument::Model::quarn7, "1.2.0")
                                      : std::function<void (const juce::File&)>());
        EXPECT_EQ (run.status, 3) << run.err;
        EXPECT_TRUE (run.err.contains ("The firmware package " + broken.getFullPathName() +
                                       " cannot be used: not a ZIP archive."))
            << run.err;
        EXPECT_FALSE (
            run.err.contains ("Folders searched: ") &&
            run.err.fromFirstOccurrenceOf ("Folders searched: ", false, false).contains (broken.getFullPathName()))
            << run.err;
        EXPECT_EQ (run.lastEvent()["result"].toString(), "no package");
        EXPECT_FALSE (run.err.contains ("State: ")) << run.err;
    }
}

// A device the document has no machine for is bad usage, and the devices it has are named.
TEST (Terminal, AnUnknownDeviceIsBadUsageNamingTheDevicesThereAre)
{
    const auto run = runScripted ({"--device", "Nope", "--until", "Download complete", "--events", "jsonl"},
                                  packageOnTheDesktop (SimulatedInstrument::Model::quarn7, "1.2.0"));
    EXPECT_EQ (run.status, 2) << run.err;
    EXPECT_TRUE (run.err.contains ("the definition document has no machine for 'Nope' (devices: 'Aurelon', 'Quarn 7')"))
        << run.err;
    EXPECT_EQ (run.lastEvent()["result"].toString(), "bad usage");
}

// The version is one form, "quarn7-updater VERSION", as the toolbox's "tfu VERSION".
TEST (Terminal, TheVersionNamesTheProgram)
{
    for (const auto* option : {"--version"})
    {
        const auto run = runScripted ({option});
        EXPECT_EQ (run.status, 0);
        EXPECT_EQ (run.out, "quarn7-updater 1.0.1p5\n");
    }
}

// A file manager opens a package with the updater by naming it alone (the menu entry's %f): it is
// offered as with --package.
TEST (Terminal, APackageNamedAloneIsOfferedAsWithPackage)
{
    TestSupport::TemporaryFolder downloads;
    const auto package = downloads / "quarn7-1.3.0.tfw";
    ASSERT_EQ (DemoPackages::write (package, SimulatedInstrument::Model::quarn7, "1.3.0"), juce::String());

    const auto run = runScripted ({package.getFullPathName(), "--simulate", "--simulate-speed", simulatedSpeed,
                                   "--firmware", "1.3.0", "--until", "Idle, device detected"});
    EXPECT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("Available version: 1.3.0")) << run.out;

    const auto two = runScripted ({package.getFullPathName(), package.getFullPathName()});
    EXPECT_EQ (two.status, 2);
    EXPECT_TRUE (two.err.contains ("one package file")) << two.err;
}

// Without XDG_RUNTIME_DIR the session's lock is in the user's state folder, and it still keeps a
// second updater of the session from running.
TEST (Terminal, WithoutARuntimeFolderTheLockIsInTheStateFolder)
{
    RunFolders folders;
    const juce::StringArray arguments { "--simulate", "--until", "Download complete" };
    PipedRun first (folders, arguments, false);
    ASSERT_TRUE (first.waitFor ("State: Idle, no device")) << first.getShown();

    const auto locks = folders.state.get().getChildFile ("Trelvo Firmware Updater/locks");
    EXPECT_TRUE (locks.isDirectory());
    EXPECT_GT (locks.getNumberOfChildFiles (juce::File::findFiles), 0);
    EXPECT_EQ (folders.runtime.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    PipedRun second (folders, arguments, false);
    EXPECT_EQ (second.waitForExit(), 4) << second.getShown();
    EXPECT_TRUE (second.getShown().contains ("another updater is running in this session (process "
                                             + juce::String (first.getPid()) + ","))
        << second.getShown();

    first.signal (SIGTERM);
    EXPECT_EQ (first.waitForExit(), 143) << first.getShown();
}

TEST (QuitSignals, SigtermEndsAProcessWhoseMessageThreadNoLongerAnswers)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded process";
#endif

    struct Case
    {
        const char* name;
        bool answers; ///< the process ends its watch in time
        int status;
    };

    const Case cases[] = {{"no answer", false, 143}, {"clean end", true, 7}};

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto pid = fork();

        if (pid == 0)
        {
            {
                QuitSignals signals (300);
                raise (SIGTERM);

                if (!c.answers)
                    std::this_thread::sleep_for (std::chrono::seconds (20)); // a hung message thread
            }

            _exit (7);
        }

        int waitStatus = 0;
        waitpid (pid, &waitStatus, 0);
        EXPECT_EQ (shellStatus (waitStatus), c.status);
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10));
    }
}
