#include "TextFrontEnd.h"

#include "ApplicationFolders.h"
#include "ButtonAvailability.h"
#include "CommandLineOptions.h"
#include "DefinitionChoice.h"
#include "EventStream.h"
#include "ExitStatus.h"
#include "FirmwareComparison.h"
#include "PackageProblem.h"
#include "ProjectInfo.h"
#include "RunOutcome.h"
#include "SimulatedTime.h"
#include "Simulation.h"
#include "engine/FirmwareUpdater.h"
#include "engine/FirmwareUpdaterException.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "engine/UpdateWatch.h"
#include "native/QuitSignalWatcher.h"
#include "packages/FirmwarePackages.h"
#include "platform/SessionLock.h"
#include "support/Clock.h"
#include "support/Logging.h"
#include "support/ProgramInput.h"
#include "support/TerminalText.h"
#include "support/ThreadStop.h"

#include <juce_events/juce_events.h>

#if JUCE_LINUX
namespace juce
{
// JUCE's Linux message queue: handles one message, waiting for one when there is none.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce
#endif

#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{
/** The outcome event's "result" for a run that ended before its engine ran. */
juce::String resultOfStartUp (int status)
{
    switch (status)
    {
    case ExitStatus::faultyDocument:
        return "faulty document";
    case ExitStatus::badUsage:
        return "bad usage";
    case ExitStatus::noPackage:
        return "no package";
    case ExitStatus::sessionHeld:
        return "session held";
    default:
        break;
    }

    return "done";
}

/** Calls back once on the message thread after a real time, or never when it goes first. */
class RunTimeLimit : private juce::Timer
{
public:
    RunTimeLimit (double seconds, std::function<void()> reachedToCall) : reached (std::move (reachedToCall))
    {
        if (seconds > 0.0)
            startTimer (juce::jmax (1, juce::roundToInt (seconds * 1000.0)));
    }

    ~RunTimeLimit() override { stopTimer(); }

private:
    void timerCallback() override
    {
        stopTimer();
        reached();
    }

    std::function<void()> reached;
};

/** What the terminal was like before keys were read one by one; restored on every way out. */
struct SavedTerminal
{
    int fd = -1;
    struct termios settings {};
};

SavedTerminal savedTerminal;

void restoreTerminal()
{
    if (savedTerminal.fd >= 0)
        tcsetattr (savedTerminal.fd, TCSANOW, &savedTerminal.settings);
}

/** Reads keys as they are pressed, with no echo, while it lives, when input is a terminal. Ctrl-C
    still raises SIGINT. A SIGTERM that ends the process past its grace time restores it too. */
class RawKeys
{
public:
    explicit RawKeys (int input)
    {
        struct termios settings {};

        if (! isatty (input) || tcgetattr (input, &settings) != 0)
            return;

        savedTerminal = { input, settings };
        QuitSignals::setLastWords (restoreTerminal);
        settings.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        active = tcsetattr (input, TCSANOW, &settings) == 0;
    }

    ~RawKeys()
    {
        if (savedTerminal.fd < 0)
            return;

        restoreTerminal();
        savedTerminal.fd = -1;
        QuitSignals::setLastWords (nullptr);
    }

    bool isActive() const { return active; }

private:
    bool active = false;

    JUCE_DECLARE_NON_COPYABLE (RawKeys)
};

/** Reads what the user types on its own thread and queues it for the message thread: each key
    when the terminal hands them over one by one, else a line at a time. It sleeps in poll on
    the input and on a pipe that its destructor writes to, so that it stops at once. */
class KeyReader : public juce::Thread
{
public:
    enum class Key
    {
        enter,
        quit,
        yes, ///< y, for a question
        no,  ///< n
        endOfInput,
        other
    };

    KeyReader (int inputToRead, bool keyByKey) : juce::Thread ("KeyReader"), input (inputToRead), raw (keyByKey)
    {
        if (::pipe (wake) != 0)
            wake[0] = wake[1] = -1;

        startThread();
    }

    ~KeyReader() override
    {
        signalThreadShouldExit();

        if (wake[1] >= 0)
            (void) ! ::write (wake[1], "x", 1);

        stopThreadPatiently (*this);

        for (auto descriptor : wake)
            if (descriptor >= 0)
                ::close (descriptor);
    }

