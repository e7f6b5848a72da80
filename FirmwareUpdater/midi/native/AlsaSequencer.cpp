#include "midi/native/AlsaSequencer.h"

#include "support/Clock.h"
#include "support/ThreadStop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace AlsaSequencer
{
namespace
{
const char* const sequencerDevice = "/dev/snd/seq";

// Longer than any event built here (raw pieces are capped; short messages have 3 bytes), and
// what ALSA's decoder needs for the System Exclusive events other clients send.
constexpr std::size_t decodeBufferBytes = 64 * 1024;

// How often a lister with listeners looks for a sequencer that is not there.
constexpr int sequencerLookMs = 1000;

/** Sends the events at once to the subscribers of the port; false when one was refused. */
bool sendEvents (snd_seq_t* handle, std::vector<snd_seq_event_t>& events, int sourcePort)
{
    bool ok = true;

    for (auto& event : events)
    {
        snd_seq_ev_set_source (&event, (unsigned char) sourcePort);
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);

        if (snd_seq_event_output_direct (handle, &event) < 0)
            ok = false;
    }

    return ok;
}
} // namespace

bool parseIdentifier (const juce::String& identifier, Address& address)
{
    const auto client = identifier.upToFirstOccurrenceOf ("-", false, false);
    const auto port = identifier.fromFirstOccurrenceOf ("-", false, false);

    if (client.isEmpty() || port.isEmpty() || ! client.containsOnly ("0123456789")
        || ! port.containsOnly ("0123456789") || client.length() > 3 || port.length() > 3)
        return false;

    address = { client.getIntValue(), port.getIntValue() };
    return address.client < 256 && address.port < 256;
}

juce::String describeProblem (bool tryOpening)
{
    if (::access (sequencerDevice, F_OK) != 0)
        return "no ALSA sequencer: " + juce::String (sequencerDevice)
               + " does not exist (the snd-seq kernel module is not loaded, or this machine has no sound devices)";

    if (::access (sequencerDevice, R_OK | W_OK) != 0)
        return "permission denied on " + juce::String (sequencerDevice)
               + ": this user may not use the sound devices (on most systems a member of the group \"audio\", "
                 "or the user of the local session, may)";

    if (! tryOpening)
        return {};

    snd_seq_t* handle = nullptr;
    const auto result = snd_seq_open (&handle, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);

    if (result < 0)
        return "the ALSA sequencer cannot be opened: " + juce::String (snd_strerror (result));

    snd_seq_close (handle);
    return {};
}

/** The lister's thread, from its start to its stop: it watches until it is told to stop. */
class PortLister::Watch
{
public:
    explicit Watch (PortLister& lister) : stopDescriptor (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (stopDescriptor < 0)
            return;

        works = true;
        thread = std::thread ([this, watched = &lister] {
            // A name of its own, not the name of the thread that started it.
            pthread_setname_np (pthread_self(), "MidiPortWatch");
            watched->watch (stopDescriptor);
            works = false;
        });
    }

    ~Watch()
    {
        if (thread.joinable())
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (stopDescriptor, &one, sizeof (one));
            thread.join();
        }

        if (stopDescriptor >= 0)
            ::close (stopDescriptor);
    }

    /** False when the thread could not be started or has given up. */
    bool isWatching() const { return works; }

private:
    const int stopDescriptor;
    std::atomic<bool> works { false };
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (Watch)
};

PortLister::PortLister() = default;

PortLister::~PortLister()
{
    watching.reset();

    if (handle != nullptr)
        snd_seq_close (handle);
}

std::vector<PortLister::Port> PortLister::list (bool inputs)
{
    bool changed = false;
    std::vector<Port> ports;
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (handle == nullptr && ! open())
            return {};

        if (! current || ! hearsAnnouncements || takeAnnouncements())
            changed = read();

        ports = inputs ? inputPorts : outputPorts;
    }

    if (changed)
        listeners.tell();

    return ports;
}

