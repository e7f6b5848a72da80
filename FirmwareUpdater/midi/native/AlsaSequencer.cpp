#include "midi/native/AlsaSequencer.h"

#include "midi/UsbMidiCarriage.h"
#include "midi/native/AlsaRawMidi.h"
#include "support/Clock.h"
#include "support/Logging.h"
#include "support/ThreadStop.h"
#include "support/Utf8.h"
#include "support/WorkerThreadSleep.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// How often a connection with a thread looks for a sequencer that is not there.
constexpr int sequencerLookMs = 1000;

// How long a send waits for room at a destination that reads nothing (another program's client
// whose queue is full), a millisecond at a time, before it gives up on the event.
constexpr int fullDestinationWaitMs = 2000;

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

/** The announcements after which the lists may differ; subscriptions change no list. */
bool changesLists (const snd_seq_event_t& event)
{
    switch (event.type)
    {
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_CLIENT_EXIT:
        case SND_SEQ_EVENT_CLIENT_CHANGE:
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_EXIT:
        case SND_SEQ_EVENT_PORT_CHANGE:
            return true;
        default:
            return false;
    }
}

/** alsa-lib's error handler: its message, formatted as its own handler would, to the log. */
void logLibraryMessage (const char* file, int line, const char* function, int error, const char* format, ...)
{
    juce::ignoreUnused (file, line, function);
    char text[512] = {};
    va_list arguments;
    va_start (arguments, format);
    std::vsnprintf (text, sizeof (text), format, arguments);
    va_end (arguments);
    tfu_log ("ALSA: " + textOf (text) + (error != 0 ? ": " + textOf (snd_strerror (error)) : juce::String()));
}

juce::String readFirstLine (const juce::String& path)
{
    // Small files of the kernel's: a line, read with a cap.
    if (! juce::File (path).existsAsFile())
        return {};

    juce::FileInputStream stream (juce::File { path });

    if (! stream.openedOk())
        return {};

    char buffer[128] = {};
    const auto count = stream.read (buffer, (int) sizeof (buffer) - 1);

    if (count <= 0)
        return {};

    buffer[count] = 0;
    return textOf (buffer).upToFirstOccurrenceOf ("\n", false, false).trim();
}
} // namespace

bool parseIdentifier (const juce::String& identifier, Address& address)
{
    const auto separator = identifier.containsChar (':') ? ":" : "-";
    const auto client = identifier.upToFirstOccurrenceOf (separator, false, false);
    const auto port = identifier.fromFirstOccurrenceOf (separator, false, false);

    if (client.isEmpty() || port.isEmpty() || ! client.containsOnly ("0123456789")
        || ! port.containsOnly ("0123456789") || client.length() > 3 || port.length() > 3)
        return false;

    address = { client.getIntValue(), port.getIntValue() };
    return address.client < 256 && address.port < 256;
}

void sendLibraryMessagesToTheLog()
{
    static std::once_flag installed;
    std::call_once (installed, [] { snd_lib_error_set_handler (logLibraryMessage); });
}

