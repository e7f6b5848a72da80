/*
 * Keeps plugged ports in memory and carries MIDI bytes between the host and the devices behind
 * them. Towards a device, an opened output applies the line's faults and calls the device on the
 * sending thread. Towards the host, messages pass the faults, wait in one queue and go through
 * each opened input's reassembly on the services' own thread. One mutex guards the lists, the
 * queue and the fault counters and is released before a device or listener is called; each port
 * and each opened input has its own recursive mutex for those calls. Opened ports share ownership
 * of the implementation, so they may outlive the services.
 */
#include "VirtualMidiServices.h"

#include "SimulatedFirmwareImage.h"
#include "midi/PortListListeners.h"
#include "support/ThreadStop.h"

// The reassembly of the framework's own MIDI inputs, which its public headers do not carry.
#include <juce_audio_basics/midi/juce_MidiDataConcatenator.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace
{
/** One plugging of a port: a device of its own. Plugging the same name again makes a new Port,
    so ports opened on the old one stay dead. */
struct Port
{
    Port (MidiPortInfo portInfo, VirtualMidiDevice* portDevice) : info (std::move (portInfo)), device (portDevice) {}

    // Const, so the delivery thread and the outputs read it without a lock.
    const MidiPortInfo info;

    // Held while the device receives bytes, so that unplugging waits for a send in progress.
    std::recursive_mutex deviceMutex;
    VirtualMidiDevice* device; // null once unplugged
    // Kept apart from device, since a port may be plugged with a null device: nothing answers
    // there, yet reachesDestination() still returns true.
    bool plugged = true;
};

using Bytes = std::vector<juce::uint8>;

/** Hands the messages an input's reassembly completes to its listener; partial SysEx data is
    not handed on, as the system's inputs do not. */
struct ReassembledMessages
{
    // MidiDataConcatenator calls its callback by these names; the first argument is the user
    // pointer given to pushMidiData(), unused here.
    void handleIncomingMidiMessage (void*, const juce::MidiMessage& message)
    {
        listener.handleIncomingMidiMessage (port, message);
    }

    void handlePartialSysexMessage (void*, const juce::uint8*, int, double) {}

    MidiInputListener& listener;
    const MidiPortInfo& port;
};

/** The state an opened input shares with the delivery thread. */
struct OpenedInput
{
    OpenedInput (std::shared_ptr<Port> inputPort, MidiInputListener& inputListener)
        : port (std::move (inputPort)), listener (inputListener)
    {
    }

    /** Puts the bytes of one delivery through the input's reassembly; with the delivery lock held. */
    void receive (const Bytes& bytes)
    {
        // Made anew for each delivery, as it holds only two references; an unfinished message is
        // kept in reassembly until its rest arrives. The cast of nullptr gives the template a
        // pointer type to deduce.
        ReassembledMessages messages { listener, port->info };
        reassembly.pushMidiData (bytes.data(), (int) bytes.size(), 0.0, (void*) nullptr, messages);
    }

    const std::shared_ptr<Port> port;
    // Not owned: the listener must outlive the opened port.
    MidiInputListener& listener;

    // Held while a message is delivered, so that stop() and deletion wait for it. Recursive, so
    // that a listener may stop its own input from inside the callback.
    std::recursive_mutex deliveryMutex;
    // Guarded by deliveryMutex. While it is false, deliveries for this input are skipped, not kept
    // for a later start().
    bool started = false;
    // One for each input, so two inputs opened on one port rebuild their messages independently.
    juce::MidiDataConcatenator reassembly { 256 };
};

/** Changes one data byte in the middle of a message, keeping its frame. */
void changeOneDataByte (Bytes& bytes)
{
    // Searches from the middle to the end: in F0 00 20 7F F7, index 2 holds 0x20, which becomes
    // 0x21. Without a data byte in that half, nothing changes.
    for (auto i = bytes.size() / 2; i < bytes.size(); ++i)
    {
        if (bytes[i] < 0x80)
        {
            // The mask wraps 0x7F to 0x00, so the result never becomes a status byte, which would
            // break the frame.
            bytes[i] = (juce::uint8) ((bytes[i] + 1) & 0x7F);
            return;
        }
    }
}

juce::MidiMessage withOneByteChanged (const juce::MidiMessage& message)
{
    Bytes bytes (message.getRawData(), message.getRawData() + message.getRawDataSize());
    changeOneDataByte (bytes);
    return juce::MidiMessage (bytes.data(), (int) bytes.size());
}

bool isWholeMessageOutsideAnImage (const juce::MidiMessage& message)
{
    const auto* data = message.getRawData();
    const auto size = message.getRawDataSize();
    // The size is tested first, because data[size - 1] needs at least one byte. Channel messages
    // and pieces of a SysEx message without their F0 or F7 fail here.
    return size >= 2 && data[0] == 0xF0 && data[size - 1] == 0xF7
           && SimulatedFirmwareImage::kindOf (data, (size_t) size) == SimulatedFirmwareImage::MessageKind::other;
}

/** How many of the next messages each fault still strikes on one port. */
struct LineFaults
{
    // Returns a reference, so that injectLineFault() can add to the counter. The last case leaves
    // the switch for the return below it, which gives every path a result.
    int& counter (VirtualMidiServices::LineFault fault)
    {
        switch (fault)
        {
            case VirtualMidiServices::LineFault::loseToHost: return loseToHost;
            case VirtualMidiServices::LineFault::corruptToHost: return corruptToHost;
            case VirtualMidiServices::LineFault::loseFromHost: return loseFromHost;
            case VirtualMidiServices::LineFault::splitToHost: return splitToHost;
            case VirtualMidiServices::LineFault::realtimeToHost: return realtimeToHost;
            case VirtualMidiServices::LineFault::corruptFromHost: break;
        }

        return corruptFromHost;
    }

    /** What the line delivers of one message towards the host: none, one or two deliveries. */
    std::vector<Bytes> strikeToHost (const juce::MidiMessage& message)
    {
        Bytes bytes (message.getRawData(), message.getRawData() + message.getRawDataSize());

        // A lost message uses up this count alone; the other faults wait for the next message. The
        // faults below can combine on one message.
        if (loseToHost > 0)
        {
            --loseToHost;
            return {};
        }

        if (corruptToHost > 0)
        {
            --corruptToHost;
            changeOneDataByte (bytes);
        }

        // A single byte has no inside to put another byte in; the count then stays for a longer
        // message.
        if (realtimeToHost > 0 && bytes.size() >= 2)
        {
            --realtimeToHost;
            // The count after the decrement picks the byte, so a run alternates: a count of 3
            // gives 2, 1, 0 and so 0xF8, 0xFE, 0xF8.
            const juce::uint8 realtime = realtimeToHost % 2 == 0 ? 0xF8 : 0xFE;
            bytes.insert (bytes.begin() + (std::ptrdiff_t) (bytes.size() / 2), realtime);
        }

        if (splitToHost > 0 && bytes.size() >= 2)
        {
            --splitToHost;
            // The middle is taken after a real-time byte was inserted: F0 01 F8 02 F7 is cut into
            // F0 01 and F8 02 F7.
            const auto middle = bytes.begin() + (std::ptrdiff_t) (bytes.size() / 2);
            return { Bytes (bytes.begin(), middle), Bytes (middle, bytes.end()) };
        }

        return { bytes };
    }

    /** Applies the faults of one direction to a message; false when it is lost. */
    bool strike (juce::MidiMessage& message, int& lose, int& corrupt)
    {
        // As towards the host, a lost message leaves the corrupt count untouched.
        if (lose > 0)
        {
            --lose;
            return false;
        }

        if (corrupt > 0)
        {
            --corrupt;
            message = withOneByteChanged (message);
        }

        return true;
    }

    // Zero means no fault is due. The callers hold the services' mutex while they use these
    // counts.
    int loseToHost = 0, corruptToHost = 0, loseFromHost = 0, corruptFromHost = 0, splitToHost = 0,
        realtimeToHost = 0;
};

/** One delivery of bytes towards the host: a whole message, or a part of one. */
struct QueuedMessage
{
    // Inputs are matched by this pointer, not by name, so a port plugged again under the same name
    // gets nothing meant for the old one.
    std::shared_ptr<Port> port;
    Bytes bytes;
};
} // namespace