void PortLister::addListener (MidiPortListListener& listener)
{
    listeners.add (listener);

    const std::lock_guard<std::mutex> guard (watchMutex);

    if (watching == nullptr)
        watching = std::make_unique<Watch> (*this);
}

void PortLister::removeListener (MidiPortListListener& listener)
{
    listeners.remove (listener);

    const std::lock_guard<std::mutex> guard (watchMutex);

    if (listeners.isEmpty())
        watching.reset();
}

bool PortLister::announcesChanges()
{
    {
        const std::lock_guard<std::mutex> guard (watchMutex);

        if (watching == nullptr || ! watching->isWatching())
            return false;
    }

    const std::lock_guard<std::mutex> guard (mutex);
    return handle == nullptr || hearsAnnouncements;
}

void PortLister::watch (int stopDescriptor)
{
    while (watchOnce (stopDescriptor))
    {
    }
}

/** One wait of the lister's thread, and what it brought; false when the thread is to end. */
bool PortLister::watchOnce (int stopDescriptor)
{
    std::vector<pollfd> descriptors { { stopDescriptor, POLLIN, 0 } };
    int timeoutMs = -1;
    bool changed = false;
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (handle == nullptr && open())
            changed = read();

        if (handle == nullptr)
        {
            // Once a second on the clock in use, as every wait of the updater.
            const auto& clock = Clock::current();
            const auto untilLook = clock.realTimeAt (clock.nowMs() + sequencerLookMs) - std::chrono::steady_clock::now();
            timeoutMs = juce::jmax (1, (int) std::chrono::duration_cast<std::chrono::milliseconds> (untilLook).count());
        }
        else if (hearsAnnouncements)
        {
            const auto count = juce::jmax (0, snd_seq_poll_descriptors_count (handle, POLLIN));
            descriptors.resize ((std::size_t) (1 + count));
            snd_seq_poll_descriptors (handle, descriptors.data() + 1, (unsigned int) count, POLLIN);
        }
    }

    if (changed)
        listeners.tell();

    if (::poll (descriptors.data(), (nfds_t) descriptors.size(), timeoutMs) < 0)
        return errno == EINTR;

    if (descriptors.front().revents != 0)
        return false;

    const bool announced = std::any_of (descriptors.begin() + 1, descriptors.end(),
                                        [] (const pollfd& descriptor) { return descriptor.revents != 0; });

    if (! announced)
        return true;

    {
        const std::lock_guard<std::mutex> guard (mutex);

        // A client that can no longer be read would wake this thread for ever: listings read
        // the lists again each time instead, and the listeners are no longer told.
        if (std::any_of (descriptors.begin() + 1, descriptors.end(),
                         [] (const pollfd& descriptor) { return (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }))
        {
            hearsAnnouncements = false;
            return false;
        }

        changed = takeAnnouncements() && read();
    }

    if (changed)
        listeners.tell();

    return true;
}

