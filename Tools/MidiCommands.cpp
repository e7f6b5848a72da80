// tfu ports and inquire: the MIDI ports as the updater sees them, and one device inquiry on them.

#include "Commands.h"
#include "DefinitionReport.h"
#include "SimulatedInstrument.h"
#include "SimulatedTime.h"
#include "SimulationRequest.h"
#include "VirtualMidiServices.h"
#include "definitions/PollingVocabulary.h"
#include "midi/DeviceProfiles.h"
#include "midi/MIDIPortsSelector.h"
#include "midi/SystemMidiServices.h"
#include "support/TerminalText.h"
#include "support/ThreadStop.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <optional>

namespace tfu
{
namespace
{
// The fallback of --device in inquire(), used unless a simulated Aurelon is asked. The help text
// there repeats this name as a literal, so a change here needs one there too.
const char* const defaultDeviceName = "Quarn 7";
// Passed to the selector as the wait of the inquiry. The help text of inquire() quotes the same
// 1000 ms.
constexpr int inquiryWaitMs = 1000;

juce::String numberedPorts (const juce::String& title, const MidiPortList& ports)
{
    // "Auto" has no place in the port list, so its row is written by hand. Padding -1 to four
    // columns gives "  -1  Auto", which lines up with "   1  " for the first port.
    juce::String text = title + ":\n" + juce::String (-1).paddedLeft (' ', 4) + "  Auto\n";

    // Index 0 is printed as 1. The descriptions hold names that come from outside the program, so
    // they are escaped before they reach the terminal.
    for (size_t i = 0; i < ports.size(); ++i)
        text << juce::String ((int) i + 1).paddedLeft (' ', 4) << "  " << TerminalText::escape (ports[i].describe())
             << "\n";

    return text;
}

juce::var portsAsJson (const MidiPortList& ports)
{
    juce::Array<juce::var> list;

    // A port without a location gets a void var for usbPath, which JUCE's JSON writes as null, so
    // a reader can tell "no USB path" from a path.
    for (const auto& port : ports)
        list.add (jsonObject ({ { "name", port.name },
                                { "identifier", port.identifier },
                                { "usbPath", port.location.isEmpty() ? juce::var() : juce::var (port.location) },
                                { "details", port.details } }));

    return list;
}

/** The definition document's text for an inquiry's result. */
juce::String pollingResultText (int result)
{
    // A result without a word, or whose word has an empty document text, falls through to the
    // number itself: an unmatched 7 would print as "result 7".
    for (const auto& word : PollingVocabulary::results())
        if ((int) word.result == result && word.documentText.isNotEmpty())
            return word.documentText;

    return "result " + juce::String (result);
}

/** Runs the inquiry on a worker, as the engine does: ports are opened on the message thread. */
class InquiryThread : public juce::Thread
{
public:
    // Keeps a reference to the selector, which must therefore outlive the thread. The device ID
    // and the panel flag are copied and stay constant, so the worker reads them without locking.
    InquiryThread (MIDIPortsSelector& selectorToUse, unsigned short deviceIDToAsk, bool checkPanelToo)
        : juce::Thread ("FirmwareUpdater"),
          selector (selectorToUse),
          deviceID (deviceIDToAsk),
          checkPanel (checkPanelToo)
    {
    }

    // The thread has to end here, while the members that run() uses still exist. By the time the
    // base class destructor runs they are already destroyed.
    ~InquiryThread() override { stopThreadPatiently (*this); }

    void run() override
    {
        result = selector.processMIDIDeviceInquiry (deviceID, checkPanel, inquiryWaitMs);
        // Set last. inquire() reads the result, and then the selector's version and port names, as
        // soon as it sees this flag, and the atomic store makes what was written before it visible
        // to that thread.
        finished = true;
    }