// Any thread may add to the queue; run() is the only place that takes deliveries from its front.
class VirtualMidiServices::Impl : public juce::Thread
{
public:
    Impl() : juce::Thread ("VirtualMidiInput") {}

    // Ends the thread while the mutex and the queue that run() uses still exist.
    ~Impl() override { shutdown(); }

    void shutdown()
    {
        {
            const std::lock_guard<std::mutex> guard (mutex);
            // Set under the mutex, so that a waiter cannot miss it between testing its condition
            // and falling asleep.
            stopping = true;
        }

        // Wakes run(), which returns, and callers of waitUntilDelivered(), which give up on what
        // is still queued.
        changed.notify_all();
        stopThreadPatiently (*this);
    }

    /** Plugs a new port unless onlyIfNameFree and one of that name is plugged; its identifier,
        or empty when nothing was plugged. */
    juce::String plugIn (const juce::String& portName, VirtualMidiDevice* device, const VirtualPortIdentity& identity,
                         bool onlyIfNameFree)
    {
        juce::String identifier;
        {
            const std::lock_guard<std::mutex> guard (mutex);

            // Tested under the same lock as the insertion below, so two threads that ask for a
            // free name cannot both get it.
            if (onlyIfNameFree && findPort (portName) != nullptr)
                return {};

            // Counts up and is never reused: the third plugging is "virtual 3" even when the first
            // two have gone.
            const auto number = ++pluggings;
            MidiPortInfo info;
            info.name = portName;
            info.identifier = "virtual " + juce::String (number);
            info.device = "virtual device " + juce::String (number);
            info.location = identity.location;
            // Number 2 with the device name B on a port named A at 1-1 gives: virtual port 2 "B",
            // USB 1-1. A device name equal to the port's is left out.
            info.details = "virtual port " + juce::String (number)
                           + (identity.deviceName.isNotEmpty() && identity.deviceName != portName
                                  ? " \"" + identity.deviceName + "\""
                                  : juce::String())
                           + (identity.location.isNotEmpty() ? ", USB " + identity.location : juce::String());
            // Copied before info is moved into the port.
            identifier = info.identifier;
            ports.push_back (std::make_shared<Port> (std::move (info), device));
        }

        // Told after the lock is released: a listener may ask for the ports, and the mutex is not
        // recursive.
        portListListeners.tell();
        return identifier;
    }