bool PortLister::open()
{
    // Opened at the first listing that finds a usable sequencer, and kept.
    if (describeProblem (false).isNotEmpty()
        || snd_seq_open (&handle, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
    {
        handle = nullptr;
        return false;
    }

    snd_seq_set_client_name (handle, "Quarn 7 Firmware Updater ports");

    // The port that hears the announcements takes no subscriptions from others, so it is in no list.
    const auto port = snd_seq_create_simple_port (handle, "announcements", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                  SND_SEQ_PORT_TYPE_APPLICATION);
    hearsAnnouncements = port >= 0 && snd_seq_connect_from (handle, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) >= 0;
    current = false;
    return true;
}

bool PortLister::takeAnnouncements()
{
    bool arrived = false;
    snd_seq_event_t* event = nullptr;

    // Non-blocking: ends with -EAGAIN once the queue is empty. An overrun (-ENOSPC) lost some.
    for (;;)
    {
        const auto result = snd_seq_event_input (handle, &event);

        if (result == -EAGAIN)
            break;

        if (result < 0 && result != -ENOSPC)
            break;

        arrived = true;
    }

    return arrived;
}

/** Reads the lists; true when they differ from those read before. */
bool PortLister::read()
{
    std::vector<Port> inputsBefore, outputsBefore;
    inputsBefore.swap (inputPorts);
    outputsBefore.swap (outputPorts);

    const auto ownClient = snd_seq_client_id (handle);
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca (&client);
    snd_seq_port_info_alloca (&port);
    snd_seq_client_info_set_client (client, -1);

    while (snd_seq_query_next_client (handle, client) >= 0)
    {
        const auto clientNumber = snd_seq_client_info_get_client (client);

        if (clientNumber == ownClient)
            continue;

        snd_seq_port_info_set_client (port, clientNumber);
        snd_seq_port_info_set_port (port, -1);

        while (snd_seq_query_next_port (handle, port) >= 0)
        {
            const auto capabilities = snd_seq_port_info_get_capability (port);
            const Port found { juce::String::fromUTF8 (snd_seq_port_info_get_name (port)),
                               juce::String (clientNumber) + "-" + juce::String (snd_seq_port_info_get_port (port)) };

            if ((capabilities & SND_SEQ_PORT_CAP_SUBS_READ) != 0)
                inputPorts.push_back (found);

            if ((capabilities & SND_SEQ_PORT_CAP_SUBS_WRITE) != 0)
                outputPorts.push_back (found);
        }
    }

    current = true;
    return inputPorts != inputsBefore || outputPorts != outputsBefore;
}

EventBuilder::EventBuilder() { snd_midi_event_new (4, &encoder); }

EventBuilder::~EventBuilder()
{
    if (encoder != nullptr)
        snd_midi_event_free (encoder);
}

std::vector<snd_seq_event_t> EventBuilder::build (const std::vector<MidiStreamSegmenter::Piece>& pieces)
{
    std::vector<snd_seq_event_t> events;
    events.reserve (pieces.size());

    for (const auto& piece : pieces)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);

        if (piece.kind == MidiStreamSegmenter::Piece::Kind::rawData)
        {
            snd_seq_ev_set_sysex (&event, (unsigned int) piece.bytes.size(), const_cast<std::uint8_t*> (piece.bytes.data()));
            events.push_back (event);
            continue;
        }

        // A short message is complete: the encoder turns it into one event and starts afresh.
        snd_midi_event_reset_encode (encoder);

        if (snd_midi_event_encode (encoder, piece.bytes.data(), (long) piece.bytes.size(), &event) > 0
            && event.type != SND_SEQ_EVENT_NONE)
            events.push_back (event);
    }

    return events;
}

EventDecoder::EventDecoder()
{
    snd_midi_event_new (decodeBufferBytes, &decoder);
    snd_midi_event_no_status (decoder, 1);
}

EventDecoder::~EventDecoder()
{
    if (decoder != nullptr)
        snd_midi_event_free (decoder);
}

std::vector<std::uint8_t> EventDecoder::decode (const snd_seq_event_t& event)
{
    if (event.type == SND_SEQ_EVENT_SYSEX)
    {
        const auto* bytes = static_cast<const std::uint8_t*> (event.data.ext.ptr);
        return { bytes, bytes + event.data.ext.len };
    }

    std::uint8_t buffer[16];
    snd_midi_event_reset_decode (decoder);
    const auto count = snd_midi_event_decode (decoder, buffer, sizeof (buffer), &event);

    if (count <= 0)
        return {};

    return { buffer, buffer + count };
}