juce::String identifierOf (const Address& address)
{
    return juce::String (address.client) + ":" + juce::String (address.port);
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

juce::String textOf (const char* bytes)
{
    if (bytes == nullptr)
        return {};

    const auto* data = reinterpret_cast<const juce::uint8*> (bytes);
    const auto size = std::strlen (bytes);
    std::string checked;
    checked.reserve (size);

    for (size_t i = 0; i < size;)
    {
        const auto [value, length] = Utf8::decode (data, size, i);

        if (length == 0)
        {
            checked += "\xef\xbf\xbd"; // U+FFFD
            ++i;
            continue;
        }

        checked.append (bytes + i, (size_t) length);
        i += (size_t) length;
    }

    return juce::String::fromUTF8 (checked.data(), (int) checked.size());
}

juce::String usbPathIn (const juce::String& devicePath)
{
    juce::String found;

    for (const auto& component : juce::StringArray::fromTokens (devicePath, "/", ""))
    {
        const auto bus = component.upToFirstOccurrenceOf ("-", false, false);
        const auto ports = component.fromFirstOccurrenceOf ("-", false, false);

        if (component.containsChar ('-') && bus.isNotEmpty() && bus.containsOnly ("0123456789") && ports.isNotEmpty()
            && ports.containsOnly ("0123456789.") && ! ports.startsWithChar ('.') && ! ports.endsWithChar ('.'))
            found = component;
    }

    return found;
}

CardPlace placeOfCard (int card, const juce::String& sysfsRoot, const juce::String& procRoot)
{
    if (card < 0)
        return {};

    const auto link = sysfsRoot + "/class/sound/card" + juce::String (card) + "/device";
    char resolved[PATH_MAX] = {};

    if (::realpath (link.toRawUTF8(), resolved) == nullptr)
        return {};

    CardPlace place;
    place.usbPath = usbPathIn (textOf (resolved));

    if (place.usbPath.isNotEmpty())
        place.usbBusAndDevice = readFirstLine (procRoot + "/asound/card" + juce::String (card) + "/usbbus");

    return place;
}

//==============================================================================
/** An input open on one source port: what its sender says is put together into messages and
    handed to the listener while the input is started. */
class Connection::Input
{
public:
    Input (MidiPortInfo portToHear, const Address& source, MidiInputListener& listenerToTell)
        : port (std::move (portToHear)), address (source), listener (listenerToTell)
    {
    }

    void setStarted (bool shouldBeStarted)
    {
        // Waits for a delivery in progress; recursive, so that a listener may stop its own input.
        const std::lock_guard<std::recursive_mutex> guard (deliveryMutex);
        started = shouldBeStarted;
    }

    /** On the connection's thread only. */
    void hear (const std::vector<std::uint8_t>& bytes, bool afterLoss)
    {
        if (afterLoss)
            assembler.reset();

        for (const auto& message : assembler.push (bytes.data(), bytes.size()))
        {
            const std::lock_guard<std::recursive_mutex> guard (deliveryMutex);

            if (started)
                listener.handleIncomingMidiMessage (port, message);
        }
    }

    const MidiPortInfo port;
    const Address address;

private:
    MidiInputListener& listener;
    std::recursive_mutex deliveryMutex;
    bool started = false;
    MidiMessageAssembler assembler;
};

namespace
{
class ConnectionInputPort : public MidiInputPort
{
public:
    ConnectionInputPort (std::shared_ptr<Connection> connectionToUse, std::shared_ptr<Connection::Input> inputToUse,
                         std::function<void()> whenClosed)
        : connection (std::move (connectionToUse)), input (std::move (inputToUse)), closed (std::move (whenClosed))
    {
    }

    ~ConnectionInputPort() override
    {
        input->setStarted (false);
        closed();
    }

    void start() override { input->setStarted (true); }
    void stop() override { input->setStarted (false); }

private:
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connection::Input> input;
    std::function<void()> closed;
};
} // namespace

/** An output through the connection's output client: a port of its own subscribed to the
    destination, deleted when the output closes. For a USB device's port, an image goes through the
    card's raw MIDI output instead, which tells when each block has left the computer: the
    subscription is given up for it (the kernel lets one user have the device's output at a time)
    and taken again after the image. */
class Connection::OutputPort : public MidiOutputPort
{
public:
    /** card: the sound card of the destination's client, -1 when it has none. */
    OutputPort (std::shared_ptr<Connection> connectionToUse, int port, const Address& to, bool overUsb, int cardOfPort,
                const juce::String& name)
        : connection (std::move (connectionToUse)), sourcePort (port), destination (to), usb (overUsb),
          card (cardOfPort), portName (name)
    {
    }

    ~OutputPort() override
    {
        {
            const std::lock_guard<std::mutex> guard (rawMutex);
            raw.reset();
        }

        const std::lock_guard<std::mutex> guard (connection->outputMutex);

        if (connection->outputHandle != nullptr)
            snd_seq_delete_simple_port (connection->outputHandle, sourcePort);
    }

    void sendMessageNow (const juce::MidiMessage& message) override
    {
        {
            const std::lock_guard<std::mutex> guard (rawMutex);

            if (raw != nullptr)
            {
                raw->write (message.getRawData(), (size_t) message.getRawDataSize(), fullDestinationWaitMs);
                return;
            }
        }

        const auto pieces = segmenter.push (message.getRawData(), (size_t) message.getRawDataSize());
        auto events = builder.build (pieces);

        for (auto& event : events)
        {
            snd_seq_ev_set_source (&event, (unsigned char) sourcePort);
            snd_seq_ev_set_subs (&event);
            snd_seq_ev_set_direct (&event);

            // A destination that reads nothing would keep the sender for ever: a bounded wait, and a
            // stop request ends it.
            for (int waited = 0;; ++waited)
            {
                int result = -ENODEV;
                {
                    const std::lock_guard<std::mutex> guard (connection->outputMutex);

                    if (connection->outputHandle != nullptr)
                        result = snd_seq_event_output_direct (connection->outputHandle, &event);
                }

                if (result != -EAGAIN || waited >= fullDestinationWaitMs || ! sleepUnlessStopRequested (1))
                    break;
            }
        }
    }

    juce::String whyCannotCarry (const juce::uint8* data, size_t size) const override
    {
        // The sequencer carries every byte (what it has no event for goes as raw data); a USB MIDI
        // link carries only messages.
        return usb ? UsbMidiCarriage::whyNotCarried (data, size) : juce::String();
    }

    bool reachesDestination() const override
    {
        {
            const std::lock_guard<std::mutex> guard (rawMutex);

            if (raw != nullptr)
                return raw->isPresent();
        }

        const std::lock_guard<std::mutex> guard (connection->outputMutex);

        if (connection->outputHandle == nullptr)
            return false;

        // The sequencer takes the subscription away with a port that goes.
        snd_seq_port_subscribe_t* subscription = nullptr;
        snd_seq_port_subscribe_alloca (&subscription);
        snd_seq_addr_t sender { (unsigned char) snd_seq_client_id (connection->outputHandle), (unsigned char) sourcePort };
        snd_seq_addr_t dest { (unsigned char) destination.client, (unsigned char) destination.port };
        snd_seq_port_subscribe_set_sender (subscription, &sender);
        snd_seq_port_subscribe_set_dest (subscription, &dest);
        return snd_seq_get_port_subscription (connection->outputHandle, subscription) == 0;
    }

    juce::String beginImage() override
    {
        // Looked up for an image only: outputs are opened for every inquiry.
        AlsaRawMidi::Substream substream;

        if (! usb || ! AlsaRawMidi::findOutputSubstream (card, destination.port, portName, substream))
            return {};

        const std::lock_guard<std::mutex> rawGuard (rawMutex);
        const std::lock_guard<std::mutex> guard (connection->outputMutex);

        if (raw != nullptr || connection->outputHandle == nullptr)
            return {};

        // Giving up the subscription closes the device's output in the kernel, unless another
        // program sends to it too.
        snd_seq_disconnect_to (connection->outputHandle, sourcePort, destination.client, destination.port);
        juce::String why;
        raw = AlsaRawMidi::Output::open (substream, why);

        if (raw != nullptr)
            return "through the raw MIDI device " + substream.name()
                   + ", each pause from the moment the block before left the computer";

        snd_seq_connect_to (connection->outputHandle, sourcePort, destination.client, destination.port);
        return "through the sequencer, each pause from the moment the block before was handed over (the raw MIDI device "
               + substream.name() + " cannot be used: " + why + ")";
    }

    void endImage() override
    {
        const std::lock_guard<std::mutex> rawGuard (rawMutex);

        if (raw == nullptr)
            return;

        raw.reset();
        const std::lock_guard<std::mutex> guard (connection->outputMutex);

        if (connection->outputHandle != nullptr)
            snd_seq_connect_to (connection->outputHandle, sourcePort, destination.client, destination.port);
    }

    void waitUntilSent() override
    {
        const std::lock_guard<std::mutex> guard (rawMutex);

        if (raw != nullptr)
            raw->waitUntilSent (fullDestinationWaitMs);
    }

private:
    std::shared_ptr<Connection> connection;
    const int sourcePort;
    const Address destination;
    const bool usb;
    const int card;
    const juce::String portName;
    mutable std::mutex rawMutex; ///< guards raw; taken before the connection's outputMutex
    std::unique_ptr<AlsaRawMidi::Output> raw; ///< while an image goes through the raw device
    MidiStreamSegmenter segmenter;
    EventBuilder builder;
};

/** The connection's thread, from its start to its stop: it watches until it is told to stop. */
class Connection::Watch
{
public:
    explicit Watch (Connection& connection) : stopDescriptor (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (stopDescriptor < 0)
            return;

        connection.threadWatches = true;
        thread = std::thread ([this, watched = &connection] {
            // A name of its own, not the name of the thread that started it.
            pthread_setname_np (pthread_self(), "MidiPortWatch");
            watched->watch (stopDescriptor);
            watched->threadWatches = false;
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

private:
    const int stopDescriptor;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (Watch)
};

Connection::Connection()
{
    sendLibraryMessagesToTheLog();
}

Connection::~Connection()
{
    {
        const std::lock_guard<std::mutex> guard (watchMutex);
        watching.reset();
    }

    if (handle != nullptr)
        snd_seq_close (handle);

    if (outputHandle != nullptr)
        snd_seq_close (outputHandle);
}

MidiPortList Connection::list (bool wantInputs)
{
    bool changed = false;
    MidiPortList ports;
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (handle == nullptr && ! open())
            return {};

        // While the thread runs, it alone reads the client's queue (messages come there too).
        if (! threadWatches && takeEvents (nullptr))
            current = false;

        if (! current || ! hearsAnnouncements)
            changed = read();

        ports = wantInputs ? inputPorts : outputPorts;
    }

    if (changed)
        listeners.tell();

    return ports;
}

void Connection::addListener (MidiPortListListener& listener)
{
    listeners.add (listener);
    updateWatch();
}

void Connection::removeListener (MidiPortListListener& listener)
{
    listeners.remove (listener);
}

void Connection::updateWatch()
{
    // Started at the first listener or input and kept: a thread that waits costs nothing, and one
    // started and stopped for every inquiry would cost each time.
    const std::lock_guard<std::mutex> guard (watchMutex);

    if (watching == nullptr)
        watching = std::make_unique<Watch> (*this);
}

bool Connection::announcesChanges()
{
    if (! threadWatches || listeners.isEmpty())
        return false;

    const std::lock_guard<std::mutex> guard (mutex);
    return handle == nullptr || hearsAnnouncements;
}

void Connection::setClientName (const juce::String& name)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        clientName = name;

        if (handle != nullptr)
            snd_seq_set_client_name (handle, name.toRawUTF8());
    }

    const std::lock_guard<std::mutex> guard (outputMutex);

    if (outputHandle != nullptr)
        snd_seq_set_client_name (outputHandle, name.toRawUTF8());
}

std::vector<int> Connection::ownClients()
{
    std::vector<int> own;
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (handle != nullptr)
            own.push_back (snd_seq_client_id (handle));
    }

    const std::lock_guard<std::mutex> guard (outputMutex);

    if (outputHandle != nullptr)
        own.push_back (snd_seq_client_id (outputHandle));

    return own;
}

