#pragma once

// The updater's own ALSA sequencer clients (Linux). JUCE's ALSA output feeds each message through
// ALSA's MIDI event encoder and resets it afterwards, which drops a System Exclusive message that
// spans two firmware blocks; its input credits whatever arrives at its port to the port opened,
// whoever sent it. These send every byte as given and tell each message's sender.

#include "midi/MidiMessageAssembler.h"
#include "midi/MidiServices.h"
#include "midi/MidiStreamSegmenter.h"
#include "midi/PortListListeners.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace AlsaSequencer
{
/** A port's address: "CLIENT:PORT" (as aconnect writes it; JUCE's "CLIENT-PORT" is read too). */
struct Address
{
    int client = -1;
    int port = -1;

    bool operator< (const Address& other) const
    {
        return client != other.client ? client < other.client : port < other.port;
    }
};

class EventDecoder;

bool parseIdentifier (const juce::String& identifier, Address& address);
juce::String identifierOf (const Address& address);

/** Why the sequencer cannot be used (missing, permission denied, ...); empty when it can. With
    tryOpening, a client is opened and closed to be sure; without, only the device is looked at,
    which is cheap enough for every port listing. */
juce::String describeProblem (bool tryOpening = true);

/** Sends alsa-lib's own error messages (a busy device, a call on an unplugged one) to the updater
    log instead of standard error, where they would stand among the terminal front end's lines:
    the calls' results already say what failed. For the whole process, from the first call on. */
void sendLibraryMessagesToTheLog();

/** A name as the sequencer holds it (any bytes), as text: bytes that are no UTF-8 become U+FFFD,
    so that no byte from another client reaches a string unchecked. */
juce::String textOf (const char* bytes);

/** Where a sound card is attached, from sysfs (/sys/class/sound/cardN/device): its USB path
    ("1-1", "2-1.3", the same when the device enumerates there again) and its bus and device
    numbers ("001/004", new at every enumeration); empty when it is no USB device. */
struct CardPlace
{
    juce::String usbPath;
    juce::String usbBusAndDevice;
};

CardPlace placeOfCard (int card, const juce::String& sysfsRoot = "/sys", const juce::String& procRoot = "/proc");

/** The USB path in a card's sysfs device path: the last component such as "1-1" or "2-1.3". */
juce::String usbPathIn (const juce::String& devicePath);

/**
    The updater's connection to the sequencer: one client ("the program (the model)") that lists
    the ports, receives the announcements of clients and ports coming and going, and receives the
    messages of the inputs opened (one port of its own, subscribed to each), and one client for
    the outputs (a port of its own for each output opened, subscribed to it). Their ports take no
    subscriptions from others, so they are in no list.

    The lists are read again only after an announcement of another client's change (the
    updater's own ports and subscriptions change nothing in them and are not looked at), so a
    listing costs one read of the client's queue instead of a query of every port. Only ports
    that others can subscribe to and that carry MIDI are listed: not the system client's "Timer"
    and "Announce", nor the updater's own. Each port carries its device: the client, new each
    time a client comes (clients come again with new numbers, or old numbers reused), and for a
    sound card's client where the card is attached.

    A thread of the connection's own waits for the announcements and the inputs' messages while
    listeners or inputs are there: it tells the listeners each time the lists have really changed
    and hands every complete message to the inputs open on its sender's port. Without a sequencer
    it looks for one once a second. Any thread may list and open.
*/
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection();
    ~Connection();

    /** The ports others can send to (outputs) or receive from (inputs); empty without a sequencer. */
    MidiPortList list (bool inputs);

    void addListener (MidiPortListListener& listener);
    void removeListener (MidiPortListListener& listener);

    /** True while the listeners hear of every change: the thread runs and hears the
        announcements, or looks for a sequencer that is not there yet. */
    bool announcesChanges();

    /** The clients' name from now on. */
    void setClientName (const juce::String& name);

    std::unique_ptr<MidiInputPort> openInput (const MidiPortInfo& port, MidiInputListener& listener);
    std::unique_ptr<MidiOutputPort> openOutput (const MidiPortInfo& port);

    /** The clients of the connection, which no list shows; -1 while not open. */
    std::vector<int> ownClients();

    class Input;
    class OutputPort;

private:
    class Watch;
    struct ClientSeen
    {
        juce::String name;
        int card = -1;
        juce::uint64 serial = 0;
        CardPlace place;
    };

    bool open();
    bool takeEvents (std::vector<std::pair<Address, std::vector<std::uint8_t>>>* messages);
    bool read();
    void watch (int stopDescriptor);
    bool watchOnce (int stopDescriptor);
    void updateWatch();
    void deliver (const std::vector<std::pair<Address, std::vector<std::uint8_t>>>& messages);

    bool subscribeInput (const Address& source);
    void unsubscribeInput (const Address& source);
    void removeInput (Input& input);

    std::mutex mutex; ///< guards everything below but the inputs; never held while calling out
    snd_seq_t* handle = nullptr;
    int announcementsPort = -1;
    int inputPort = -1;
    bool hearsAnnouncements = false;
    bool current = false;
    MidiPortList inputPorts, outputPorts;
    std::map<int, ClientSeen> clients;
    std::set<int> usbClients;
    juce::uint64 clientsSeen = 0;
    std::map<Address, int> inputSubscriptions; ///< how many inputs are open on each source
    std::unique_ptr<EventDecoder> decoder;
    juce::String clientName { "Quarn 7 Firmware Updater" };

    std::mutex outputMutex; ///< guards the output client and every send through it
    snd_seq_t* outputHandle = nullptr;

    std::mutex inputsMutex; ///< guards the list of open inputs; never held while delivering
    std::vector<std::shared_ptr<Input>> inputs;

    PortListListeners listeners;
    std::mutex watchMutex; ///< guards the thread's start and stop
    std::unique_ptr<Watch> watching;
    std::atomic<bool> threadWatches { false }; ///< the thread runs and alone reads the client's queue
};