    // Takes the port off the list with its queued deliveries, then cuts off its device, then tells
    // the listeners. A null port or one already gone is ignored, so when two threads unplug the
    // same port, only one goes on.
    void unplug (std::shared_ptr<Port> port)
    {
        if (port == nullptr)
            return;

        {
            const std::lock_guard<std::mutex> guard (mutex);

            const auto found = std::find (ports.begin(), ports.end(), port);

            if (found == ports.end())
                return;

            // Must come before device is cleared below: portOfDevice() reads device under the
            // services' mutex alone, and only for ports in this list.
            ports.erase (found);

            const auto sizeBefore = queue.size();
            queue.erase (std::remove_if (queue.begin(), queue.end(),
                                         [&] (const QueuedMessage& queued) { return queued.port == port; }),
                         queue.end());
            // Dropped deliveries count as finished: with 5 queued and 3 finished, dropping 2
            // brings the count to 5. Otherwise waitUntilDelivered() would never return.
            finishedCount += sizeBefore - queue.size();
        }

        changed.notify_all();

        // Outside the services' lock: a device that is receiving may call back into the services.
        {
            // The mutex is recursive, so a device may unplug its own port from inside
            // receivedFromHost().
            const std::lock_guard<std::recursive_mutex> deviceGuard (port->deviceMutex);
            port->device = nullptr;
            port->plugged = false;
        }

        portListListeners.tell();
    }

