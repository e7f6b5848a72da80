// tfu simulate: a simulated instrument on the system's MIDI, so that the updater can be tried on
// real ports with the instrument on the far side of the operating system's MIDI stack.

#include "Commands.h"
#include "support/NumberText.h"

#if JUCE_LINUX
 #include "UsbMidiGadget.h"
 #include "midi/native/AlsaSequencer.h"

 #include <csignal>
 #include <poll.h>
 #include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tfu
{
#if JUCE_LINUX
namespace
{
std::atomic<bool> quitRequested { false };

extern "C" void requestQuit (int) { quitRequested = true; }

/** Commands an owner gives on standard input, one a line. */
constexpr const char* ownerCommands =
    "bootloader, app, panel (power-cycle into that mode), unplug, plug, rename NAME (the name its ports have from "
    "the next power-on), quit";

juce::String timeNow()
{
    return juce::Time::getCurrentTime().toISO8601 (true);
}

/** The far side of the system's MIDI where the instrument sits: a sequencer port of its own, or a
    USB MIDI gadget whose cable is plugged in while the instrument's ports are there. What it
    receives goes to the receiver, on a thread of its own. */
class FarSide
{
public:
    /** What the far side received, and when it came (milliseconds, as ArrivalLog counts them). */
    using Receiver = std::function<void (const std::uint8_t* data, size_t size, double arrivedMs)>;

    virtual ~FarSide() = default;

    /** The instrument's ports came, under that name: the far side appears. A line to print, or
        empty; error set when it could not. */
    virtual juce::String appear (const juce::String& name, juce::String& error) = 0;
    virtual juce::String disappear() = 0;
    virtual void send (const std::uint8_t* data, size_t size) = 0;

    /** A line to print about something that happened since the last call (empty: nothing). */
    virtual juce::String news() { return {}; }
};

class SequencerSide : public FarSide
{
public:
    bool open (const juce::String& portName, Receiver receiver, juce::String& error)
    {
        port = AlsaSequencer::DuplexPort::open (portName, portName,
                                                [receiver] (const std::vector<std::uint8_t>& bytes) {
                                                    receiver (bytes.data(), bytes.size(),
                                                              juce::Time::getMillisecondCounterHiRes());
                                                },
                                                error);
        if (port == nullptr)
            return false;

        port->remove();
        return true;
    }

    juce::String appear (const juce::String&, juce::String&) override
    {
        port->create();
        return "port created";
    }

    juce::String disappear() override
    {
        port->remove();
        return "port removed";
    }

    void send (const std::uint8_t* data, size_t size) override { port->send (data, size); }

private:
    std::unique_ptr<AlsaSequencer::DuplexPort> port;
};

class GadgetSide : public FarSide
{
public:
    bool open (const juce::String& controller, Receiver receiver, juce::String& error)
    {
        gadget = UsbMidiGadget::make (controller, std::move (receiver), error);
        return gadget != nullptr;
    }

    juce::String appear (const juce::String& name, juce::String& error) override
    {
        if (! gadget->plugIn (name, error))
            return {};

        enumerationTold = false;
        return "usb plugged in as " + name + " at " + timeNow();
    }

    juce::String disappear() override
    {
        gadget->unplug();
        return "usb unplugged at " + timeNow();
    }

    void send (const std::uint8_t* data, size_t size) override { gadget->send (data, size); }

    juce::String news() override
    {
        const auto ms = gadget->getEnumerationMs();

        if (enumerationTold || ms < 0.0)
            return {};

        enumerationTold = true;
        return "usb enumerated after " + juce::String (juce::roundToInt (ms)) + " ms at " + timeNow();
    }

private:
    std::unique_ptr<UsbMidiGadget> gadget;
    bool enumerationTold = true;
};

/** When the blocks of a transfer arrive: a block is a burst of bytes after a silence, of at
    least blockBytes (shorter bursts are the host's inquiries and commands, not blocks). */
class ArrivalLog
{
public:
    /** Bytes that came at that moment (milliseconds of one clock for all of them). */
    void add (size_t size, double arrivedMs)
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (size == 0)
            return;

        if (arrivedMs - lastMs > silenceMs)
        {
            endBurst();
            burstStartMs = arrivedMs;
        }

        burstBytes += size;
        lastMs = arrivedMs;
    }

    /** The intervals between the blocks since the last call, as a line; empty with fewer than two. */
    juce::String take()
    {
        std::vector<double> intervals;
        {
            const std::lock_guard<std::mutex> guard (mutex);
            endBurst();

            for (size_t i = 1; i < starts.size(); ++i)
                intervals.push_back (starts[i] - starts[i - 1]);

            starts.clear();
        }

        if (intervals.empty())
            return {};

        std::sort (intervals.begin(), intervals.end());
        const auto text = [] (double ms) { return juce::String (ms, 1); };
        return "arrivals: " + juce::String ((int) intervals.size() + 1) + " blocks, intervals " + text (intervals.front())
               + " to " + text (intervals.back()) + " ms (median " + text (intervals[intervals.size() / 2]) + ")";
    }

private:
    void endBurst()
    {
        if (burstBytes >= blockBytes)
            starts.push_back (burstStartMs);

        burstBytes = 0;
    }

    static constexpr double silenceMs = 25.0;
    static constexpr size_t blockBytes = 32;
    std::mutex mutex;
    std::vector<double> starts;
    double lastMs = 0.0, burstStartMs = 0.0;
    size_t burstBytes = 0;
};

/**
    Follows the instrument's virtual port and connects it to the far side: when its port goes (a
    restart, an unplugged cable), the far side goes too and comes back with it, as a USB
    instrument's port does (a gadget's cable is pulled and plugged in again: a real USB disconnect
    and enumeration).

    The far side's thread hands what the host sends to the instrument; the virtual services' input
    thread hands the instrument's replies to the far side. sync() runs on the main thread.
*/
class InstrumentBridge : private MidiInputListener
{
public:
    InstrumentBridge (VirtualMidiServices& servicesToUse, const SimulatedInstrument& instrumentToFollow)
        : services (servicesToUse), instrument (instrumentToFollow)
    {
    }

    ~InstrumentBridge() override { disconnect(); }

    void setFarSide (std::unique_ptr<FarSide> side) { farSide = std::move (side); }

    /** What the far side receives; for the far side's thread. */
    void toInstrument (const std::uint8_t* data, size_t size, double arrivedMs)
    {
        arrivals.add (size, arrivedMs);
        const std::lock_guard<std::mutex> guard (outputMutex);

        if (instrumentOutput != nullptr)
            instrumentOutput->sendMessageNow (juce::MidiMessage (data, (int) size, 0.0));
    }

    ArrivalLog& getArrivals() { return arrivals; }

    /** Follows the instrument's port; returns lines to print when the far side came or went. */
    juce::StringArray sync()
    {
        juce::StringArray lines;

        if (const auto news = farSide->news(); news.isNotEmpty())
            lines.add (news);

        const auto identifier = instrument.getPortIdentifier();
        const bool plugged = identifier.isNotEmpty() && services.isPortPlugged (identifier);

        if (plugged == connected && identifier == connectedTo)
            return lines;

        if (connected)
        {
            lines.add (disconnect());
            return lines;
        }

        const auto ports = services.getInputs();
        const auto port = std::find_if (ports.begin(), ports.end(),
                                        [&] (const MidiPortInfo& listed) { return listed.identifier == identifier; });

        if (port == ports.end())
            return lines;

        auto input = services.openInputPort (*port, *this);
        auto output = services.openOutputPort (*port);

        if (input == nullptr || output == nullptr)
            return lines;

        input->start();
        {
            const std::lock_guard<std::mutex> guard (outputMutex);
            instrumentInput = std::move (input);
            instrumentOutput = std::move (output);
        }

        juce::String error;
        const auto line = farSide->appear (port->name, error);

        if (error.isNotEmpty())
            lines.add ("cannot bring the instrument's port to the system: " + error);
        else
            lines.add (line);

        connected = true;
        connectedTo = identifier;
        return lines;
    }

private:
    juce::String disconnect()
    {
        juce::String line;

        if (farSide != nullptr && connected)
            line = farSide->disappear();

        std::unique_ptr<MidiInputPort> input;
        {
            const std::lock_guard<std::mutex> guard (outputMutex);
            instrumentOutput.reset();
            input = std::move (instrumentInput);
        }
        input.reset();
        connected = false;
        return line;
    }

    void handleIncomingMidiMessage (const MidiPortInfo&, const juce::MidiMessage& message) override
    {
        farSide->send (message.getRawData(), (std::size_t) message.getRawDataSize());
    }

    VirtualMidiServices& services;
    const SimulatedInstrument& instrument;
    std::unique_ptr<FarSide> farSide;
    ArrivalLog arrivals;
    juce::String connectedTo;
    std::mutex outputMutex; ///< guards the instrument's ports against the far side's thread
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
    else if (command.startsWith ("rename ") && command.substring (7).trim().isNotEmpty())
        instrument.renameAtNextPowerOn (command.substring (7).trim());
    else
        return false;

    return true;
}
} // namespace
#endif

