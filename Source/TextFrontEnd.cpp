#include "TextFrontEnd.h"

#include "ApplicationFolders.h"
#include "BinaryData.h"
#include "CommandLineOptions.h"
#include "FirmwareUpdater.h"
#include "FirmwareUpdaterException.h"
#include "Logging.h"
#include "ProjectInfo.h"
#include "Simulation.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace
{
std::atomic<bool> quitSignalled { false };

void onQuitSignal (int)
{
    quitSignalled = true;
}

/** Routes SIGINT and SIGTERM to a clean quit for its lifetime. */
class QuitSignals
{
public:
    QuitSignals()
    {
        quitSignalled = false;
        struct sigaction action = {};
        action.sa_handler = onQuitSignal;
        sigemptyset (&action.sa_mask);
        sigaction (SIGINT, &action, &previousInterrupt);
        sigaction (SIGTERM, &action, &previousTerminate);
    }

    ~QuitSignals()
    {
        sigaction (SIGINT, &previousInterrupt, nullptr);
        sigaction (SIGTERM, &previousTerminate, nullptr);
    }

private:
    struct sigaction previousInterrupt = {};
    struct sigaction previousTerminate = {};
};

/** Reads what the user types on its own thread, a line at a time, and queues it for the message
    thread. A blocked read would keep the thread from stopping, so it polls. */
class KeyReader : public juce::Thread
{
public:
    enum class Key
    {
        enter,
        quit,
        endOfInput,
        other
    };

    explicit KeyReader (int inputToRead) : juce::Thread ("KeyReader"), input (inputToRead) { startThread(); }
    ~KeyReader() override { stopThread (2000); }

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
            pollfd request { input, POLLIN, 0 };
            const int ready = ::poll (&request, 1, 100);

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

        return text.equalsIgnoreCase ("q") ? Key::quit : Key::other;
    }

    void add (Key key)
    {
        const juce::ScopedLock sl (lock);
        keys.push_back (key);
    }

    const int input;
    juce::CriticalSection lock;
    std::vector<Key> keys;
};

/** The progress of a transfer as one line: percent, a bar and the time left. */
juce::String progressLine (double progress, double elapsedSeconds)
{
    constexpr int barWidth = 30;
    const auto percent = (int) (progress * 100.0);
    const auto filled = juce::jlimit (0, barWidth, (int) (progress * barWidth));
    const auto secondsLeft = (int) (elapsedSeconds * (1.0 - progress) / progress);

    return juce::String::formatted ("Installing %3d%% [", percent) + juce::String::repeatedString ("#", filled)
           + juce::String::repeatedString (".", barWidth - filled) + "] "
           + juce::String::formatted ("%d:%02d left", secondsLeft / 60, secondsLeft % 60);
}

/** The engine's front end in the terminal: one line per report, Enter clicks the enabled button. */
class TextFrontEnd : public FirmwareUpdaterCallback
{
public:
    TextFrontEnd (const CommandLineOptions& optionsToUse, std::ostream& outStream, std::ostream& errStream,
                  bool outIsTerminal)
        : options (optionsToUse), out (outStream), err (errStream), terminal (outIsTerminal)
    {
    }

    ~TextFrontEnd() override
    {
        // The engine first: its thread may still be handing a report to this object.
        engine.reset();
        simulation.reset();
    }

    int run (int input)
    {
        if (options.simulate)
        {
            juce::String error;
            simulation = Simulation::create (options.simulation, error);

            if (simulation == nullptr)
            {
                err << "quarn7-updater: --simulate: " << error << std::endl;
                return 2;
            }
        }

        tfu_log_enable();
        const int status = runWithLog (input);
        endProgressLine();
        tfu_log ("shutdown");
        tfu_log_stop();
        engine.reset();
        return status;
    }

    void stateChanged (juce::String previousState, juce::String newState) override
    {
        tfu_log ("State '" + newState + "' (from State '" + previousState + "')");
        say ("State: " + newState);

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
            sayWhenChanged (shownInstructions, text.trim());
        else if (name == "InstalledVersion")
            sayWhenChanged (shownInstalledVersion, "Installed version: " + text);
        else if (name == "AvailableVersion")
            sayWhenChanged (shownAvailableVersion, "Available version: " + text);
    }

    void updateButton (juce::String name, juce::String text, bool enabled) override
    {
        if (simulation != nullptr)
            simulation->updateButton (name, text, enabled);

        const bool changed = name != buttonName || text != buttonText || enabled != buttonEnabled;
        buttonName = name;
        buttonText = text;
        buttonEnabled = enabled;

        if (changed && enabled)
            say ("Press Enter to " + text);
    }

    void print (juce::String text, bool) override { say (text); }