    // NoResult until run() stores an answer; inquire() counts that value as no device found.
    std::atomic<int> result { MIDIPortsSelector::NoResult };
    std::atomic<bool> finished { false };

private:
    MIDIPortsSelector& selector;
    const unsigned short deviceID;
    const bool checkPanel;
};
} // namespace

// Parses MODEL[:MODE[:VERSION]] and builds the simulated world from it. Callers must look at the
// error first: when it is set, there are neither services nor an instrument.
Simulation simulate (const juce::String& argument)
{
    juce::String error;
    const auto request = SimulationRequest::parse (argument, error);

    if (! request.has_value())
        return { {}, {}, error };

    Simulation simulation;
    // The services come first because the instrument is created on a reference to them. The heap
    // object keeps its address when the Simulation is moved to the caller, so that reference stays
    // good.
    simulation.services = std::make_unique<VirtualMidiServices>();
    simulation.instrument = SimulatedInstrument::create (request->model, *simulation.services, request->mode, request->version);
    return simulation;
}

// Takes the problem and both port lists from one services object, then prints them as text or
// JSON. Having a problem does not stop the listing; it decides the exit status, 1 instead of 0.
int ports (const juce::StringArray& args)
{
    const Arguments arguments (args, {}, { "--json" });

    // Help is answered before the parse error is looked at, so asking for it works even beside a
    // wrong option.
    if (arguments.wantsHelp())
    {
        out ("usage: tfu ports [--json]\n\n"
             "Lists the system's MIDI inputs and outputs, numbered as the updater numbers them: from 1 in\n"
             "the system's order, with -1 for \"Auto\" (every port tried); each with what tells it from a\n"
             "port of the same name: its client and port (CLIENT:PORT), its sound card and the USB path of\n"
             "its device. When the system has no usable MIDI (no ALSA sequencer, or no permission to use\n"
             "it), says why on standard error and exits 1.\n\n"
             "--json prints {\"inputs\": [NAME...], \"outputs\": [NAME...], \"inputPorts\" and \"outputPorts\":\n"
             "[{\"name\", \"identifier\", \"usbPath\", \"details\"}...], \"problem\": TEXT or null}.\n");
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("ports", arguments.getError());

    if (! arguments.getPositional().isEmpty())
        return usageError ("ports", "unexpected argument " + arguments.getPositional()[0]);

    SystemMidiServices services;
    services.setClientName ("tfu ports");
    const auto problem = services.getProblem();
    const auto inputs = services.getInputs();
    const auto outputs = services.getOutputs();

    // In JSON the problem travels inside the object on standard output and nothing is written to
    // standard error. The exit status is the same as for the text form.
    if (arguments.has ("--json"))
    {
        outJson (jsonObject ({ { "inputs", jsonArray (MidiPorts::namesOf (inputs)) },
                               { "outputs", jsonArray (MidiPorts::namesOf (outputs)) },
                               { "inputPorts", portsAsJson (inputs) },
                               { "outputPorts", portsAsJson (outputs) },
                               { "problem", problem.isEmpty() ? juce::var() : juce::var (problem) } }));
        return problem.isEmpty() ? 0 : 1;
    }

    // Both tables are printed even when there is a problem, so standard output keeps its shape,
    // with at least the "Auto" rows, while the reason goes to standard error.
    out (numberedPorts ("MIDI inputs", inputs) + numberedPorts ("MIDI outputs", outputs));

    if (problem.isNotEmpty())
    {
        err ("tfu ports: " + problem + "\n");
        return 1;
    }

    return 0;
}

// Settles the arguments, the document and the simulated world first, then takes the ports, and
// starts the worker last. The order of the locals matters as well: they are destroyed in reverse,
// so the inquiry thread stops before the selector goes, and the selector goes before the lock, the
// simulated services and the simulated time.
int inquire (const juce::StringArray& args)
{
    const Arguments arguments (args,
                               { "--device", "--definitions", "--input", "--output", "--simulate", "--simulate-speed" },
                               { "--panel", "--json" });
    const bool json = arguments.has ("--json");

    if (arguments.wantsHelp())
    {
        out ("usage: tfu inquire [--device NAME] [--definitions FILE] [--panel] [--input NAME] [--output NAME]\n"
             "                   [--simulate MODEL[:MODE[:VERSION]] [--simulate-speed K]] [--json]\n\n"
             "Makes one device inquiry as the updater's \"MIDI Device inquiry\" polling does (with --panel, as\n"
             "\"MIDI Device inquiry 2\"), for the device ID of the machine for NAME (default \"Quarn 7\") in the\n"
             "definition document FILE (default the built-in one), waiting 1000 ms on each output tried.\n"
             "The ports are \"Auto\" unless --input or --output names one: by its name, CLIENT:PORT or the\n"
             "USB path of its device (1-1), as tfu ports lists them. A reply counts only on the input of the\n"
             "device asked.\n\n"
             "Prints the result as the document names it (no device, device detected, bootloader detected,\n"
             "panel mode detected), then the lines \"version: \" with the device's version (\"Unknown\" when\n"
             "there is none, as from a bootloader or without a device), \"input: \" and \"output: \" with\n"
             "the selected ports, and \"instrument: \" with the ports' details. Exits 1 when no device\n"
             "answered.\n\n"
             "--simulate asks a simulated instrument instead of the system's ports: MODEL quarn7 or aurelon,\n"
             "MODE app (default), bootloader or panel, VERSION (default 1.1.2). With aurelon, NAME defaults\n"
             "to \"Aurelon\", as in the updater. --simulate-speed K runs the simulated world, the waits\n"
             "included, K times faster than real time (1 to 1000, default 1).\n\n"
             "--json prints {\"result\", \"version\", \"input\", \"output\", \"instrument\"}, or {\"error\"}.\n");
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("inquire", arguments.getError());

    if (! arguments.getPositional().isEmpty())
        return usageError ("inquire", "unexpected argument " + arguments.getPositional()[0]);

    // Stays empty without --definitions, which stands for the built-in document.
    juce::StringArray documentArgument;

    if (arguments.has ("--definitions"))
        documentArgument.add (arguments.getValue ("--definitions"));

    const auto document = readDocumentArgument (documentArgument);

    if (document.error.isNotEmpty())
        return usageError ("inquire", document.error);

    // Before the simulated instrument's thread and the inquiry's start, and after they end.
    std::optional<SimulatedTime> simulatedTime;

    if (arguments.has ("--simulate-speed"))
    {
        // The factor changes nothing but the simulated world, so without a simulation it is
        // refused rather than silently ignored.
        if (! arguments.has ("--simulate"))
            return usageError ("inquire", "--simulate-speed needs --simulate");

        juce::String error;
        const auto speed = SimulationRequest::parseSpeed (arguments.getValue ("--simulate-speed"), error);

        if (! speed.has_value())
            return usageError ("inquire", "--simulate-speed: " + error);

        // Filled in only when a speed was given. Otherwise the optional stays empty and no
        // SimulatedTime is ever constructed.
        simulatedTime.emplace (*speed);
    }

    Simulation simulation;

    if (arguments.has ("--simulate"))
    {
        simulation = simulate (arguments.getValue ("--simulate"));

        if (simulation.error.isNotEmpty())
            return usageError ("inquire", simulation.error);
    }

    // As the updater does: the simulated Aurelon answers only the Aurelon's machine, so that is
    // the one to ask for unless another is named.
    const bool simulatedAurelon =
        simulation.instrument != nullptr && simulation.instrument->getModel() == SimulatedInstrument::Model::aurelon;
    // A name given with --device wins, then "Aurelon" for a simulated Aurelon, then the default.
    // With "--simulate aurelon --device X" the machine looked up is therefore the one for X.
    const auto deviceName = arguments.getValue ("--device", simulatedAurelon ? "Aurelon" : defaultDeviceName);
    const auto loaded = loadDefinitions (document.text, deviceName, false);

    if (loaded.updater == nullptr)
        return failure ("inquire", loaded.reason, json);

    // The document loaded but has no machine under this name. This must be ruled out before the
    // device ID is taken from the updater below.
    if (loaded.updater->getStatesMachine() == nullptr)
        return failure ("inquire", "the document has no machine for the device \"" + deviceName + "\"", json);

    // The system's ports: under the updater's locks, so that an inquiry never cuts into a
    // transfer that another program of ours is making.
    std::unique_ptr<SessionLock> lock;

    // No simulated services means that real ports will be opened, so the lock and the check of the
    // system's MIDI apply. A simulated run skips both and can go on beside a transfer on real
    // ports.
    if (simulation.services == nullptr)
    {
        lock = lockPorts ("inquire", arguments.getValue ("--input"), arguments.getValue ("--output"), json);

        // Ports held by another program have an exit status of their own, so a script can tell
        // this case from a device that did not answer.
        if (lock == nullptr)
            return portsHeldStatus;

        if (const auto problem = SystemMidiServices::describeProblem(); problem.isNotEmpty())
            return failure ("inquire", problem, json);
    }

    // The pointer is null when no simulation was asked for. Otherwise the selector works on
    // services that the simulation still owns, which is why that is declared earlier and destroyed
    // later.
    MIDIPortsSelector selector (simulation.services.get());
    selector.getMidiServices().setClientName ("tfu inquire (" + deviceName + ")");

    // The ports are chosen before the worker starts, so the selection is not changed from this
    // thread while an inquiry is using it. Without the options the selector keeps its own choice,
    // "Auto".
    if (arguments.has ("--input"))
    {
        auto name = arguments.getValue ("--input");

        if (! selector.selectMidiInputByName (name))
            return usageError ("inquire", "no MIDI input named " + name);
    }

    if (arguments.has ("--output"))
    {
        auto name = arguments.getValue ("--output");

        if (! selector.selectMidiOutputByName (name))
            return usageError ("inquire", "no MIDI output named " + name);
    }

    InquiryThread inquiry (selector, loaded.updater->getMidiDeviceId(), arguments.has ("--panel"));
    inquiry.startThread();

    // The worker needs this thread to open ports for it, so messages are dispatched in slices of
    // 10 ms until it is done. Simply waiting for the thread to end would leave it waiting for a
    // port that never opens.
    while (! inquiry.finished)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    // A bootloader or panel mode answer counts as found too, since just these two results mean
    // that nobody answered.
    const bool found = inquiry.result != MIDIPortsSelector::NoDevice && inquiry.result != MIDIPortsSelector::NoResult;

    // What is no version (a bootloader's answer, no answer at all) is "Unknown" for every model,
    // as the window shows a bootloader's.
    const auto reported = selector.getDeviceVersion().trim();
    // The text counts as a version if turning it into a number and back gives the same characters.
    // This needs no list of the special answers a model may give.
    const bool isVersion =
        MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (reported)) == reported;
    const auto version = isVersion ? reported : juce::String ("Unknown");

    // May be empty. The text form then leaves the "instrument: " line out, while the JSON object
    // keeps the key with an empty string.
    const auto instrument = selector.describeInstrument();

    if (json)
        outJson (jsonObject ({{"result", pollingResultText (inquiry.result)},
                              {"version", version},
                              {"input", selector.getSelectedMidiInputName()},
                              {"instrument", instrument},
                              {"output", selector.getSelectedMidiOutputName()}}));
    else
        out (pollingResultText (inquiry.result) + "\n" + "version: " + TerminalText::escape (version) + "\n" +
             "input: " + TerminalText::escape (selector.getSelectedMidiInputName()) + "\n" +
             "output: " + TerminalText::escape (selector.getSelectedMidiOutputName()) + "\n" +
             (instrument.isEmpty() ? juce::String() : "instrument: " + TerminalText::escape (instrument) + "\n"));

    return found ? 0 : 1;
}
} // namespace tfu