    // The shared pointer keeps the Port object valid even if it is unplugged right after the
    // lookup, so users must check again whether it is still plugged.
    std::shared_ptr<Port> portNamed (const juce::String& portName) const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return findPort (portName);
    }

    std::shared_ptr<Port> portWithIdentifier (const juce::String& identifier) const
    {
        const std::lock_guard<std::mutex> guard (mutex);

        for (const auto& port : ports)
            if (port->info.identifier == identifier)
                return port;

        return nullptr;
    }

    std::shared_ptr<Port> portOfDevice (const VirtualMidiDevice* device) const
    {
        const std::lock_guard<std::mutex> guard (mutex);

        // A null device matches nothing; otherwise it would find the first port plugged without a
        // device.
        for (const auto& port : ports)
            if (device != nullptr && port->device == device)
                return port;

        return nullptr;
    }

    void sendToHost (const std::shared_ptr<Port>& port, const juce::MidiMessage& message)
    {
        if (port == nullptr)
            return;

        {
            const std::lock_guard<std::mutex> guard (mutex);

            // The port was looked up under an earlier lock and may have gone since. After
            // shutdown, nothing would take the delivery from the queue.
            if (stopping || std::find (ports.begin(), ports.end(), port) == ports.end())
                return;

            // Faults and queueing share one lock, so the two halves of a split message stay next
            // to each other in the queue.
            for (auto& delivery : lineFaults[port->info.name].strikeToHost (message))
            {
                queue.push_back ({ port, std::move (delivery) });
                // Counts deliveries, not messages: a split message adds two, a lost one none.
                ++queuedCount;
            }
        }

        changed.notify_all();
    }

    void injectLineFault (const juce::String& portName, LineFault fault, int count)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // Kept by name, so faults may be set before the port is plugged and survive a replugging.
        // Counts add up: 2 and then 3 make 5; a negative count adds nothing.
        lineFaults[portName].counter (fault) += juce::jmax (0, count);
    }

    void setHeldElsewhere (const juce::String& portName, bool held)
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (held)
            heldElsewhere.insert (portName);
        else
            heldElsewhere.erase (portName);
    }

    /** The port the info names while it is plugged, unless another program holds it. */
    std::shared_ptr<Port> portToOpen (const MidiPortInfo& info) const
    {
        const std::lock_guard<std::mutex> guard (mutex);

        // The first port that isSamePort() accepts decides: if its name is held elsewhere, no
        // later port is tried.
        for (const auto& port : ports)
            if (port->info.isSamePort (info))
                return heldElsewhere.count (port->info.name) > 0 ? nullptr : port;

        return nullptr;
    }

    /** The message as the line delivers it towards the device; false when it is lost. */
    bool passFromHost (const juce::String& portName, juce::MidiMessage& message)
    {
        // What fails this test passes unchanged and uses up no fault, so the fault waits for the
        // next message it may strike.
        if (! isWholeMessageOutsideAnImage (message))
            return true;

        const std::lock_guard<std::mutex> guard (mutex);
        auto& faults = lineFaults[portName];
        return faults.strike (message, faults.loseFromHost, faults.corruptFromHost);
    }

    void waitUntilDelivered()
    {
        // The delivery thread would wait for itself: its current delivery counts as finished only
        // after the listener returns.
        jassert (juce::Thread::getCurrentThread() != this);

        std::unique_lock<std::mutex> lock (mutex);
        // Fixed at the call, so messages queued later do not prolong the wait.
        const auto target = queuedCount;
        changed.wait (lock, [&] { return stopping || finishedCount >= target; });
    }

    MidiPortList getPorts() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        MidiPortList list;

        for (const auto& port : ports)
            list.push_back (port->info);

        return list;
    }

    // Returns a copy, so the destructor of the services can walk it while unplug() erases from the
    // real list.
    std::vector<std::shared_ptr<Port>> getPluggedPorts() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return ports;
    }

    void addInput (const std::shared_ptr<OpenedInput>& input)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        inputs.push_back (input);
    }

    void removeInput (const std::shared_ptr<OpenedInput>& input)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        inputs.erase (std::remove (inputs.begin(), inputs.end(), input), inputs.end());
    }

    PortListListeners portListListeners;
    // Atomic, because newLocation() increments it without the mutex.
    std::atomic<int> locations { 0 };

    // Handles one delivery at a time for all ports, in the order they were queued: takes it under
    // the mutex, calls the inputs without it, then counts it.
    void run() override
    {
        for (;;)
        {
            QueuedMessage next;
            std::vector<std::shared_ptr<OpenedInput>> listening;

            {
                std::unique_lock<std::mutex> lock (mutex);
                changed.wait (lock, [&] { return stopping || ! queue.empty(); });

                if (stopping)
                    return;

                next = std::move (queue.front());
                queue.pop_front();

                // The copied pointers keep each opened input's state alive during the calls, even
                // if its VirtualInputPort is deleted meanwhile.
                for (const auto& input : inputs)
                    if (input->port == next.port)
                        listening.push_back (input);
            }

            // Without the services' lock: a listener may ask for the port names.
            for (const auto& input : listening)
            {
                const std::lock_guard<std::recursive_mutex> deliveryGuard (input->deliveryMutex);

                // Tested for each input, since an earlier listener or another thread may have
                // stopped it or unplugged the port. This takes the services' mutex inside the
                // delivery mutex, so no code may lock them the other way round.
                if (input->started && isStillPlugged (next.port))
                    input->receive (next.bytes);
            }

            {
                const std::lock_guard<std::mutex> guard (mutex);
                // Counted after the listeners return, so waitUntilDelivered() covers their work
                // too; a delivery that no input took counts as well.
                ++finishedCount;
            }

            changed.notify_all();
        }
    }