    void downloadingProgress (double progress) override
    {
        if (progress <= 0.0)
        {
            transferStart = juce::Time::getMillisecondCounterHiRes();
            shownTenths = 0;
            return;
        }

        const auto line = progressLine (progress, (juce::Time::getMillisecondCounterHiRes() - transferStart) / 1000.0);

        if (terminal)
        {
            out << "\r" << line << "   " << std::flush;
            progressLineOpen = true;
        }
        else if ((int) (progress * 10.0) > shownTenths)
        {
            shownTenths = (int) (progress * 10.0);
            say (line);
        }
    }

private:
    int runWithLog (int input)
    {
        auto folders = options.withPackage (ApplicationFolders::getFirmwareFolders());

        if (simulation != nullptr)
        {
            simulation->addFirmwareFolder (folders);
            simulation->setButtonClicker ([this] (juce::String name) { click (name); });
        }

        try
        {
            const auto file = options.definitions != juce::File() ? options.definitions
                                                                   : ApplicationFolders::getDefinitionFile();

            if (file.existsAsFile())
            {
                engine = std::make_unique<FirmwareUpdater> (file, options.deviceName, false, this, folders, false);
                tfu_log ("Using state machine definition in " + file.getFullPathName());
            }
            else
            {
                const auto text =
                    juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
                engine = std::make_unique<FirmwareUpdater> (text, options.deviceName, false, this, folders, false);
                tfu_log ("Using inbuilt state machine definitions");
            }
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException& exception)
        {
            err << exception.getReason() << std::endl;
            return 1;
        }

        if (engine->getStatesMachine() == nullptr)
        {
            err << "The definition document has no state machine for '" << options.deviceName << "'." << std::endl;
            return 1;
        }

        if (engine->getAvailableFirmwares().isEmpty())
        {
            err << "No firmware file was found." << std::endl;
            return 3;
        }

        const auto version = options.firmware.isNotEmpty() ? options.firmware : engine->getLatestAvailableFirmware();

        if (! engine->selectFirmware (version))
        {
            err << "No firmware package of version " << version << " was found (available: "
                << engine->getAvailableFirmwares().joinIntoString (", ") << ")." << std::endl;
            return 3;
        }

        if (const auto problem = selectPorts(); problem.isNotEmpty())
        {
            err << "quarn7-updater: " << problem << std::endl;
            return 2;
        }

        say ("Available version: " + version);

        if (const auto midiProblem = FirmwareUpdater::_MIDISelector.getMidiServices().getProblem(); midiProblem.isNotEmpty())
            err << "quarn7-updater: " << midiProblem << "; no instrument can be found until that is mended." << std::endl;

        engine->setStateSettledListener ([this] (const juce::String& state) {
            if (state == options.until)
                untilReached = true;
        });

        KeyReader keys (input);
        engine->start();
        return runLoop (keys);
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

    int runLoop (KeyReader& keys)
    {
        for (;;)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

            if (untilReached || quitSignalled)
                return 0;

            for (auto key : keys.take())
            {
                switch (key)
                {
                    case KeyReader::Key::enter:
                        if (buttonEnabled)
                            click (buttonName);
                        else
                            say ("(nothing to click now; q quits)");
                        break;
                    case KeyReader::Key::quit:
                        return 0;
                    case KeyReader::Key::endOfInput:
                        // A scripted run with --until goes on without input.
                        if (options.until.isEmpty())
                            return 0;
                        break;
                    case KeyReader::Key::other:
                        say ("Enter clicks the enabled button, q quits.");
                        break;
                }
            }
        }
    }

    void click (const juce::String& name)
    {
        if (engine != nullptr)
        {
            say ("> " + buttonText);
            engine->buttonClicked (name);
        }
    }

    void say (const juce::String& text)
    {
        endProgressLine();
        out << text << std::endl;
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
            out << std::endl;
            progressLineOpen = false;
        }
    }

    const CommandLineOptions& options;
    std::ostream& out;
    std::ostream& err;
    const bool terminal;

    std::unique_ptr<Simulation> simulation;
    std::unique_ptr<FirmwareUpdater> engine;
    std::atomic<bool> untilReached { false };

    juce::String shownInstructions, shownInstalledVersion, shownAvailableVersion;
    juce::String buttonName, buttonText;
    bool buttonEnabled = false;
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
        err << "quarn7-updater: " << problem << "\nTry 'quarn7-updater --text --help'." << std::endl;
        return 2;
    }

    if (options.help)
    {
        out << CommandLineOptions::usage();
        return 0;
    }

    if (options.version)
    {
        out << ProjectInfo::versionString << std::endl;
        return 0;
    }

    const QuitSignals signals;
    TextFrontEnd frontEnd (options, out, err, outIsTerminal);
    return frontEnd.run (input);
}

int runTextFrontEnd (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI messageThread;
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return runTextFrontEnd (arguments, STDIN_FILENO, std::cout, std::cerr, isatty (STDOUT_FILENO) != 0);
}