void Connection::watch (int stopDescriptor)
{
    while (watchOnce (stopDescriptor))
    {
    }
}

/** One wait of the thread, and what it brought; false when the thread is to end. */
bool Connection::watchOnce (int stopDescriptor)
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
        else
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

    const bool woken = std::any_of (descriptors.begin() + 1, descriptors.end(),
                                    [] (const pollfd& descriptor) { return descriptor.revents != 0; });

    if (! woken)
        return true;

    std::vector<std::pair<Address, std::vector<std::uint8_t>>> messages;
    {
        const std::lock_guard<std::mutex> guard (mutex);

        // A client that can no longer be read would wake this thread for ever: it is closed, and
        // looked for again as a sequencer that is not there.
        if (std::any_of (descriptors.begin() + 1, descriptors.end(), [] (const pollfd& descriptor) {
                return (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            }))
        {
            snd_seq_close (handle);
            handle = nullptr;
            hearsAnnouncements = false;
            current = false;
            inputSubscriptions.clear();
            return true;
        }

        changed = takeEvents (&messages) && read();
    }

    if (changed)
        listeners.tell();

    deliver (messages);
    return true;
}

bool Connection::open()
{
    // Opened at the first listing that finds a usable sequencer, and kept.
    if (describeProblem (false).isNotEmpty()
        || snd_seq_open (&handle, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
    {
        handle = nullptr;
        return false;
    }

    snd_seq_set_client_name (handle, clientName.toRawUTF8());

    // The ports that hear the announcements and the inputs take no subscriptions from others,
    // so they are in no list.
    announcementsPort = snd_seq_create_simple_port (handle, "announcements",
                                                    SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                    SND_SEQ_PORT_TYPE_APPLICATION);
    inputPort = snd_seq_create_simple_port (handle, "firmware input", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    hearsAnnouncements = announcementsPort >= 0
                         && snd_seq_connect_from (handle, announcementsPort, SND_SEQ_CLIENT_SYSTEM,
                                                  SND_SEQ_PORT_SYSTEM_ANNOUNCE)
                                >= 0;
    current = false;
    return true;
}

/** Reads what is queued; true when an announcement says the lists may have changed (or some were
    lost). With messages, the messages of the inputs' sources are decoded into it; an entry with
    client -1 first says that some were lost. */
bool Connection::takeEvents (std::vector<std::pair<Address, std::vector<std::uint8_t>>>* messages)
{
    bool listsMayDiffer = false;
    snd_seq_event_t* event = nullptr;
    const auto own = snd_seq_client_id (handle);
    const auto ownOutput = outputHandle != nullptr ? snd_seq_client_id (outputHandle) : -1;

    if (decoder == nullptr)
        decoder = std::make_unique<EventDecoder>();

    // Non-blocking: ends with -EAGAIN once the queue is empty. An overrun (-ENOSPC) lost some.
    for (;;)
    {
        const auto result = snd_seq_event_input (handle, &event);

        if (result == -EAGAIN)
            break;

        if (result == -ENOSPC)
        {
            listsMayDiffer = true;

            if (messages != nullptr)
                messages->insert (messages->begin(), { Address {}, {} });

            continue;
        }

        if (result < 0 || event == nullptr)
            break;

        if (event->dest.port == announcementsPort)
        {
            const auto client = (int) event->data.addr.client;

            if (event->type == SND_SEQ_EVENT_CLIENT_EXIT)
                clients.erase (client);

            listsMayDiffer = listsMayDiffer || (changesLists (*event) && client != own && client != ownOutput);
        }
        else if (event->dest.port == inputPort && messages != nullptr)
        {
            auto bytes = decoder->decode (*event);

            if (! bytes.empty())
                messages->emplace_back (Address { event->source.client, event->source.port }, std::move (bytes));
        }
    }

    return listsMayDiffer;
}

/** Reads the lists; true when they differ from those read before. */
bool Connection::read()
{
    MidiPortList inputsBefore, outputsBefore;
    inputsBefore.swap (inputPorts);
    outputsBefore.swap (outputPorts);

    const auto own = snd_seq_client_id (handle);
    const auto ownOutput = outputHandle != nullptr ? snd_seq_client_id (outputHandle) : -1;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca (&client);
    snd_seq_port_info_alloca (&port);
    snd_seq_client_info_set_client (client, -1);
    std::set<int> present;

    while (snd_seq_query_next_client (handle, client) >= 0)
    {
        const auto clientNumber = snd_seq_client_info_get_client (client);

        // The system's own ports ("Timer", "Announce") carry no MIDI of a device; ours are ours.
        if (clientNumber == own || clientNumber == ownOutput || clientNumber == SND_SEQ_CLIENT_SYSTEM)
            continue;

        const auto name = textOf (snd_seq_client_info_get_name (client));
        const auto card = snd_seq_client_info_get_card (client);
        auto& seen = clients[clientNumber];

        // A client that came since the last look is a device of its own, even with the number
        // and the name of one that went.
        if (seen.serial == 0 || seen.name != name || seen.card != card)
            seen = { name, card, ++clientsSeen, placeOfCard (card) };

        present.insert (clientNumber);

        if (seen.place.usbPath.isNotEmpty())
            usbClients.insert (clientNumber);
        else
            usbClients.erase (clientNumber);

        snd_seq_port_info_set_client (port, clientNumber);
        snd_seq_port_info_set_port (port, -1);

        while (snd_seq_query_next_port (handle, port) >= 0)
        {
            const auto capabilities = snd_seq_port_info_get_capability (port);

            if ((capabilities & SND_SEQ_PORT_CAP_NO_EXPORT) != 0)
                continue;

            const Address address { clientNumber, snd_seq_port_info_get_port (port) };
            MidiPortInfo found;
            found.name = textOf (snd_seq_port_info_get_name (port));
            found.identifier = identifierOf (address);
            found.device = "ALSA client " + juce::String (clientNumber) + " #" + juce::String (seen.serial);
            found.location = seen.place.usbPath;
            found.details = "client " + found.identifier;

            if (name != found.name && ! found.name.startsWith (name))
                found.details << " \"" << name << "\"";

            if (card >= 0)
                found.details << ", card " << card;

            if (seen.place.usbPath.isNotEmpty())
                found.details << ", USB " << seen.place.usbPath
                              << (seen.place.usbBusAndDevice.isNotEmpty() ? " (" + seen.place.usbBusAndDevice + ")"
                                                                         : juce::String());

            if ((capabilities & SND_SEQ_PORT_CAP_SUBS_READ) != 0)
                inputPorts.push_back (found);

            if ((capabilities & SND_SEQ_PORT_CAP_SUBS_WRITE) != 0)
                outputPorts.push_back (found);
        }
    }

    for (auto it = clients.begin(); it != clients.end();)
        it = present.count (it->first) != 0 ? std::next (it) : clients.erase (it);

    current = true;
    return inputPorts != inputsBefore || outputPorts != outputsBefore;
}

void Connection::deliver (const std::vector<std::pair<Address, std::vector<std::uint8_t>>>& messages)
{
    if (messages.empty())
        return;

    std::vector<std::shared_ptr<Input>> open;
    {
        const std::lock_guard<std::mutex> guard (inputsMutex);
        open = inputs;
    }

    // Lost events may have cut a message: every input starts afresh.
    if (messages.front().first.client < 0)
        for (const auto& input : open)
            input->hear ({}, true);

    for (const auto& [source, bytes] : messages)
        for (const auto& input : open)
            if (source.client >= 0 && input->address.client == source.client && input->address.port == source.port)
                input->hear (bytes, false);
}

bool Connection::subscribeInput (const Address& source)
{
    const std::lock_guard<std::mutex> guard (mutex);

    if (handle == nullptr && ! open())
        return false;

    auto& count = inputSubscriptions[source];

    if (count == 0 && snd_seq_connect_from (handle, inputPort, source.client, source.port) < 0)
    {
        inputSubscriptions.erase (source);
        return false;
    }

    ++count;
    return true;
}

void Connection::unsubscribeInput (const Address& source)
{
    const std::lock_guard<std::mutex> guard (mutex);
    const auto found = inputSubscriptions.find (source);

    if (found == inputSubscriptions.end())
        return;

    if (--found->second == 0)
    {
        if (handle != nullptr)
            snd_seq_disconnect_from (handle, inputPort, source.client, source.port);

        inputSubscriptions.erase (found);
    }
}

void Connection::removeInput (Input& input)
{
    const std::lock_guard<std::mutex> guard (inputsMutex);
    inputs.erase (std::remove_if (inputs.begin(), inputs.end(),
                                  [&] (const std::shared_ptr<Input>& open) { return open.get() == &input; }),
                  inputs.end());
}

std::unique_ptr<MidiInputPort> Connection::openInput (const MidiPortInfo& port, MidiInputListener& listener)
{
    Address source;

    if (! parseIdentifier (port.identifier, source))
        return {};

    // Heard before the subscription exists, so that nothing it brings is read past the input.
    auto input = std::make_shared<Input> (port, source, listener);
    {
        const std::lock_guard<std::mutex> guard (inputsMutex);
        inputs.push_back (input);
    }
    updateWatch();

    if (! subscribeInput (source))
    {
        removeInput (*input);
        return {};
    }

    return std::make_unique<ConnectionInputPort> (shared_from_this(), input, [this, input, source] {
        unsubscribeInput (source);
        removeInput (*input);
    });
}

std::unique_ptr<MidiOutputPort> Connection::openOutput (const MidiPortInfo& port)
{
    Address destination;

    if (! parseIdentifier (port.identifier, destination))
        return {};

    bool overUsb = false;
    int card = -1;
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (handle == nullptr && ! open())
            return {};

        overUsb = usbClients.count (destination.client) != 0;

        if (const auto seen = clients.find (destination.client); overUsb && seen != clients.end())
            card = seen->second.card;
    }

    const std::lock_guard<std::mutex> guard (outputMutex);

    if (outputHandle == nullptr)
    {
        if (snd_seq_open (&outputHandle, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0)
        {
            outputHandle = nullptr;
            return {};
        }

        juce::String name;
        {
            const std::lock_guard<std::mutex> nameGuard (mutex);
            name = clientName;
        }
        snd_seq_set_client_name (outputHandle, name.toRawUTF8());
    }

    const auto sourcePort = snd_seq_create_simple_port (outputHandle, "firmware output",
                                                        SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

    if (sourcePort < 0)
        return {};

    // A subscription, not only an address: ALSA's virtual raw MIDI ports, for one, pass on only
    // what comes from a port subscribed to them.
    if (snd_seq_connect_to (outputHandle, sourcePort, destination.client, destination.port) < 0)
    {
        snd_seq_delete_simple_port (outputHandle, sourcePort);
        return {};
    }

    return std::make_unique<OutputPort> (shared_from_this(), sourcePort, destination, overUsb, card, port.name);
}

//==============================================================================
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

        if (piece.kind == MidiStreamSegmenter::Piece::Kind::shortMessage)
        {
            // A short message is complete: the encoder turns it into one event and starts afresh.
            snd_midi_event_reset_encode (encoder);

            if (snd_midi_event_encode (encoder, piece.bytes.data(), (long) piece.bytes.size(), &event) > 0
                && event.type != SND_SEQ_EVENT_NONE)
            {
                events.push_back (event);
                continue;
            }

            // The sequencer has no event for the undefined status bytes: they go as they are.
            snd_seq_ev_clear (&event);
        }

        snd_seq_ev_set_sysex (&event, (unsigned int) piece.bytes.size(), const_cast<std::uint8_t*> (piece.bytes.data()));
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

//==============================================================================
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

//==============================================================================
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