/** Turns the segmenter's pieces into sequencer events: raw data as variable-length SysEx events
    that carry exactly the piece's bytes; short messages as the sequencer's events where it has one
    for them, else (the undefined F4, F5, F9 and FD) as raw data too. The events point into the
    pieces, which must outlive them. Source and destination are left unset. */
class EventBuilder
{
public:
    EventBuilder();
    ~EventBuilder();

    std::vector<snd_seq_event_t> build (const std::vector<MidiStreamSegmenter::Piece>& pieces);

private:
    snd_midi_event_t* encoder = nullptr;

    JUCE_DECLARE_NON_COPYABLE (EventBuilder)
};

/** Turns received sequencer events back into raw bytes. */
class EventDecoder
{
public:
    EventDecoder();
    ~EventDecoder();

    /** The event's MIDI bytes, empty for events that carry none (subscriptions, port changes). */
    std::vector<std::uint8_t> decode (const snd_seq_event_t& event);

private:
    snd_midi_event_t* decoder = nullptr;

    JUCE_DECLARE_NON_COPYABLE (EventDecoder)
};

/** An output to one sequencer port through a client of its own, whose one port is subscribed to
    that port; for the tools and tests that need no connection. Opened on any thread, used by one
    sending thread at a time. */
class Output : public MidiOutputPort
{
public:
    /** Null when the sequencer cannot be opened or the address is not valid. */
    static std::unique_ptr<Output> open (const juce::String& identifier);
    ~Output() override;

    void sendMessageNow (const juce::MidiMessage& message) override;

    /** Sends raw bytes as given; false when the sequencer refused an event. */
    bool send (const std::uint8_t* data, std::size_t size);

private:
    Output (snd_seq_t* handle, int sourcePort);

    snd_seq_t* handle;
    int sourcePort;
    MidiStreamSegmenter segmenter;
    EventBuilder builder;
};

/**
    A client with one port that others read from and write to, as an instrument's port is: what is
    sent goes to its subscribers, what arrives is handed to the receiver as raw bytes on the
    client's own thread. The port can be taken away and created again (an instrument that
    restarts or is unplugged).
*/
class DuplexPort : private juce::Thread
{
public:
    using Receiver = std::function<void (const std::vector<std::uint8_t>& bytes)>;

    /** Opens the client (named clientName) and creates the port; null with the reason in error. */
    static std::unique_ptr<DuplexPort> open (const juce::String& clientName, const juce::String& portName,
                                             Receiver receiver, juce::String& error);
    ~DuplexPort() override;

    bool isPresent() const;
    void create();
    void remove();

    /** Sends raw bytes to the port's subscribers, as given. */
    void send (const std::uint8_t* data, std::size_t size);

    /** The client number others address it by. */
    int getClient() const;

private:
    DuplexPort (snd_seq_t* handle, const juce::String& portName, Receiver receiver);
    void run() override;

    snd_seq_t* handle;
    const juce::String portName;
    Receiver receiver;
    juce::CriticalSection lock; ///< guards port, segmenter and builder against the receiving thread
    int port = -1;
    MidiStreamSegmenter segmenter;
    EventBuilder builder;
};
} // namespace AlsaSequencer
