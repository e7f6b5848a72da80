// tfu simulate: a simulated instrument on the system's MIDI, so that the updater can be tried on
// real ports with the instrument on the far side of the operating system's MIDI stack.

#include "Commands.h"
#include "support/NumberText.h"

#if JUCE_LINUX
 #include "midi/native/AlsaSequencer.h"

 #include <csignal>
 #include <poll.h>
 #include <unistd.h>
#endif

#include <atomic>
#include <deque>
#include <mutex>

namespace tfu
{
#if JUCE_LINUX
namespace
{
std::atomic<bool> quitRequested { false };

extern "C" void requestQuit (int) { quitRequested = true; }

/** Commands an owner gives on standard input, one a line. */
constexpr const char* ownerCommands = "bootloader, app, panel (power-cycle into that mode), unplug, plug, quit";

/**
    Connects the instrument's virtual port to a port of its own on the ALSA sequencer, and follows
    the instrument: when its virtual port goes (a restart, an unplugged cable), the sequencer port
    goes too and comes back with it, as a USB instrument's ports do.

    The sequencer port's thread hands what the host sends to the instrument; the virtual services'
    input thread hands the instrument's replies to the sequencer. sync() runs on the main thread.
*/
class SequencerBridge : private MidiInputListener
{
public:
    SequencerBridge (VirtualMidiServices& servicesToUse, const juce::String& instrumentPortName)
        : services (servicesToUse), portName (instrumentPortName)
    {
    }

    ~SequencerBridge() override { disconnect(); }

    bool open (const juce::String& sequencerPortName, juce::String& error)
    {
        sequencer = AlsaSequencer::DuplexPort::open (sequencerPortName, sequencerPortName,
                                                     [this] (const std::vector<std::uint8_t>& bytes) { toInstrument (bytes); },
                                                     error);
        if (sequencer == nullptr)
            return false;

        sequencer->remove();
        return true;
    }

    /** Follows the instrument's port; returns a line to print when the sequencer port came or went. */
    juce::String sync()
    {
        const bool plugged = services.isPlugged (portName);

        if (plugged == connected)
            return {};

        if (! plugged)
        {
            disconnect();
            return "port removed";
        }

        const auto index = services.getInputNames().indexOf (portName);
        auto input = services.openInput (index, *this);
        auto output = services.openOutput (services.getOutputNames().indexOf (portName));

        if (input == nullptr || output == nullptr)
            return {};

        input->start();
        {
            const std::lock_guard<std::mutex> guard (outputMutex);
            instrumentInput = std::move (input);
            instrumentOutput = std::move (output);
        }
        sequencer->create();
        connected = true;
        return "port created";
    }

private:
    void disconnect()
    {
        if (sequencer != nullptr)
            sequencer->remove();

        std::unique_ptr<MidiInputPort> input;
        {
            const std::lock_guard<std::mutex> guard (outputMutex);
            instrumentOutput.reset();
            input = std::move (instrumentInput);
        }
        input.reset();
        connected = false;
    }

    void toInstrument (const std::vector<std::uint8_t>& bytes)
    {
        const std::lock_guard<std::mutex> guard (outputMutex);

        if (instrumentOutput != nullptr)
            instrumentOutput->sendMessageNow (juce::MidiMessage (bytes.data(), (int) bytes.size(), 0.0));
    }

    void handleIncomingMidiMessage (const juce::String&, const juce::MidiMessage& message) override
    {
        sequencer->send (message.getRawData(), (std::size_t) message.getRawDataSize());
    }

    VirtualMidiServices& services;
    const juce::String portName;
    std::unique_ptr<AlsaSequencer::DuplexPort> sequencer;
    std::mutex outputMutex; ///< guards the instrument's ports against the sequencer's thread
    std::unique_ptr<MidiInputPort> instrumentInput;
    std::unique_ptr<MidiOutputPort> instrumentOutput;
    bool connected = false;
};

/** Reads the owner's commands from standard input without blocking a stop. */
class OwnerCommands
{
public:
    /** The next complete line, if one has come; sets finished at the end of the input. */
    bool next (juce::String& line)
    {
        if (! finished)
            read();

        const auto end = pending.indexOfChar ('\n');

        if (end < 0)
            return false;

        line = pending.substring (0, end).trim();
        pending = pending.substring (end + 1);
        return true;
    }

private:
    void read()
    {
        pollfd descriptor { STDIN_FILENO, POLLIN, 0 };

        while (::poll (&descriptor, 1, 0) > 0)
        {
            char buffer[256];
            const auto count = ::read (STDIN_FILENO, buffer, sizeof (buffer));

            if (count <= 0)
            {
                finished = true;
                return;
            }

            pending += juce::String::fromUTF8 (buffer, (int) count);
        }
    }

