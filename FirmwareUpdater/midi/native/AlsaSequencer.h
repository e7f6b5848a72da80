#pragma once

// The updater's own ALSA sequencer clients (Linux). JUCE's ALSA output feeds each message through
// ALSA's MIDI event encoder and resets it afterwards, which drops a System Exclusive message that
// spans two firmware blocks; these send every byte as given.

#include "midi/MidiServices.h"
#include "midi/MidiStreamSegmenter.h"
#include "midi/PortListListeners.h"

#include <alsa/asoundlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace AlsaSequencer
{
/** A port's address, from JUCE's device identifier "CLIENT-PORT". */
struct Address
{
    int client = -1;
    int port = -1;
};

bool parseIdentifier (const juce::String& identifier, Address& address);

/** Why the sequencer cannot be used (missing, permission denied, ...); empty when it can. With
    tryOpening, a client is opened and closed to be sure; without, only the device is looked at,
    which is cheap enough for every port listing. */
juce::String describeProblem (bool tryOpening = true);

/**
    Lists the sequencer's ports as JUCE lists them (same names, same order, identifiers
    "CLIENT-PORT"), through one client kept open that hears the sequencer's announcements of
    clients and ports coming, going and changing. The lists are read again only after such an
    announcement, so a listing costs one read of the client's queue instead of opening a client
    and querying every port: port lists are read every few milliseconds while a transfer is
    watched. Any thread may list.

    While listeners are added, a thread of the lister's own waits for the announcements and tells
    the listeners each time the lists have really changed (the updater's own clients, opened for
    every inquiry, change nothing in them). Without a sequencer it looks for one once a second:
    a sequencer that comes (its module loaded, a sound device plugged in) brings its ports.
*/
class PortLister
{
public:
    struct Port
    {
        juce::String name;
        juce::String identifier;

        bool operator== (const Port& other) const { return name == other.name && identifier == other.identifier; }
    };

    PortLister();
    ~PortLister();

    /** The ports others can send to (outputs) or receive from (inputs); empty without a sequencer. */
    std::vector<Port> list (bool inputs);

    void addListener (MidiPortListListener& listener);
    void removeListener (MidiPortListListener& listener);

    /** True while the listeners hear of every change: the lister's thread runs and hears the
        announcements, or looks for a sequencer that is not there yet. */
    bool announcesChanges();

private:
    class Watch;

    bool open();
    bool takeAnnouncements();
    bool read();
    void watch (int stopDescriptor);
    bool watchOnce (int stopDescriptor);

    std::mutex mutex; ///< guards the client and the lists; never held while telling the listeners
    snd_seq_t* handle = nullptr;
    bool hearsAnnouncements = false;
    bool current = false;
    std::vector<Port> inputPorts, outputPorts;

    PortListListeners listeners;
    std::mutex watchMutex; ///< guards the thread's start and stop
    std::unique_ptr<Watch> watching;
};

/** Turns the segmenter's pieces into sequencer events: raw data as variable-length SysEx events
    that carry exactly the piece's bytes, short messages through ALSA's event encoder. The events
    point into the pieces, which must outlive them. Source and destination are left unset. */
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
    that port. The source port offers no subscriptions to others, so it never shows in port lists
    (the updater's own port must not shift the indices of the instrument's). Opened on the message
    thread, used by one sending thread at a time. */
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