private:
    // The caller must hold the mutex; locking it here again would deadlock. The first match in
    // plug order wins.
    std::shared_ptr<Port> findPort (const juce::String& portName) const
    {
        for (const auto& port : ports)
            if (port->info.name == portName)
                return port;

        return nullptr;
    }

    bool isStillPlugged (const std::shared_ptr<Port>& port) const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return std::find (ports.begin(), ports.end(), port) != ports.end();
    }

    mutable std::mutex mutex; // guards everything below; never held while calling a device or a listener
    std::condition_variable changed;
    std::vector<std::shared_ptr<Port>> ports; // plug order
    std::vector<std::shared_ptr<OpenedInput>> inputs;
    std::deque<QueuedMessage> queue;
    std::map<juce::String, LineFaults> lineFaults;
    std::set<juce::String> heldElsewhere;
    // Both totals only grow; their difference is the number of deliveries waiting or in progress.
    juce::uint64 queuedCount = 0;
    juce::uint64 finishedCount = 0; // delivered or dropped
    juce::uint64 pluggings = 0;
    bool stopping = false;
};

namespace
{
class VirtualInputPort : public MidiInputPort
{
public:
    VirtualInputPort (std::shared_ptr<VirtualMidiServices::Impl> servicesImpl, std::shared_ptr<OpenedInput> opened)
        : impl (std::move (servicesImpl)), input (std::move (opened))
    {
        impl->addInput (input);
    }

    ~VirtualInputPort() override
    {
        // Comes first, because run() may already hold a copy of this input that removeInput()
        // cannot take back; with started false it is skipped.
        stop();
        impl->removeInput (input);
    }

    void start() override
    {
        // The delivery thread reads started under this mutex.
        const std::lock_guard<std::recursive_mutex> deliveryGuard (input->deliveryMutex);
        input->started = true;
    }

    void stop() override
    {
        // Waits for a delivery in progress to this input.
        const std::lock_guard<std::recursive_mutex> deliveryGuard (input->deliveryMutex);
        input->started = false;
    }

private:
    std::shared_ptr<VirtualMidiServices::Impl> impl;
    std::shared_ptr<OpenedInput> input;
};

// Holds the Port itself, not its name, so it never reaches a port plugged later under the same
// name.
class VirtualOutputPort : public MidiOutputPort
{
public:
    VirtualOutputPort (std::shared_ptr<VirtualMidiServices::Impl> servicesImpl, std::shared_ptr<Port> outputPort)
        : impl (std::move (servicesImpl)), port (std::move (outputPort))
    {
    }

    void sendMessageNow (const juce::MidiMessage& message) override
    {
        // A copy, since a fault may change a byte and the caller's message is const.
        auto onTheLine = message;

        if (! impl->passFromHost (port->info.name, onTheLine))
            return;

        // Held during the whole call, so sends from two threads reach the device one after the
        // other and unplug() waits for them.
        const std::lock_guard<std::recursive_mutex> deviceGuard (port->deviceMutex);

        if (port->device != nullptr)
            port->device->receivedFromHost (onTheLine.getRawData(), onTheLine.getRawDataSize());
    }

