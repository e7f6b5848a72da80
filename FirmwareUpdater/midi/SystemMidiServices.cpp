#include "midi/SystemMidiServices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#if JUCE_LINUX
 #include "midi/native/AlsaSequencer.h"
#elif JUCE_MAC
 #include "midi/native/CoreMidiOutput.h"
#endif

#if ! JUCE_LINUX
namespace
{
/** Forwards the complete messages of one system input to a listener, with the port. The flag
    makes stop() final: a message being forwarded at that moment is waited for. */
class SystemInputPort : public MidiInputPort, private juce::MidiInputCallback
{
public:
    SystemInputPort (const MidiPortInfo& portToOpen, MidiInputListener& listenerToUse)
        : port (portToOpen), listener (listenerToUse)
    {
        input = juce::MidiInput::openDevice (port.identifier, this);
    }

    ~SystemInputPort() override
    {
        stop();
        input.reset();
    }

    bool isOpen() const { return input != nullptr; }

    void start() override
    {
        {
            const juce::ScopedLock sl (forwardLock);
            forwarding = true;
        }
        input->start();
    }

    void stop() override
    {
        if (input != nullptr)
            input->stop();

        const juce::ScopedLock sl (forwardLock);
        forwarding = false;
    }

private:
    // Each JUCE input is connected to its one source: what arrives here is that port's.
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
    {
        const juce::ScopedLock sl (forwardLock);

        if (forwarding)
            listener.handleIncomingMidiMessage (port, message);
    }

    const MidiPortInfo port;
    MidiInputListener& listener;
    juce::CriticalSection forwardLock;
    bool forwarding = false;
    std::unique_ptr<juce::MidiInput> input;
};

MidiPortList portsOf (const juce::Array<juce::MidiDeviceInfo>& devices, bool inputs)
{
    MidiPortList ports;

    for (const auto& device : devices)
    {
        MidiPortInfo port;
        port.name = device.name;
        port.identifier = device.identifier;
 #if JUCE_MAC
        CoreMidiOutput::describe (port, inputs);
 #else
        juce::ignoreUnused (inputs);
 #endif
        ports.push_back (std::move (port));
    }

    return ports;
}
} // namespace
#endif

SystemMidiServices::SystemMidiServices()
#if JUCE_LINUX
    : connection (std::make_shared<AlsaSequencer::Connection>())
#endif
{
}

SystemMidiServices::~SystemMidiServices() = default;

// On Linux the lists come from a sequencer client kept open (JUCE's would open and close one on
// every query, and ALSA prints an error each time that fails); JUCE's lists elsewhere.
MidiPortList SystemMidiServices::getInputs() const
{
#if JUCE_LINUX
    return connection->list (true);
#else
    return portsOf (juce::MidiInput::getAvailableDevices(), true);
#endif
}

MidiPortList SystemMidiServices::getOutputs() const
{
#if JUCE_LINUX
    return connection->list (false);
#else
    return portsOf (juce::MidiOutput::getAvailableDevices(), false);
#endif
}

std::unique_ptr<MidiInputPort> SystemMidiServices::openInputPort (const MidiPortInfo& port, MidiInputListener& listener)
{
#if JUCE_LINUX
    return connection->openInput (port, listener);
#else
    auto input = std::make_unique<SystemInputPort> (port, listener);

    if (! input->isOpen())
        return {};

    return input;
#endif
}

std::unique_ptr<MidiOutputPort> SystemMidiServices::openOutputPort (const MidiPortInfo& port)
{
    // The bytes go out through the platform directly, unchanged.
#if JUCE_LINUX
    return connection->openOutput (port);
#elif JUCE_MAC
    return CoreMidiOutput::open (port.identifier, clientName);
#else
    juce::ignoreUnused (port);
    return {};
#endif
}

juce::String SystemMidiServices::getProblem() const
{
    return describeProblem();
}

void SystemMidiServices::setClientName ([[maybe_unused]] const juce::String& name)
{
#if JUCE_LINUX
    connection->setClientName (name);
#else
    clientName = name;
#endif
}

// Only the sequencer announces changes; JUCE's lists elsewhere are seen only by listing again.
void SystemMidiServices::addPortListListener ([[maybe_unused]] MidiPortListListener& listener)
{
#if JUCE_LINUX
    connection->addListener (listener);
#endif
}

void SystemMidiServices::removePortListListener ([[maybe_unused]] MidiPortListListener& listener)
{
#if JUCE_LINUX
    connection->removeListener (listener);
#endif
}

bool SystemMidiServices::announcesPortListChanges() const
{
#if JUCE_LINUX
    return connection->announcesChanges();
#else
    return false;
#endif
}

juce::String SystemMidiServices::describeProblem()
{
#if JUCE_LINUX
    return AlsaSequencer::describeProblem();
#else
    return {};
#endif
}
