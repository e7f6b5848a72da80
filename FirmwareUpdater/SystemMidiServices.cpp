#include "SystemMidiServices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#if JUCE_LINUX
 #include "native/AlsaSequencer.h"
#elif JUCE_MAC
 #include "native/CoreMidiOutput.h"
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

// JUCE's ALSA backend opens the sequencer on every device query, and ALSA prints an error each
// time that fails. Without a usable sequencer there are no ports, so it is not asked at all.
bool systemMidiAvailable()
{
#if JUCE_LINUX
    return AlsaSequencer::describeProblem (false).isEmpty();
#else
    return true;
#endif
}

juce::Array<juce::MidiDeviceInfo> inputDevices()
{
    return systemMidiAvailable() ? juce::MidiInput::getAvailableDevices() : juce::Array<juce::MidiDeviceInfo>();
}

juce::Array<juce::MidiDeviceInfo> outputDevices()
{
    return systemMidiAvailable() ? juce::MidiOutput::getAvailableDevices() : juce::Array<juce::MidiDeviceInfo>();
}

juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;

    for (const auto& device : devices)
        names.add (device.name);

    return names;
}
} // namespace

juce::StringArray SystemMidiServices::getInputNames() const
{
    return namesOf (inputDevices());
}

juce::StringArray SystemMidiServices::getOutputNames() const
{
    return namesOf (outputDevices());
}

std::unique_ptr<MidiInputPort> SystemMidiServices::openInput (int index, MidiInputListener& listener)
{
    const auto devices = inputDevices();

    if (! juce::isPositiveAndBelow (index, devices.size()))
        return {};

    auto port = std::make_unique<SystemInputPort> (devices.getReference (index).identifier, listener);

    if (! port->isOpen())
        return {};

    return port;
}

std::unique_ptr<MidiOutputPort> SystemMidiServices::openOutput (int index)
{
    const auto devices = outputDevices();

    if (! juce::isPositiveAndBelow (index, devices.size()))
        return {};

    // JUCE keeps the port lists; the bytes go out through the platform directly, unchanged.
#if JUCE_LINUX
    return AlsaSequencer::Output::open (devices.getReference (index).identifier);
#elif JUCE_MAC
    return CoreMidiOutput::open (devices.getReference (index).identifier);
#else
    return {};
#endif
}

juce::String SystemMidiServices::getProblem() const
{
    return describeProblem();
}

juce::String SystemMidiServices::describeProblem()
{
#if JUCE_LINUX
    return AlsaSequencer::describeProblem();
#else
    return {};
#endif
}