    bool reachesDestination() const override
    {
        const std::lock_guard<std::recursive_mutex> deviceGuard (port->deviceMutex);
        return port->plugged;
    }

private:
    std::shared_ptr<VirtualMidiServices::Impl> impl;
    std::shared_ptr<Port> port;
};
} // namespace

VirtualMidiServices::VirtualMidiServices() : impl (std::make_shared<Impl>())
{
    // Started once Impl is fully built, since run() uses its members at once.
    impl->startThread();
}

VirtualMidiServices::~VirtualMidiServices()
{
    // Comes before the unplugging, so that run() ends and sendToHost() drops whatever devices
    // still send.
    impl->shutdown();

    // Ports still open must not reach the devices any more.
    for (const auto& port : impl->getPluggedPorts())
        impl->unplug (port);
}

juce::String VirtualMidiServices::plugInPort (const juce::String& portName, VirtualMidiDevice* device,
                                              const VirtualPortIdentity& identity)
{
    return impl->plugIn (portName, device, identity, false);
}

void VirtualMidiServices::plugIn (const juce::String& portName, VirtualMidiDevice* device)
{
    impl->plugIn (portName, device, {}, true);
}

juce::String VirtualMidiServices::newLocation()
{
    return "1-" + juce::String (++impl->locations);
}

void VirtualMidiServices::unplugPort (const juce::String& identifier)
{
    // For an unknown identifier the lookup gives null, which unplug() ignores.
    impl->unplug (impl->portWithIdentifier (identifier));
}

void VirtualMidiServices::unplug (const juce::String& portName)
{
    impl->unplug (impl->portNamed (portName));
}

bool VirtualMidiServices::isPortPlugged (const juce::String& identifier) const
{
    return impl->portWithIdentifier (identifier) != nullptr;
}

bool VirtualMidiServices::isPlugged (const juce::String& portName) const
{
    return impl->portNamed (portName) != nullptr;
}

void VirtualMidiServices::sendToHostFrom (const juce::String& identifier, const juce::MidiMessage& message)
{
    impl->sendToHost (impl->portWithIdentifier (identifier), message);
}

void VirtualMidiServices::sendToHost (const juce::String& portName, const juce::MidiMessage& message)
{
    impl->sendToHost (impl->portNamed (portName), message);
}

void VirtualMidiServices::sendToHostFrom (const VirtualMidiDevice* device, const juce::MidiMessage& message)
{
    impl->sendToHost (impl->portOfDevice (device), message);
}

void VirtualMidiServices::injectLineFault (const juce::String& portName, LineFault fault, int count)
{
    impl->injectLineFault (portName, fault, count);
}

void VirtualMidiServices::setHeldElsewhere (const juce::String& portName, bool held)
{
    impl->setHeldElsewhere (portName, held);
}

void VirtualMidiServices::waitUntilDelivered()
{
    impl->waitUntilDelivered();
}

MidiPortList VirtualMidiServices::getInputs() const
{
    // Each port is an input and an output in one, so getOutputs() returns the same list.
    return impl->getPorts();
}

MidiPortList VirtualMidiServices::getOutputs() const
{
    return impl->getPorts();
}

void VirtualMidiServices::addPortListListener (MidiPortListListener& listener)
{
    impl->portListListeners.add (listener);
}

void VirtualMidiServices::removePortListListener (MidiPortListListener& listener)
{
    impl->portListListeners.remove (listener);
}

std::unique_ptr<MidiInputPort> VirtualMidiServices::openInputPort (const MidiPortInfo& info, MidiInputListener& listener)
{
    auto port = impl->portToOpen (info);

    if (port == nullptr)
        return nullptr;

    // Registered at once, but it hears nothing until start() is called.
    return std::make_unique<VirtualInputPort> (impl, std::make_shared<OpenedInput> (std::move (port), listener));
}

std::unique_ptr<MidiOutputPort> VirtualMidiServices::openOutputPort (const MidiPortInfo& info)
{
    auto port = impl->portToOpen (info);

    if (port == nullptr)
        return nullptr;

    // If the port is unplugged after the lookup, the output still opens and swallows what it is
    // sent.
    return std::make_unique<VirtualOutputPort> (impl, std::move (port));
}