    juce::String pending;
    bool finished = false;
};

/** Carries the instrument's image reports from its lock to the main thread. */
class ImageReports
{
public:
    void add (const SimulatedInstrument::ImageReport& report)
    {
        auto line = "image " + juce::String ((juce::int64) report.bytes) + " bytes: ";
        line += report.refusal.isEmpty() ? "accepted (" + report.entryName + ")" : "refused: " + report.refusal;

        const std::lock_guard<std::mutex> guard (mutex);
        lines.push_back (line);
    }

    std::deque<juce::String> take()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return std::exchange (lines, {});
    }

private:
    std::mutex mutex;
    std::deque<juce::String> lines;
};

bool obey (const juce::String& command, SimulatedInstrument& instrument)
{
    using Mode = SimulatedInstrument::Mode;

    if (command == "bootloader")
        instrument.powerCycle (Mode::bootloader);
    else if (command == "app")
        instrument.powerCycle (Mode::application);
    else if (command == "panel")
        instrument.powerCycle (Mode::panelUpdate);
    else if (command == "unplug")
        instrument.unplug();
    else if (command == "plug")
        instrument.plugIn();
    else
        return false;

    return true;
}
} // namespace
#endif

int simulate (const juce::StringArray& args)
{
    const Arguments arguments (args, { "--alsa-port", "--restart-time" }, {});

    if (arguments.wantsHelp())
    {
        out ("usage: tfu simulate MODEL[:MODE[:VERSION]] --alsa-port NAME [--restart-time MS]\n\n"
             "Runs a simulated instrument (MODEL quarn7 or aurelon, MODE app (default), bootloader or panel,\n"
             "VERSION default 1.1.2) on a port NAME of its own on the system's ALSA sequencer. The port goes\n"
             "away while the instrument restarts (MS, default 2000) and comes back, as a USB instrument's do.\n\n"
             "Prints \"ready\" once the port is there, \"port removed\" and \"port created\" as it goes and\n"
             "comes, and one line for each firmware image it receives: \"image N bytes: accepted (ENTRY)\" or\n"
             "\"image N bytes: refused: REASON\". Reads an owner's commands on standard input, one a line:\n"
             "bootloader, app, panel (power-cycle into that mode), unplug, plug, quit. Ends on quit, SIGINT\n"
             "or SIGTERM.\n");
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("simulate", arguments.getError());

    if (arguments.getPositional().size() != 1)
        return usageError ("simulate", "give one MODEL[:MODE[:VERSION]]");

    if (! arguments.has ("--alsa-port"))
        return usageError ("simulate", "--alsa-port NAME is needed");

    const auto restartMs = NumberText::toWhole (arguments.getValue ("--restart-time", "2000"), 0, 600000);

    if (! restartMs.has_value())
        return usageError ("simulate", "--restart-time takes milliseconds from 0 to 600000");

#if JUCE_LINUX
    auto simulation = tfu::simulate (arguments.getPositional()[0]);

    if (simulation.error.isNotEmpty())
        return usageError ("simulate", simulation.error);

    auto& instrument = *simulation.instrument;

    if (arguments.has ("--restart-time"))
        instrument.setRestartTime (*restartMs);

    ImageReports reports;
    instrument.setImageObserver ([&reports] (const SimulatedInstrument::ImageReport& report) { reports.add (report); });

    SequencerBridge bridge (*simulation.services, instrument.getPortName());
    juce::String error;

    if (! bridge.open (arguments.getValue ("--alsa-port"), error))
    {
        instrument.setImageObserver ({});
        err ("tfu simulate: " + error + "\n");
        return 1;
    }

    std::signal (SIGINT, requestQuit);
    std::signal (SIGTERM, requestQuit);

    OwnerCommands commands;
    bool announced = false;

    while (! quitRequested)
    {
        const auto change = bridge.sync();

        if (change.isNotEmpty())
            out ((announced ? change : juce::String ("ready")) + "\n");

        announced = announced || change == "port created";

        for (const auto& line : reports.take())
            out (line + "\n");

        juce::String command;

        while (commands.next (command))
        {
            if (command == "quit")
                quitRequested = true;
            else if (command.isNotEmpty() && ! obey (command, instrument))
                err ("tfu simulate: unknown command " + command + " (" + ownerCommands + ")\n");
        }

        juce::Thread::sleep (20);
    }

    for (const auto& line : reports.take())
        out (line + "\n");

    instrument.setImageObserver ({});
    return 0;
#else
    err ("tfu simulate: simulated instruments on the system's MIDI need the ALSA sequencer (Linux)\n");
    return 1;
#endif
}
} // namespace tfu