std::unique_ptr<Output> Output::open (const juce::String& identifier)
{
    Address destination;

    if (! parseIdentifier (identifier, destination))
        return {};

    snd_seq_t* handle = nullptr;

    if (snd_seq_open (&handle, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0)
        return {};

    snd_seq_set_client_name (handle, "Quarn 7 Firmware Updater");
    const auto sourcePort = snd_seq_create_simple_port (handle, "firmware output",
                                                        SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                        SND_SEQ_PORT_TYPE_APPLICATION);

    // A subscription, not only an address: ALSA's virtual raw MIDI ports, for one, pass on only
    // what comes from a port subscribed to them.
    if (sourcePort < 0 || snd_seq_connect_to (handle, sourcePort, destination.client, destination.port) < 0)
    {
        snd_seq_close (handle);
        return {};
    }

    return std::unique_ptr<Output> (new Output (handle, sourcePort));
}

Output::Output (snd_seq_t* handleToUse, int sourcePortToUse) : handle (handleToUse), sourcePort (sourcePortToUse) {}

Output::~Output()
{
    snd_seq_drain_output (handle);
    snd_seq_close (handle);
}

void Output::sendMessageNow (const juce::MidiMessage& message)
{
    send (message.getRawData(), (std::size_t) message.getRawDataSize());
}

bool Output::send (const std::uint8_t* data, std::size_t size)
{
    const auto pieces = segmenter.push (data, size);
    auto events = builder.build (pieces);
    return sendEvents (handle, events, sourcePort);
}

std::unique_ptr<DuplexPort> DuplexPort::open (const juce::String& clientName, const juce::String& portName,
                                              Receiver receiver, juce::String& error)
{
    error = describeProblem();

    if (error.isNotEmpty())
        return {};

    snd_seq_t* handle = nullptr;
    const auto result = snd_seq_open (&handle, "default", SND_SEQ_OPEN_DUPLEX, 0);

    if (result < 0)
    {
        error = "the ALSA sequencer cannot be opened: " + juce::String (snd_strerror (result));
        return {};
    }

    snd_seq_set_client_name (handle, clientName.toRawUTF8());
    std::unique_ptr<DuplexPort> port (new DuplexPort (handle, portName, std::move (receiver)));
    port->create();

    if (! port->isPresent())
    {
        error = "the ALSA sequencer refused to create the port " + portName;
        return {};
    }

    port->startThread();
    return port;
}

DuplexPort::DuplexPort (snd_seq_t* handleToUse, const juce::String& name, Receiver receiverToUse)
    : juce::Thread ("AlsaSequencerPort"), handle (handleToUse), portName (name), receiver (std::move (receiverToUse))
{
}

DuplexPort::~DuplexPort()
{
    stopThreadPatiently (*this);
    remove();
    snd_seq_close (handle);
}

bool DuplexPort::isPresent() const
{
    const juce::ScopedLock sl (lock);
    return port >= 0;
}

void DuplexPort::create()
{
    const juce::ScopedLock sl (lock);

    if (port >= 0)
        return;

    port = snd_seq_create_simple_port (handle, portName.toRawUTF8(),
                                       SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE
                                           | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    segmenter.reset();
}

void DuplexPort::remove()
{
    const juce::ScopedLock sl (lock);

    if (port < 0)
        return;

    snd_seq_delete_simple_port (handle, port);
    port = -1;
}

void DuplexPort::send (const std::uint8_t* data, std::size_t size)
{
    const juce::ScopedLock sl (lock);

    if (port < 0)
        return;

    const auto pieces = segmenter.push (data, size);
    auto events = builder.build (pieces);
    sendEvents (handle, events, port);
}

int DuplexPort::getClient() const { return snd_seq_client_id (handle); }

void DuplexPort::run()
{
    EventDecoder decoder;
    const auto count = snd_seq_poll_descriptors_count (handle, POLLIN);
    std::vector<pollfd> descriptors ((std::size_t) juce::jmax (1, count));
    snd_seq_poll_descriptors (handle, descriptors.data(), (unsigned int) descriptors.size(), POLLIN);

    while (! threadShouldExit())
    {
        // A short timeout so that a stop request is seen promptly.
        if (::poll (descriptors.data(), (nfds_t) descriptors.size(), 100) <= 0)
            continue;

        snd_seq_event_t* event = nullptr;

        while (snd_seq_event_input (handle, &event) >= 0 && event != nullptr)
        {
            auto bytes = decoder.decode (*event);

            if (! bytes.empty())
                receiver (bytes);

            if (snd_seq_event_input_pending (handle, 0) <= 0)
                break;
        }
    }
}
} // namespace AlsaSequencer
