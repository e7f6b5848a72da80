// The engine against in-memory MIDI services, measured in one run:
//  (a) a transfer of a 256 KiB image: wall time over the ideal time of the sender's pacing
//      (the sum of SysexSender::pauseAfterBlock over its blocks); goal 1.01 or less;
//  (b) process CPU time over wall time for 20 seconds in each of: "Idle, no device" with no
//      instrument, "MIDI ports" polling, a running transfer; goal 0.02 or less each.
// Prints the figures and exits 0.

#include "BinaryData.h"
#include "VirtualMidiServices.h"
#include "engine/FirmwareUpdater.h"
#include "engine/ScopedMidiServices.h"
#include "midi/SysexSender.h"
#include "packages/PackageWriter.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <iostream>
#include <sys/resource.h>
#include <thread>

namespace
{
const juce::String portName ("Bench");
constexpr int imageBytes = 256 * 1024;
constexpr int packetSize = 256;
constexpr float waitTime = 0.02f;
constexpr int cpuWindowMs = 20000;

/** Swallows what it is sent, noting when the first block arrived. */
class Sink : public VirtualMidiDevice
{
public:
    void receivedFromHost (const juce::uint8*, int size) override
    {
        if (size > 32 && firstBlockAt == 0.0)
            firstBlockAt = juce::Time::getMillisecondCounterHiRes();
    }

    std::atomic<double> firstBlockAt { 0.0 };
};

/** Notes when a state was entered. */
class Recorder : public FirmwareUpdaterCallback
{
public:
    void stateChanged (juce::String, juce::String newState) override
    {
        if (newState == "Done")
        {
            doneAt = juce::Time::getMillisecondCounterHiRes();
            done.signal();
        }
    }

    void updateTextField (juce::String, juce::String, bool) override {}
    void updateButton (juce::String, juce::String, bool) override {}
    void print (juce::String, bool) override {}
    void downloadingProgress (double) override {}

    std::atomic<double> doneAt { 0.0 };
    juce::WaitableEvent done;
};

double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double) usage.ru_stime.tv_sec
           + usage.ru_stime.tv_usec / 1e6;
}

/** Process CPU time over wall time for the window. The caller is not the message thread, which
    meanwhile waits for events in its dispatch loop and costs nothing of its own. */
double cpuShare()
{
    const auto cpuBefore = processCpuSeconds();
    const auto wallBefore = juce::Time::getMillisecondCounterHiRes();
    juce::Thread::sleep (cpuWindowMs);
    return (processCpuSeconds() - cpuBefore) / ((juce::Time::getMillisecondCounterHiRes() - wallBefore) / 1000.0);
}

/** Runs a function on the message thread and waits for it: engines are built and deleted there. */
void onMessageThread (std::function<void()> function)
{
    juce::MessageManager::getInstance()->callFunctionOnMessageThread (
        [] (void* argument) -> void* {
            (*static_cast<std::function<void()>*> (argument)) ();
            return nullptr;
        },
        &function);
}

/** The sender's own pacing for an image: its blocks and the pause after each. */
double idealTransferMs (int size)
{
    double total = 0.0;
    juce::int64 remaining = size - 2;

    while (remaining > 0)
    {
        auto length = juce::jmin ((juce::int64) packetSize, remaining);

        if (remaining - packetSize < packetSize)
            length = remaining;

        total += SysexSender::pauseAfterBlock (waitTime, (unsigned int) length);
        remaining -= length;
    }

    return total;
}

juce::String document (const juce::String& states)
{
    return "<FirmwareUpdaters><FirmwareUpdater deviceName=\"Bench\" communicationMode=\"MIDI\" MIDIDeviceID=\"000C\" "
           "fileNamePattern=\"bench-\" initialState=\"A\" timeout=\"45\" timeoutState=\"A\">"
           + states + "</FirmwareUpdater></FirmwareUpdaters>";
}

void report (const char* what, double value, double goal)
{
    std::cout << what << ": " << juce::String (value, 4) << " (goal " << goal << " or less"
              << (value <= goal ? ")" : ", missed)") << std::endl;
}
/** The measurements, on a thread of their own while the message thread dispatches. */
void measure (const juce::File& folder)
{
    VirtualMidiServices services;
    Sink sink;
    Recorder recorder;
    juce::StringArray folders { folder.getFullPathName() };
    std::unique_ptr<FirmwareUpdater> engine;
    auto startEngine = [&] (const juce::String& text, const juce::String& deviceName) {
        onMessageThread ([&] {
            engine = std::make_unique<FirmwareUpdater> (text, deviceName, false, &recorder, folders, false);
            engine->selectFirmware ("1.0.0");
            engine->start();
        });
    };
    auto deleteEngine = [&] { onMessageThread ([&] { engine.reset(); }); };

    services.plugIn (portName, &sink);
    auto servicesInUse = std::make_unique<ScopedMidiServices> (services);
    juce::String port (portName);
    FirmwareUpdater::_MIDISelector.selectMidiInputByName (port);
    FirmwareUpdater::_MIDISelector.selectMidiOutputByName (port);

    startEngine (document (R"xml(<State name="A" pollingMode="none">
                                   <SendSysEx messageKind="bench-$(version)" packetSize="256" waitTime="0.02"/>
                                   <GotoState state="Done"/>
                                 </State>
                                 <State name="Done" pollingMode="none"/>)xml"),
                 "Bench");

    for (int waited = 0; sink.firstBlockAt == 0.0 && waited < 10000; ++waited)
        juce::Thread::sleep (1);

    juce::Thread::sleep (1000);
    const auto transferCpu = cpuShare();
    const auto idealMs = idealTransferMs (imageBytes);

    if (recorder.done.wait (idealMs * 2))
    {
        const auto wallMs = recorder.doneAt - sink.firstBlockAt;
        std::cout << "256 KiB transfer: " << juce::String (wallMs / 1000.0, 2) << " s, ideal "
                  << juce::String (idealMs / 1000.0, 2) << " s" << std::endl;
        report ("(a) transfer wall time / ideal", wallMs / idealMs, 1.01);
    }
    else
    {
        std::cout << "(a) the transfer did not end in twice its ideal time" << std::endl;
    }

    report ("(b) CPU / wall during a transfer", transferCpu, 0.02);
    deleteEngine();

    startEngine (document (R"xml(<State name="A" pollingMode="MIDI ports"/>)xml"), "Bench");
    report ("(b) CPU / wall in \"MIDI ports\" polling", cpuShare(), 0.02);
    deleteEngine();

    // Afresh, so that the built-in machine starts on "Auto" ports.
    services.unplug (portName);
    servicesInUse.reset();
    servicesInUse = std::make_unique<ScopedMidiServices> (services);
    startEngine (juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize), "Quarn 7");
    report ("(b) CPU / wall in \"Idle, no device\" without an instrument", cpuShare(), 0.02);
    deleteEngine();
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI messageThread;
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tfu-engine-bench-" + juce::Uuid().toString());
    folder.createDirectory();

    juce::MemoryBlock image ((size_t) imageBytes);
    image.fillWith (0x55);
    const auto error = PackageWriter::write (folder.getChildFile ("bench.tfw"), "bench-1.0.0.sha",
                                             { { "bench-1.0.0.syx", image } });

    if (error.isNotEmpty())
    {
        std::cout << "cannot write the package: " << error << std::endl;
    }
    else
    {
        std::thread measurements ([&folder] {
            measure (folder);
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
        juce::MessageManager::getInstance()->runDispatchLoop();
        measurements.join();
    }

    folder.deleteRecursively();
    return 0;
}