int simulate (const juce::StringArray& args)
{
    const Arguments arguments (args, { "--alsa-port", "--usb-gadget", "--restart-time" }, {});

    if (arguments.wantsHelp())
    {
        out ("usage: tfu simulate MODEL[:MODE[:VERSION]] (--alsa-port NAME | --usb-gadget CONTROLLER)\n"
             "                    [--restart-time MS]\n\n"
             "Runs a simulated instrument (MODEL quarn7 or aurelon, MODE app (default), bootloader or panel,\n"
             "VERSION default 1.1.2) on the system's MIDI: on a port NAME of its own on the ALSA sequencer,\n"
             "or (as root) as a USB MIDI device made with the kernel's USB gadget framework on the device\n"
             "controller CONTROLLER (such as dummy_udc.0 of the dummy_hcd module), which the host's USB audio\n"
             "driver enumerates as it does an instrument (\"Quarn 7 MIDI 1\"). The port goes away while the\n"
             "instrument restarts (MS, default 2000) and comes back; a gadget's cable is pulled then and\n"
             "plugged in again, a new enumeration each time.\n\n"
             "Prints \"ready\" once the port is there, what happens to it (\"port removed\", \"port created\";\n"
             "\"usb plugged in as NAME at TIME\", \"usb enumerated after MS ms at TIME\", \"usb unplugged at\n"
             "TIME\"), one line for each firmware image it receives: \"image N bytes: accepted (ENTRY)\" or\n"
             "\"image N bytes: refused: REASON\", and before it when the blocks came: \"arrivals: N blocks,\n"
             "intervals MIN to MAX ms (median M)\". Reads an owner's commands on standard input, one a line:\n"
             "bootloader, app, panel (power-cycle into that mode), unplug, plug, rename NAME (the name its\n"
             "ports have from the next power-on), quit. Ends on quit, SIGINT or SIGTERM.\n");
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("simulate", arguments.getError());

    if (arguments.getPositional().size() != 1)
        return usageError ("simulate", "give one MODEL[:MODE[:VERSION]]");

    if (arguments.has ("--alsa-port") == arguments.has ("--usb-gadget"))
        return usageError ("simulate", "give one of --alsa-port NAME and --usb-gadget CONTROLLER");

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

    InstrumentBridge bridge (*simulation.services, instrument);
    const auto receiver = [&bridge] (const std::uint8_t* data, size_t size, double arrivedMs) {
        bridge.toInstrument (data, size, arrivedMs);
    };
    juce::String error;
    std::unique_ptr<FarSide> farSide;

    if (arguments.has ("--alsa-port"))
    {
        auto side = std::make_unique<SequencerSide>();

        if (side->open (arguments.getValue ("--alsa-port"), receiver, error))
            farSide = std::move (side);
    }
    else
    {
        auto side = std::make_unique<GadgetSide>();

        if (side->open (arguments.getValue ("--usb-gadget"), receiver, error))
            farSide = std::move (side);
    }

    if (farSide == nullptr)
    {
        instrument.setImageObserver ({});
        err ("tfu simulate: " + error + "\n");
        return 1;
    }

    bridge.setFarSide (std::move (farSide));
    std::signal (SIGINT, requestQuit);
    std::signal (SIGTERM, requestQuit);

    OwnerCommands commands;
    bool announced = false;

    while (! quitRequested)
    {
        for (const auto& change : bridge.sync())
        {
            if (! announced && (change == "port created" || change.startsWith ("usb plugged in")))
            {
                announced = true;
                out ("ready\n");
            }

            out (change + "\n");
        }

        const auto images = reports.take();

        if (! images.empty())
            if (const auto arrivals = bridge.getArrivals().take(); arrivals.isNotEmpty())
                out (arrivals + "\n");

        for (const auto& line : images)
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
