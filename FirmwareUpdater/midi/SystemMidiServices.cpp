#include "midi/SystemMidiServices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#if JUCE_LINUX
 #include "midi/native/AlsaSequencer.h"
#elif JUCE_MAC
 #include "midi/native/CoreMidiOutput.h"
#endif

namespace
{
/** Forwards the complete messages of one system input to a listener, with the port's name. The
    flag makes stop() final: a message being forwarded at that moment is waited for. */
class SystemInputPort : public MidiInputPort, private juce::MidiInputCallback
{
public:
    SystemInputPort (const juce::String& identifier, MidiInputListener& listenerToUse) : listener (listenerToUse)
    {
        input = juce::MidiInput::openDevice (identifier, this);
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
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override
    {
        const juce::ScopedLock sl (forwardLock);

        if (forwarding)
            listener.handleIncomingMidiMessage (source->getName(), message);
    }

    MidiInputListener& listener;
    juce::CriticalSection forwardLock;
    bool forwarding = false;
    std::unique_ptr<juce::MidiInput> input;
};

juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;

    for (const auto& device : devices)
        names.add (device.name);

    return names;
}
} // namespace

SystemMidiServices::SystemMidiServices()
#if JUCE_LINUX
    : lister (std::make_unique<AlsaSequencer::PortLister>())
#endif
{
}

SystemMidiServices::~SystemMidiServices() = default;

// On Linux the lists come from a sequencer client kept open (JUCE's would open and close one on
// every query, and ALSA prints an error each time that fails); JUCE's lists elsewhere.
juce::Array<juce::MidiDeviceInfo> SystemMidiServices::devices (bool inputs) const
{
#if JUCE_LINUX
    juce::Array<juce::MidiDeviceInfo> found;

    for (const auto& port : lister->list (inputs))
        found.add ({ port.name, port.identifier });

    return found;
#else
    return inputs ? juce::MidiInput::getAvailableDevices() : juce::MidiOutput::getAvailableDevices();
#endif
}

juce::StringArray SystemMidiServices::getInputNames() const
{
    return namesOf (devices (true));
}

juce::StringArray SystemMidiServices::getOutputNames() const
{
    return namesOf (devices (false));
}

std::unique_ptr<MidiInputPort> SystemMidiServices::openInput (int index, MidiInputListener& listener)
{
    const auto inputs = devices (true);

    if (! juce::isPositiveAndBelow (index, inputs.size()))
        return {};

    auto port = std::make_unique<SystemInputPort> (inputs.getReference (index).identifier, listener);

    if (! port->isOpen())
        return {};

    return port;
}

std::unique_ptr<MidiOutputPort> SystemMidiServices::openOutput (int index)
{
    const auto outputs = devices (false);

    if (! juce::isPositiveAndBelow (index, outputs.size()))
        return {};

    // The bytes go out through the platform directly, unchanged.
#if JUCE_LINUX
    return AlsaSequencer::Output::open (outputs.getReference (index).identifier);
#elif JUCE_MAC
    return CoreMidiOutput::open (outputs.getReference (index).identifier);
#else
    return {};
#endif
}

juce::String SystemMidiServices::getProblem() const
{
    return describeProblem();
}

// Only the sequencer announces changes; JUCE's lists elsewhere are seen only by listing again.
void SystemMidiServices::addPortListListener ([[maybe_unused]] MidiPortListListener& listener)
{
#if JUCE_LINUX
    lister->addListener (listener);
#endif
}

void SystemMidiServices::removePortListListener ([[maybe_unused]] MidiPortListListener& listener)
{
#if JUCE_LINUX
    lister->removeListener (listener);
#endif
}

bool SystemMidiServices::announcesPortListChanges() const
{
#if JUCE_LINUX
    return lister->announcesChanges();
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