    std::vector<Key> take()
    {
        const juce::ScopedLock sl (lock);
        std::vector<Key> taken;
        taken.swap (keys);
        return taken;
    }

    void run() override
    {
        // Input comes from outside: a line longer than this is cut, not collected without end.
        constexpr size_t maxLineLength = 256;
        std::string line;

        while (! threadShouldExit())
        {
            // Sleeps until input comes or the destructor writes to the wake pipe.
            pollfd requests[] { { input, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
            const int ready = ::poll (requests, wake[0] >= 0 ? 2 : 1, wake[0] >= 0 ? -1 : 100);

            if (threadShouldExit())
                return;

            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;

            char buffer[256];
            const auto count = ready > 0 ? ::read (input, buffer, sizeof (buffer)) : -1;

            if (count < 0 && errno == EINTR)
                continue;

            if (count <= 0)
            {
                add (Key::endOfInput);
                return;
            }

            if (raw)
            {
                addKeys (buffer, (size_t) count);
                continue;
            }

            for (ssize_t i = 0; i < count; ++i)
            {
                if (buffer[i] == '\n')
                {
                    add (classify (line));
                    line.clear();
                }
                else if (line.size() < maxLineLength)
                {
                    line += buffer[i];
                }
            }
        }
    }

private:
    static Key classify (const std::string& line)
    {
        const auto text = juce::String (line).trim();

        if (text.isEmpty())
            return Key::enter;

        if (text.equalsIgnoreCase ("y") || text.equalsIgnoreCase ("yes"))
            return Key::yes;

        if (text.equalsIgnoreCase ("n") || text.equalsIgnoreCase ("no"))
            return Key::no;

        return text.equalsIgnoreCase ("q") ? Key::quit : Key::other;
    }

    /** One key per byte, but one "other" per read, so that an arrow key's escape sequence is one. */
    void addKeys (const char* bytes, size_t count)
    {
        bool otherAdded = false;

        for (size_t i = 0; i < count; ++i)
        {
            const char c = bytes[i];

            if (c == '\r' || c == '\n')
                add (Key::enter);
            else if (c == 'q' || c == 'Q')
                add (Key::quit);
            else if (c == 4) // Ctrl-D: the owner means to quit, so it asks as q does
                add (Key::quit);
            else if (c == 'y' || c == 'Y')
                add (Key::yes);
            else if (c == 'n' || c == 'N')
                add (Key::no);
            else if (! otherAdded)
                add (Key::other), otherAdded = true;
        }
    }

    void add (Key key)
    {
        {
            const juce::ScopedLock sl (lock);
            keys.push_back (key);
        }

        // The front end's loop sleeps until a message comes: this one wakes it for the key.
        juce::MessageManager::callAsync ([] {});
    }

    const int input;
    const bool raw;
    int wake[2] { -1, -1 };
    juce::CriticalSection lock;
    std::vector<Key> keys;
};

/** Handles the messages that have come, or sleeps until one comes: the front end's loop checks
    its state after each, and nothing wakes it in between. */
void waitForMessages()
{
#if JUCE_LINUX
    // JUCE's own loop with a time limit polls its queue every millisecond; this one blocks in it.
    juce::dispatchNextMessageOnSystemQueue (false);
#else
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
#endif
}

/** The terminal's width in columns, 80 when it cannot be known. */
int terminalColumns()
{
    winsize size {};

    if (ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;

    return 80;
}

/** Text wrapped at word boundaries to lines of at most width characters; words longer than a
    line are cut. */
juce::StringArray wrap (const juce::String& text, int width)
{
    juce::StringArray lines;

    for (const auto& paragraph : juce::StringArray::fromLines (text))
    {
        juce::String line;

        for (auto word : juce::StringArray::fromTokens (paragraph, " ", {}))
        {
            if (word.isEmpty())
                continue;

            while (word.length() > width)
            {
                if (line.isNotEmpty())
                    lines.add (line), line.clear();

                lines.add (word.substring (0, width));
                word = word.substring (width);
            }

            if (line.isEmpty())
                line = word;
            else if (line.length() + 1 + word.length() <= width)
                line << " " << word;
            else
                lines.add (line), line = word;
        }

        lines.add (line);
    }

    return lines;
}

juce::String minutesAndSeconds (double seconds)
{
    const auto whole = juce::jmax (0, (int) (seconds + 0.5));
    return juce::String::formatted ("%d:%02d", whole / 60, whole % 60);
}

/** The progress of a transfer as one line of at most width characters: percent, which image of
    how many, a bar and the time left: for the whole update when the sending time of the images
    after this one is known (secondsAfter, else negative), for this image otherwise. */
juce::String progressLine (double progress, double elapsedSeconds, int image, int images, double secondsAfter,
                           int width)
{
    const auto percent = (int) (progress * 100.0);
    const auto head = juce::String::formatted ("Installing %3d%%", percent)
                      + (images > 1 && image > 0 ? " image " + juce::String (image) + " of " + juce::String (images)
                                                 : juce::String());
    juce::String tail;

    if (progress > 0.0 && progress < 1.0)
    {
        const auto thisImage = elapsedSeconds * (1.0 - progress) / progress;
        tail = secondsAfter >= 0.0 ? minutesAndSeconds (thisImage + secondsAfter) + " left"
                                   : minutesAndSeconds (thisImage) + " left for this image";
    }

    const auto barWidth = juce::jmin (30, width - head.length() - tail.length() - 4);

    if (barWidth < 5)
        return (head + " " + tail).trimEnd().substring (0, width);

    const auto filled = juce::jlimit (0, barWidth, (int) (progress * barWidth));
    return (head + " [" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString (".", barWidth - filled)
           + "] " + tail).trimEnd();
}

constexpr const char* unsignedFirmwareQuestion = "This firmware is not signed by Trelvo. Install it anyway?";

/** A line for people on a stream of the terminal's: names and texts in it come from outside. */
void tell (std::ostream& stream, const juce::String& text)
{
    stream << TerminalText::escapeLines (text) << std::endl;
}

/** The engine's front end in the terminal: one line per report, Enter clicks the enabled button.
    While an update is under way the first q or Ctrl-C asks and the second quits. Before firmware
    that is not signed by Trelvo is installed, the owner is asked once (y installs it). */
class TextFrontEnd : public FirmwareUpdaterCallback
{
public:
    TextFrontEnd (const CommandLineOptions& optionsToUse, std::ostream& outStream, std::ostream& errStream,
                  bool outIsTerminal)
        : options (optionsToUse), out (outStream), err (errStream), terminal (outIsTerminal)
    {
    }

    UpdateWatch& getWatch() { return watch; }

    /** The outcome event's "result" of the run, once it has ended. */
    juce::String getResultName() const { return resultName.isNotEmpty() ? resultName : "bad usage"; }

    /** Reports go through events first (--events), then on as usual. Call before run(). */
    void setEventStream (EventStream* stream) { events = stream; }

    ~TextFrontEnd() override
    {
        // The engine first: its thread may still be handing a report to this object.
        engine.reset();
        simulation.reset();
    }

    int run (int input)
    {
        // From the start: a signal while the engine is made is acted on once the loop runs.
        const QuitSignalWatcher signals ([this] (QuitSignals::Signal signal) { onSignal (signal); });
        juce::String holder;
        const auto lock = SessionLock::acquire (options.input, options.output, holder);

        if (lock == nullptr)
        {
            tell (err, juce::String ("quarn7-updater: ") + holder + ".");
            return ExitStatus::sessionHeld;
        }

        if (options.simulate)
        {
            juce::String error;
            simulation = Simulation::create (options.simulation, error);

            if (simulation == nullptr)
            {
                tell (err, juce::String ("quarn7-updater: --simulate: ") + error);
                return ExitStatus::badUsage;
            }
        }

        tfu_log_enable();
        const int status = runWithLog (input);
        endProgressLine();

        if (resultName.isEmpty())
            resultName = resultOfStartUp (status);

        // The engine first: until its thread has ended, a poll may still log its result.
        engine.reset();
        FirmwareUpdater::_MIDISelector.setInstrumentListener (nullptr);
        tfu_log ("shutdown");
        tfu_log_stop();
        return status;
    }

    void stateChanged (juce::String previousState, juce::String newState) override
    {
        tfu_log ("State '" + newState + "' (from State '" + previousState + "')");
        say ("State: " + TerminalText::escape (newState));
        outcome.stateEntered (newState, watch.getTracker().isUnderWay());
        stateName = newState;

        // A state that takes the button's click reports the button itself, which announces it.
        if (!buttonTakesClick())
            announcedButton.clear();

        if (! watch.getTracker().isUnderWay())
            quitAsked = false;

        if (simulation != nullptr)
            simulation->stateChanged (previousState, newState);
    }

    void updateTextField (juce::String name, juce::String text, bool visible) override
    {
        if (simulation != nullptr)
            simulation->updateTextField (name, text, visible);

        if (! visible)
            return;

        if (name == "InstructionsField")
        {
            sayWhenChanged (shownInstructions, text.trim());
        }
        else if (name == "InstalledVersion")
        {
            sayWhenChanged (shownInstalledVersion, "Installed version: " + text);
            adviseOnVersion (text);
        }
        else if (name == "AvailableVersion")
        {
            sayWhenChanged (shownAvailableVersion, "Available version: " + text);
        }

        // After the text: what the run makes of it comes second.
        outcome.textShown (name, text);
    }

    void updateButton (juce::String name, juce::String text, bool enabled) override
    {
        if (simulation != nullptr)
            simulation->updateButton (name, text, enabled);

        buttonName = name;
        buttonText = text;
        buttonEnabled = enabled;
        showButton();
    }

    void print (juce::String text, bool) override { say (text); }

    UnsignedFirmwareAnswer askToInstallUnsignedFirmware (juce::String version, juce::String signature) override
    {
        juce::ignoreUnused (version, signature); // said at the start

        if (inputClosed)
        {
            say (juce::String (unsignedFirmwareQuestion) + " [y/N] no (there is no input to answer it)");
            answered (false);
            return UnsignedFirmwareAnswer::refuse;
        }

        say (juce::String (unsignedFirmwareQuestion) + " [y/N]");
        unsignedQuestionOpen = true;
        return UnsignedFirmwareAnswer::later;
    }

    void engineStopDelayed (int) override { say ("Waiting for the updater to stop ..."); }

    void downloadingProgress (double progress) override
    {
        const auto& tracker = watch.getTracker();

        if (progress <= 0.0)
        {
            transferStart = Clock::current().nowMs();
            shownTenths = 0;
            endProgressLine();
            return;
        }

        const auto elapsed = (Clock::current().nowMs() - transferStart) / 1000.0;

        if (terminal)
        {
            const auto line = progressLine (progress, elapsed, tracker.getImageNumber(), tracker.getImageCount(),
                                            secondsAfterImage (tracker.getImageNumber()), columns() - 1);
            write ("\r" + line + "\x1b[K");
            progressLineOpen = true;

            if (progress >= 1.0)
                endProgressLine();
        }
        else if ((int) (progress * 10.0) > shownTenths)
        {
            shownTenths = (int) (progress * 10.0);
            say (progressLine (progress, elapsed, tracker.getImageNumber(), tracker.getImageCount(),
                               secondsAfterImage (tracker.getImageNumber()), 80));
        }
    }

private:
    int runWithLog (int input)
    {
        auto searched = ApplicationFolders::getFirmwareFolders();

        if (simulation != nullptr)
        {
            simulation->addFirmwareFolder (searched);
            simulation->setButtonClicker ([this] (juce::String name) { click (name); });
        }

        const auto signatures = options.signaturePolicy ([this] (const juce::String& line)
                                                         { tell (err, "quarn7-updater: " + line + "."); });

        auto folders = options.withPackage (searched);

        const auto definitionFile =
            options.definitions != juce::File() ? options.definitions : ApplicationFolders::getDefinitionFile();

        try
        {
            engine = DefinitionChoice::createEngine (
                definitionFile, DefinitionChoice::builtInDocument(), options.deviceName,
                events != nullptr ? static_cast<FirmwareUpdaterCallback*> (events) : &watch, folders, signatures);
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException& exception)
        {
            tell (err, exception.getReason());
            return ExitStatus::faultyDocument;
        }

        // A quit signal stops discovery short: the packages it left out are no answer, the signal is.
        if (FirmwarePackages::shouldStop())
            return statusOfTheQuitSignal();

        const auto* machine = engine->getStatesMachine();

        if (machine == nullptr)
        {
            tell (err,
                  "quarn7-updater: --device: " + DefinitionChoice::noMachineFor (options.deviceName, definitionFile,
                                                                                 DefinitionChoice::builtInDocument()));
            return ExitStatus::badUsage;
        }

        if (options.until.isNotEmpty() && machine->findState (options.until) == nullptr)
        {
            juce::StringArray names;

            for (const auto& entry : machine->_states)
                names.add ("'" + TerminalText::escape (entry.first) + "'");

            tell (err, juce::String ("quarn7-updater: --until: the machine for '") + options.deviceName +
                           "' has no state '" + options.until + "' (states: " + names.joinIntoString (", ") + ")");
            return ExitStatus::badUsage;
        }

        if (auto problem = packageArgumentProblem(); problem.isNotEmpty())
        {
            tell (err, problem);
            return ExitStatus::noPackage;
        }

        if (engine->getAvailableFirmwares().isEmpty())
        {
            tell (err,
                  juce::String ("No firmware file was found.\nFolders searched: ") + searched.joinIntoString (", "));

            for (const auto& skipped : engine->getSkippedFirmwares())
                tell (err, juce::String ("Left out: ") + skipped);

            tfu_log ("No firmware file was found in " + searched.joinIntoString (", "));
            return ExitStatus::noPackage;
        }

        chosenVersion = options.firmware.isNotEmpty() ? options.firmware : engine->getLatestAvailableFirmware();

        if (! engine->selectFirmware (chosenVersion))
        {
            tell (err, juce::String ("No firmware package of version ") + chosenVersion +
                           " was found (available: " + engine->getAvailableFirmwares().joinIntoString (", ") + ").");
            return ExitStatus::noPackage;
        }

        if (const auto problem = selectPorts(); problem.isNotEmpty())
        {
            tell (err, juce::String ("quarn7-updater: ") + problem);
            return ExitStatus::badUsage;
        }

        say ("Available version: " + chosenVersion);
        say ("Firmware " + chosenVersion + " is " + engine->getFirmwareSignature (chosenVersion).describe() + ".");
        watch.watch (*machine);
        outcome.watch (*machine);
        outcome.setEndListener ([this] (RunOutcome::Result result) { updateEnded (result); });
        estimateSendingTimes();

        if (const auto midiProblem = FirmwareUpdater::_MIDISelector.getMidiServices().getProblem(); midiProblem.isNotEmpty())
            tell (err, juce::String ("quarn7-updater: ") + midiProblem +
                           "; no instrument can be found until that is mended.");

        // Called on the engine thread once a state's instructions have run; the message comes
        // after the state's reports and before those of the next state.
        engine->setStateSettledListener (
            [this] (const juce::String& state)
            { juce::MessageManager::callAsync ([this, state] { stateSettled (state); }); });

        // The message is shown as the instructions; the run ends with the status of no package.
        engine->setUpdateRefusedListener ([this] (const juce::String&) {
            juce::MessageManager::callAsync ([this] { updateRefused = true; });
        });

        // Which instrument is updated: told on the engine thread, said by the loop.
        FirmwareUpdater::_MIDISelector.setInstrumentListener ([] { juce::MessageManager::callAsync ([] {}); });

        const RawKeys rawKeys (input);
        KeyReader keys (input, rawKeys.isActive());
        const RunTimeLimit timeLimit (options.timeoutSeconds, [this] { timedOut = true; });
        engine->start();
        const auto howItEnded = runLoop (keys);

        switch (howItEnded)
        {
        case RunOutcome::Ending::terminated:
            watch.noteQuit ("SIGTERM");
            break;
        case RunOutcome::Ending::outputClosed:
            watch.noteQuit ("output closed");
            break;
        case RunOutcome::Ending::quit:
            watch.noteQuit ("quit by the user");
            break;
        case RunOutcome::Ending::timeout:
            watch.noteQuit ("--timeout");
            break;
        case RunOutcome::Ending::asked:
        case RunOutcome::Ending::endOfInput:
        case RunOutcome::Ending::refused:
            break;
        }

        resultName = outcome.resultName (howItEnded);
        return outcome.exitStatus (howItEnded);
    }

    /** With --until, the run ends in that state, or in the state where an update failed or was
        cancelled, once its instructions have run. */
    void stateSettled (const juce::String& state)
    {
        if (options.until.isEmpty())
            return;

        const auto lastEnd = outcome.getLastEnd();
        const bool updateFailed = (lastEnd == RunOutcome::Result::failed || lastEnd == RunOutcome::Result::cancelled) &&
                                  !outcome.isUpdateOpen() && outcome.getLastEndState() == state;

        if (state == options.until || updateFailed)
            untilReached = true;
    }

    /** After a success the owner is told how to leave; the run goes on until then. */
    void updateEnded (RunOutcome::Result result)
    {
        if (result == RunOutcome::Result::success && options.until.isEmpty())
            say ("The update is finished: press q to quit.");
    }

    /** Why the package named by --package is not offered, as discovery found; empty when it is
        (or none was named). */
    juce::String packageArgumentProblem() const
    {
        return PackageProblem::ofNamed (options.package, engine->getSkippedFirmwares());
    }

    /** Sets the chosen ports before the engine starts, so that its first run uses them. */
    juce::String selectPorts()
    {
        auto input = options.input;
        auto output = options.output;

        if (input.isNotEmpty() && ! FirmwareUpdater::_MIDISelector.selectMidiInputByName (input))
            return "no MIDI input '" + input + "' (inputs: " + engine->getAvailableMidiInputs().joinIntoString (", ")
                   + ")" + midiProblemSuffix();

        if (output.isNotEmpty() && ! FirmwareUpdater::_MIDISelector.selectMidiOutputByName (output))
            return "no MIDI output '" + output
                   + "' (outputs: " + engine->getAvailableMidiOutputs().joinIntoString (", ") + ")" + midiProblemSuffix();

        return {};
    }

    static juce::String midiProblemSuffix()
    {
        const auto problem = FirmwareUpdater::_MIDISelector.getMidiServices().getProblem();
        return problem.isEmpty() ? juce::String() : "; " + problem;
    }

    /** Once the delivery of a quit signal that came has arrived, the status it asks for. */
    int statusOfTheQuitSignal()
    {
        while (! ending.has_value())
            waitForMessages();

        resultName = outcome.resultName (*ending);
        return outcome.exitStatus (*ending);
    }

    RunOutcome::Ending runLoop (KeyReader& keys)
    {
        for (;;)
        {
            waitForMessages();
            sayInstrument();

            if (untilReached)
                return RunOutcome::Ending::asked;

            // A signal first: its stop may be what cut short the package's check before the update.
            if (ending.has_value())
                return *ending;

            if (updateRefused)
                return RunOutcome::Ending::refused;

            if (outputClosed)
                return RunOutcome::Ending::outputClosed;

            if (timedOut)
                return RunOutcome::Ending::timeout;

            for (auto key : keys.take())
            {
                if (key == KeyReader::Key::endOfInput)
                    inputClosed = true;

                // Only a yes installs what is not signed by Trelvo; any other key says no.
                if (unsignedQuestionOpen)
                {
                    answered (key == KeyReader::Key::yes);

                    if (key != KeyReader::Key::quit && key != KeyReader::Key::endOfInput)
                        continue;
                }

                switch (key)
                {
                    case KeyReader::Key::enter:
                        if (quitAsked)
                            goOn();
                        else if (buttonTakesClick())
                            click (buttonName);
                        else if (const auto reason = whyNoClick(); reason.isNotEmpty())
                            say ("(nothing to click now: " + reason + "; q quits)");
                        else
                            say ("(nothing to click now; q quits)");
                        break;
                    case KeyReader::Key::quit:
                        requestQuit();
                        break;
                    case KeyReader::Key::endOfInput:
                        // A scripted run with --until goes on without input.
                        inputEnded = options.until.isEmpty();
                        break;
                    case KeyReader::Key::yes:
                    case KeyReader::Key::no:
                    case KeyReader::Key::other:
                        // Any other key answers the quit question "no".
                        if (quitAsked)
                            goOn();
                        else
                            say ("Enter clicks the enabled button, q quits.");
                        break;
                }
            }

            if (ending.has_value())
                return *ending;

            // The end of input never cuts an update short: the run ends once it is over.
            if (inputEnded && !watch.getTracker().isUnderWay() && !outcome.isUpdateOpen())
                return RunOutcome::Ending::endOfInput;
        }
    }

    void onSignal (QuitSignals::Signal signal)
    {
        if (signal == QuitSignals::Signal::terminate)
            ending = RunOutcome::Ending::terminated;
        else
            requestQuit();
    }

    /** Quits, but asks first while an update is under way; the second request quits. */
    void requestQuit()
    {
        if (watch.getTracker().isUnderWay() && ! quitAsked)
        {
            quitAsked = true;
            say ("The update is not finished: if you quit now, the instrument may stay in its bootloader until you "
                 "install again. Press q or Ctrl-C again to quit, any other key to go on.");
            return;
        }

        ending = RunOutcome::Ending::quit;
    }

    /** The owner's answer to the question about unsigned firmware, to the engine. */
    void answered (bool install)
    {
        unsignedQuestionOpen = false;
        say (install ? "Installing it." : "Not installed: nothing was sent to the instrument.");

        if (events != nullptr)
            events->unsignedFirmwareAnswered (install);

        if (engine != nullptr)
            engine->answerUnsignedFirmwareQuestion (install);
    }

    void goOn()
    {
        quitAsked = false;
        say ("Going on with the update.");
    }

    /** How long the sender takes for each image of the chosen package, from the document's pacing;
        negative for an image the package does not hold. Before the engine starts: it reads the
        package as the engine thread does. */
    void estimateSendingTimes()
    {
        sendingSeconds.clear();

        for (const auto& image : watch.getTracker().getImages())
        {
            const auto bytes = engine->getSelectedFirmwareImageSize (image.messageKind);
            sendingSeconds.push_back (bytes >= 0 ? image.secondsToSend (bytes) : -1.0);
        }
    }

    /** The sending time of the images after image number (1-based), negative when unknown. */
    double secondsAfterImage (int number) const
    {
        if (number <= 0)
            return -1.0;

        double total = 0.0;

        for (size_t i = (size_t) number; i < sendingSeconds.size(); ++i)
        {
            if (sendingSeconds[i] < 0.0)
                return -1.0;

            total += sendingSeconds[i];
        }

        return total;
    }

    /** The note beside the installed version, once for each version and note; none while an
        update is under way and none in a version check, which tells the outcome itself; while no
        instrument is there, only an unfinished update of an earlier run is named. */
    void adviseOnVersion (const juce::String& installed)
    {
        if (watch.getTracker().isUnderWay() || outcome.isInAVersionCheck())
            return;

        const auto advice =
            FirmwareComparison::noteFor (outcome.lastUpdate(), !outcome.isWaitingForAnInstrument(), options.deviceName,
                                         installed, chosenVersion);

        if (advice.isNotEmpty() && (installed != advisedFor || advice != advised))
            say (advice);

        advisedFor = installed;
        advised = advice;
    }

    /** Enter clicks the button only where the machine takes its click. */
    bool buttonTakesClick() const
    {
        return buttonEnabled && engine != nullptr &&
               ButtonAvailability::takesClick (engine->getStatesMachine(), stateName, buttonName);
    }

    juce::String whyNoClick() const
    {
        return buttonEnabled ? ButtonAvailability::reasonForNoClick (watch.getTracker().isUnderWay()) : juce::String();
    }

    /** Says what Enter clicks, each time a button comes to take clicks or changes its caption. */
    void showButton()
    {
        const auto clickable = buttonTakesClick() ? buttonText : juce::String();

        if (clickable.isNotEmpty() && clickable != announcedButton)
            say ("Press Enter to " + TerminalText::escape (clickable));

        announcedButton = clickable;
    }

    void click (const juce::String& name)
    {
        if (engine != nullptr)
        {
            say ("> " + buttonText);
            engine->buttonClicked (name);
        }
    }

    int columns() const { return terminal ? juce::jmax (20, terminalColumns()) : 0; }

    void say (const juce::String& unsafeText)
    {
        endProgressLine();

        // The document's texts, state and file names: the terminal's own controls come only from here.
        const auto text = TerminalText::escapeLines (unsafeText);

        if (! terminal)
        {
            write (text + "\n");
            return;
        }

        for (const auto& line : wrap (text, columns() - 1))
            write (line + "\n");
    }

    /** Writes to the output; once it is gone (a closed pipe), the run ends cleanly. */
    void write (const juce::String& text)
    {
        if (outputClosed)
            return;

        out << text << std::flush;

        if (! out.good())
        {
            outputClosed = true;
            tfu_log ("The output was closed");
        }
    }

    /** Two instruments of one model have ports of one name: the line says which one is updated. */
    void sayInstrument()
    {
        const auto notice = FirmwareUpdater::_MIDISelector.getInstrumentNotice();
        const auto instrument = FirmwareUpdater::_MIDISelector.describeInstrument();

        if (notice.isNotEmpty())
            sayWhenChanged (shownInstrument, notice);
        else if (instrument.isNotEmpty())
            sayWhenChanged (shownInstrument, "Instrument: " + instrument);
    }

    void sayWhenChanged (juce::String& shown, const juce::String& text)
    {
        if (text != shown)
        {
            shown = text;
            say (text);
        }
    }

    void endProgressLine()
    {
        if (progressLineOpen)
        {
            progressLineOpen = false;
            write ("\n");
        }
    }

    const CommandLineOptions& options;
    std::ostream& out;
    std::ostream& err;
    const bool terminal;

    UpdateWatch watch { *this };
    RunOutcome outcome;
    EventStream* events = nullptr;
    std::unique_ptr<Simulation> simulation;
    std::unique_ptr<FirmwareUpdater> engine;
    bool untilReached = false;
    bool timedOut = false;
    std::optional<RunOutcome::Ending> ending;
    juce::String resultName;
    bool updateRefused = false;

    juce::String chosenVersion, advisedFor, advised;
    std::vector<double> sendingSeconds;
    juce::String shownInstructions, shownInstalledVersion, shownAvailableVersion, shownInstrument;
    juce::String stateName, buttonName, buttonText, announcedButton;
    bool buttonEnabled = false;
    bool quitAsked = false;
    bool unsignedQuestionOpen = false;
    bool inputClosed = false;
    bool outputClosed = false;
    bool inputEnded = false;
    double transferStart = 0.0;
    int shownTenths = 0;
    bool progressLineOpen = false;
};
} // namespace

int runTextFrontEnd (const juce::StringArray& arguments, int input, std::ostream& out, std::ostream& err,
                     bool outIsTerminal)
{
    CommandLineOptions options;

    if (const auto problem = options.parse (arguments); problem.isNotEmpty())
    {
        tell (err, juce::String ("quarn7-updater: ") + problem + "\nTry 'quarn7-updater --text --help'.");
        return ExitStatus::badUsage;
    }

    if (options.help)
    {
        out << CommandLineOptions::usage();
        return ExitStatus::success;
    }

    if (options.version)
    {
        out << "quarn7-updater " << ProjectInfo::versionString << std::endl;
        return ExitStatus::success;
    }

    // Before the front end starts any thread, and after they have all ended.
    const SimulatedTime simulatedTime (options.simulationSpeed);

    if (options.events.isEmpty())
    {
        TextFrontEnd frontEnd (options, out, err, outIsTerminal);
        return frontEnd.run (input);
    }

    // The events own standard output; the text for people goes to standard error.
    TextFrontEnd frontEnd (options, err, err, false);
    EventStream events (out, frontEnd.getWatch());
    frontEnd.setEventStream (&events);
    const auto status = frontEnd.run (input);
    events.outcome (status, frontEnd.getResultName());
    return status;
}

int runTextFrontEnd (int argc, char* argv[])
{
    // A closed output is seen as a failed write and ends the run cleanly, log and all.
    std::signal (SIGPIPE, SIG_IGN);

    const juce::ScopedJuceInitialiser_GUI messageThread;
    juce::StringArray arguments;

    // main() has refused a command line that is not text already.
    if (ProgramInput::readArguments (argc, argv, arguments).isNotEmpty())
        return 2;

    return runTextFrontEnd (arguments, STDIN_FILENO, std::cout, std::cerr, isatty (STDOUT_FILENO) != 0);
}
