// tfu send: a file through the updater's own sender to a system MIDI output, as the updater sends
// a firmware image. The plainest proof of the byte path.

#include "Commands.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "midi/SysexSender.h"
#include "midi/MidiPortInfo.h"
#include "midi/SystemMidiServices.h"
#include "support/NumberText.h"

#include <juce_events/juce_events.h>


namespace tfu
{
namespace
{
// Firmware images are far smaller; the cap keeps a wrong file name from filling the memory.
constexpr juce::int64 maximumFileBytes = 64 * 1024 * 1024;
constexpr double maximumWaitTimeMs = 60000.0;
} // namespace

// Works from cheap checks to costly ones: arguments, then the file, then the lock, then the port,
// so that nothing is opened for a request that cannot succeed. Success needs both a full count
// from the sender and an output that is still listed afterwards.
int send (const juce::StringArray& args)
{
    const Arguments arguments (args, { "--output", "--packet-size", "--wait-time" }, { "--json" });
    const bool json = arguments.has ("--json");

    if (arguments.wantsHelp())
    {
        out ("usage: tfu send FILE --output NAME [--packet-size N] [--wait-time MS] [--json]\n\n"
             "Sends FILE to the system's MIDI output NAME (a port's name, CLIENT:PORT or a USB path such as\n"
             "1-1) through the updater's own sender, exactly as the updater sends a firmware image: cut by\n"
             "position into blocks of N bytes (default 256; below 32 gives 256, above 256 gives 256), the\n"
             "rest folded into the last block, each block followed by a pause of 0.384 ms per byte plus MS\n"
             "(default 0.5; 0 or less gives 0.5), and without the file's last two bytes.\n\n"
             "Prints the bytes handed to the port; stops as soon as the port has gone. Refuses, sending\n"
             "nothing, an image whose bytes the port's link cannot all carry (a USB MIDI link carries only\n"
             "whole messages). Exits 0 only when all were sent and the output is still there.\n"
             "--json prints {\"output\", \"sent\", \"total\", \"outputStillThere\"}, or {\"error\"}.\n");
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("send", arguments.getError());

    if (arguments.getPositional().size() != 1)
        return usageError ("send", "give one FILE");

    if (! arguments.has ("--output"))
        return usageError ("send", "--output NAME is needed");

    const auto packetSizeText = arguments.getValue ("--packet-size", "256");
    const auto waitTimeText = arguments.getValue ("--wait-time", "0.5");

    // Nine digits at most keep the value inside an int: 999999999 fits, while ten digits may not.
    // The empty text is tested apart because containsOnly accepts it, and a minus sign is refused
    // as not a digit.
    if (! packetSizeText.containsOnly ("0123456789") || packetSizeText.isEmpty() || packetSizeText.length() > 9)
        return usageError ("send", "--packet-size takes a whole number");

    // The text first: the framework's reading of a long number overflows.
    const auto waitTimeValue = NumberText::toPlainDecimal (waitTimeText, 0.0, maximumWaitTimeMs);

    if (! waitTimeValue.has_value())
        return usageError ("send", "--wait-time takes milliseconds from 0 to 60000");

    const auto waitTime = *waitTimeValue;

    // The document's rules for a transfer's packet size and wait time.
    const FirmwareUpdater::State::SendSysExInstruction transfer ({}, {}, packetSizeText.getIntValue(), (float) waitTime);

    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (arguments.getPositional()[0]));

    if (! file.existsAsFile())
        return usageError ("send", "no file " + file.getFullPathName());

    // The size is asked before loading, so a file that is too large never takes up memory.
    if (file.getSize() > maximumFileBytes)
        return failure ("send", file.getFullPathName() + " is larger than 64 MiB", json);

    juce::MemoryBlock image;

    if (! file.loadFileAsData (image))
        return failure ("send", "cannot read " + file.getFullPathName(), json);

    const auto outputName = arguments.getValue ("--output");

    // Under the updater's locks for that output: never into a transfer another program of ours makes.
    const auto lock = lockPorts ("send", {}, outputName, json);

    // The lock is a local object, so it is held until this function returns, beyond the end of the
    // transfer and the last look at the ports.
    if (lock == nullptr)
        return portsHeldStatus;

    SystemMidiServices services;
    services.setClientName ("tfu send");
    const auto outputs = services.getOutputs();
    const auto index = MidiPorts::find (outputName, outputs);

    if (index < 0)
    {
        // A problem of the MIDI system itself is added to the message, since it may be why the
        // name was not found.
        const auto problem = services.getProblem();
        return failure ("send", "no MIDI output named " + outputName + (problem.isNotEmpty() ? " (" + problem + ")" : ""),
                        json);
    }

    // A copy of the port's description, used after the transfer to look for the same port in a
    // fresh list.
    const auto port = outputs[(size_t) index];
    auto output = services.openOutputPort (port);

    if (output == nullptr)
        return failure ("send", "the MIDI output " + port.describe() + " cannot be opened", json);

    // The size is made signed before subtracting, or a file of one byte would wrap to a huge
    // total. A file of 1000 bytes gives 998; one of 1 byte gives -1, raised to 0.
    const auto toSend = juce::jmax ((juce::int64) 0, (juce::int64) image.getSize() - 2);
    int sent = 0;
    juce::String refusal, way;
    bool lost = false;
    {
        // The sender uses the open output by reference, so this scope ends it before the output is
        // closed below. Its results are copied out first, because they go with it.
        SysexSender sender (*output, image, transfer.getWaitTime(), (unsigned int) transfer.getPacketSize());

        // Polls every 20 ms until the sender reports that it is complete, whether it sent
        // everything or stopped early.
        while (! sender.complete())
            juce::Thread::sleep (20);

        // What went to the port before it went, not what the sender would have sent.
        sent = sender.bytesHandedOver();
        refusal = sender.getRefusal();
        way = sender.getWay();
        lost = sender.lostDestination();
    }
    output.reset();

    // A refusal is reported before any count, as no byte of the image has gone out.
    if (refusal.isNotEmpty())
        return failure ("send", "the image cannot go to " + port.describe() + " as it stands: " + refusal
                                    + "; nothing sent",
                        json);

    // Two signs are combined: the sender noticing the loss during the transfer, and the port
    // missing from a new list, which also catches one that went after the last byte.
    const bool stillThere = ! lost && MidiPorts::indexOf (port, services.getOutputs()) >= 0;
    const bool allSent = sent == toSend && stillThere;

    if (json)
    {
        // A lost output is not a separate error here: outputStillThere is false and the exit
        // status is 1, while the counts are still printed.
        outJson (jsonObject ({ { "output", outputName }, { "sent", sent }, { "total", (juce::int64) toSend },
                               { "outputStillThere", stillThere }, { "way", way } }));
        return allSent ? 0 : 1;
    }

    out ("sent " + juce::String (sent) + " of " + juce::String (toSend) + " bytes\n");

    if (way.isNotEmpty())
        out ("way: " + way + "\n");

    // The count has been printed by now, so the user sees how far the transfer came before reading
    // why it failed.
    if (! stillThere)
        return failure ("send", "the MIDI output " + port.describe() + " went away during the transfer");

    return allSent ? 0 : 1;
}
} // namespace tfu
