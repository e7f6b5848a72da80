/*
 * Tests the simulation that the updater's tests rest on, from the bottom up: virtual MIDI ports,
 * made firmware images, the Quarn 7 and Aurelon on those ports, and the owner who reacts to what
 * the updater shows. A Host opens an instrument's ports by name, sends raw bytes and collects the
 * replies, which arrive on a delivery thread; a test has to wait for delivery before it judges
 * what came. A restart takes the ports away, so a Host must open them again before it talks to the
 * instrument once more. Tests of instruments and owner run on a clock ten times faster than real
 * time.
 */
#include "support/Clock.h"
#include "ProtocolMessages.h"
#include "SimulatedAurelon.h"
#include "SimulatedFirmwareImage.h"
#include "SimulatedOwner.h"
#include "SimulatedQuarn7.h"
#include "TestSupport.h"
#include "VirtualMidiServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace
{
using Bytes = std::vector<juce::uint8>;
using Mode = SimulatedInstrument::Mode;
using Phase = SimulatedFirmwareImage::Phase;

// Takes the bytes as they stand, without parsing, so a piece of a SysEx message can be sent as
// well as a whole one; the tests that cut images into blocks need this.
juce::MidiMessage rawMessage (const Bytes& bytes)
{
    return juce::MidiMessage (bytes.data(), (int) bytes.size());
}

// Copies the bytes out, so that the result outlives the message.
Bytes bytesOf (const juce::MidiMessage& message)
{
    return Bytes (message.getRawData(), message.getRawData() + message.getRawDataSize());
}

Bytes bytesOf (const juce::MemoryBlock& block)
{
    // getData() is untyped, and the cast makes the pointer arithmetic below count in bytes. An
    // empty block gives an empty vector.
    const auto* data = static_cast<const juce::uint8*> (block.getData());
    return Bytes (data, data + block.getSize());
}

/** The bytes of an image as the sender sends them: all but the two padding bytes. */
Bytes sentPart (const juce::MemoryBlock& image)
{
    auto bytes = bytesOf (image);
    // Needs an image of at least two bytes. make() returns an empty block for what it cannot
    // write, and for that size() - 2 would wrap around to a huge number.
    bytes.resize (bytes.size() - 2);
    return bytes;
}

// The block holds its own copy, so a temporary vector may be passed in.
juce::MemoryBlock blockOf (const Bytes& bytes)
{
    return { bytes.data(), bytes.size() };
}

using ProtocolMessages::alternativeInquiry;
using ProtocolMessages::identityRequest;
using ProtocolMessages::panelStateInquiry;

// Builds the reply the tests expect from an instrument: device 0x0C is the Quarn 7 and 0x0B the
// Aurelon, member 0x00 the application and 0x01 the bootloader. The version has its patch level
// first, so 1.5.7p2 is { 2, 1, 5, 7 } and 1.1.2 is { 0, 1, 1, 2 }. With four version bytes the
// reply is 15 bytes long.
Bytes identityReply (juce::uint8 device, juce::uint8 member, Bytes version)
{
    Bytes bytes { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, device, 0x00, member };

    // Byte by byte: g++ 12 takes an insert of the range here for a copy out of bounds (-Warray-bounds).
    for (const auto byte : version)
        bytes.push_back (byte);

    bytes.push_back (0xF7);
    return bytes;
}

/** Collects what reaches a listener, with the port name and the thread. */
class RecordingListener : public MidiInputListener
{
public:
    struct Received
    {
        juce::String port;
        Bytes bytes;
        // Kept so that a test can tell the delivery thread from its own.
        juce::Thread::ThreadID thread;
    };

    // Runs on the delivery thread while the test thread reads through take() and count(), hence
    // the lock in all three.
    void handleIncomingMidiMessage (const MidiPortInfo& source, const juce::MidiMessage& message) override
    {
        const std::lock_guard<std::mutex> guard (mutex);
        received.push_back ({ source.name, bytesOf (message), juce::Thread::getCurrentThreadId() });
    }

    std::vector<Received> take()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // Hands out what has come so far and leaves an empty list, so the next take() holds only
        // newer messages. The result is built before the guard is released.
        return std::exchange (received, {});
    }

    // Leaves the list as it is, unlike take(), so a test can look at the total several times.
    size_t count()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return received.size();
    }

private:
    std::mutex mutex;
    std::vector<Received> received;
};

/** Collects what the host sends to a port, one entry per send. */
class RecordingDevice : public VirtualMidiDevice
{
public:
    // Copies the bytes, as the pointer belongs to the caller. Nothing is joined or split, so a
    // test can compare where the sends were cut and not just their bytes.
    void receivedFromHost (const juce::uint8* data, int size) override
    {
        const std::lock_guard<std::mutex> guard (mutex);
        sends.emplace_back (data, data + size);
    }

    std::vector<Bytes> take()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return std::exchange (sends, {});
    }

private:
    std::mutex mutex;
    std::vector<Bytes> sends;
};

/** The test's end of an instrument's ports, as the updater opens them. */
class Host : public MidiInputListener
{
public:
    // Keeps the name and not an index, because indices shift when ports are unplugged and plugged
    // in again.
    Host (VirtualMidiServices& servicesToUse, juce::String name) : services (servicesToUse), portName (std::move (name)) {}

    // Ends the input before any member goes. Deleting an input waits for a delivery in progress,
    // so after this no callback can reach the mutex or the replies.
    ~Host() override { input.reset(); }

    bool open()
    {
        // Old ports are dropped first: those opened before a restart stay dead even when the name
        // is back, so they are of no further use.
        input.reset();
        output.reset();
        // indexOf gives -1 for a name that is not plugged. Opening then yields null, and open()
        // returns false.
        input = services.openInput (services.getInputNames().indexOf (portName), *this);
        output = services.openOutput (services.getOutputNames().indexOf (portName));

        if (input == nullptr || output == nullptr)
            return false;

        // Started last, when both ports are there; an input delivers nothing before its start.
        input->start();
        return true;
    }

    /** Opens the ports once they are back after a restart. */
    bool reopenWhenPlugged (int timeoutMs)
    {
        // The && keeps open() from being tried when the wait has timed out.
        return TestSupport::runMessageLoopUntil ([this] { return services.isPlugged (portName); }, timeoutMs) && open();
    }

    // Needs an earlier open() that returned true, as output is null until then.
    void send (const Bytes& bytes) { output->sendMessageNow (rawMessage (bytes)); }

    // Goes through the sizes in a circle and cuts the last block to what is left: 600 bytes with {
    // 256 } go out as 256, 256 and 88. The list must not be empty, since it is the divisor of the
    // modulo, and the sizes must be above zero, or offset would stand still.
    void sendInBlocks (const Bytes& bytes, const std::vector<size_t>& blockSizes)
    {
        size_t offset = 0;

        for (size_t block = 0; offset < bytes.size(); ++block)
        {
            const auto size = juce::jmin (blockSizes[block % blockSizes.size()], bytes.size() - offset);
            // Iterator offsets are signed, so the casts avoid a sign conversion warning.
            send (Bytes (bytes.begin() + (long) offset, bytes.begin() + (long) (offset + size)));
            offset += size;
        }
    }

    /** Everything the instrument answered to one request; an instrument without a reply delay
        has queued its answer before the send returns. */
    std::vector<Bytes> ask (const Bytes& request)
    {
        // Throws away replies to earlier requests, so that what is returned belongs to this one.
        take();
        send (request);
        // Replies are queued and delivered on another thread; without this wait the list could be
        // read too early and look like silence. A delayed reply is not queued yet and is therefore
        // not waited for.
        services.waitUntilDelivered();
        return take();
    }

    std::vector<Bytes> take()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return std::exchange (replies, {});
    }

    // Called on the delivery thread, so it shares the lock with take().
    void handleIncomingMidiMessage (const MidiPortInfo&, const juce::MidiMessage& message) override
    {
        const std::lock_guard<std::mutex> guard (mutex);
        replies.push_back (bytesOf (message));
    }

private:
    VirtualMidiServices& services;
    const juce::String portName;
    std::mutex mutex;
    std::vector<Bytes> replies;
    std::unique_ptr<MidiOutputPort> output;
    // Declared last and so destroyed first, ahead of the mutex and the list its callback uses.
    std::unique_ptr<MidiInputPort> input;
};

// The limit of a wait for something that should happen, set high so that a busy machine does not
// fail a test. Waits for something that should not happen use short fixed times instead.
constexpr int generousMs = 20000;
// Set on the instruments made by the fixtures, to keep the many restarts short.
constexpr int shortRestartMs = 100;
} // namespace

//==============================================================================
TEST (VirtualMidiServices, PortsAppearAndVanishInPlugOrder)
{
    VirtualMidiServices services;
    services.plugIn ("A", nullptr);
    services.plugIn ("B", nullptr);
    services.plugIn ("C", nullptr);
    // A is plugged in already: this adds no second entry and keeps its place at the front.
    services.plugIn ("A", nullptr);
    EXPECT_EQ (services.getInputNames(), juce::StringArray ({ "A", "B", "C" }));

    services.unplug ("B");
    EXPECT_FALSE (services.isPlugged ("B"));
    // A port that was gone comes back at the end of the list, so its index changes from 1 to 2
    // here.
    services.plugIn ("B", nullptr);
    EXPECT_EQ (services.getInputNames(), juce::StringArray ({ "A", "C", "B" }));
    EXPECT_EQ (services.getOutputNames(), juce::StringArray ({ "A", "C", "B" }));

    RecordingListener listener;
    // Three ports are plugged, so 3 is the first index past the end. Like -1 below it gives null,
    // which Host::open() relies on.
    EXPECT_EQ (services.openInput (3, listener), nullptr);
    EXPECT_EQ (services.openOutput (-1), nullptr);
}

TEST (VirtualMidiServices, DeliversToStartedInputsOfThePortOnItsOwnThread)
{
    VirtualMidiServices services;
    services.plugIn ("A", nullptr);
    services.plugIn ("B", nullptr);

    RecordingListener onA, onB, notStarted;
    auto inputA = services.openInput (0, onA);
    auto inputB = services.openInput (1, onB);
    // A second input on the same port as inputA, left without start() to show that opening alone
    // delivers nothing.
    auto idleInput = services.openInput (0, notStarted);
    inputA->start();
    inputB->start();

    const Bytes message { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7 };
    services.sendToHost ("A", rawMessage (message));
    // No port has this name: the message is dropped without disturbing the others.
    services.sendToHost ("Nowhere", rawMessage (message));
    // The zero counts below mean something only once all deliveries are done.
    services.waitUntilDelivered();

    const auto received = onA.take();
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].port, "A");
    EXPECT_EQ (received[0].bytes, message);
    // Delivery on a thread other than the sender's is the reason the listeners in these tests
    // lock.
    EXPECT_NE (received[0].thread, juce::Thread::getCurrentThreadId());
    EXPECT_EQ (onB.count(), 0u);
    EXPECT_EQ (notStarted.count(), 0u);
}

TEST (VirtualMidiServices, OutputPassesEverySendUnchanged)
{
    VirtualMidiServices services;
    RecordingDevice device;
    services.plugIn ("Device", &device);
    auto output = services.openOutput (0);

    // A SysEx message cut inside, and the rest of it with the start of the next.
    const std::vector<Bytes> sends { { 0xF0, 0x04, 0x0C, 0x41, 0x01 }, { 0x02, 0x03, 0xF7, 0xF0, 0x04 }, { 0x90, 0x40, 0x7F } };

    for (const auto& bytes : sends)
        output->sendMessageNow (rawMessage (bytes));

    // Compares the list of sends as a whole, so joined or re-cut pieces would fail even with the
    // same bytes in the same order.
    EXPECT_EQ (device.take(), sends);
}

// What the line does to a message towards the host, put back together by the input's reassembly
// as the system's inputs do: a message split over two deliveries arrives whole, and a real-time
// byte inside one arrives on its own before the rest, whole.
TEST (VirtualMidiServices, SplitAndInterruptedMessagesArriveWholeThroughTheReassembly)
{
    const Bytes reply = identityReply (0x0C, 0x00, { 0x00, 0x01, 0x01, 0x02 });
    const Bytes control { 0xB0, 0x07, 0x64 };
    using LineFault = VirtualMidiServices::LineFault;

    const struct
    {
        LineFault fault;
        Bytes message;
        // What the struck message should arrive as. For a real-time fault that is the single byte
        // 0xF8 first, then the message without it.
        std::vector<Bytes> received;
    } cases[] = {
        { LineFault::splitToHost, reply, { reply } },
        { LineFault::splitToHost, control, { control } },
        { LineFault::realtimeToHost, reply, { { 0xF8 }, reply } },
        { LineFault::realtimeToHost, control, { { 0xF8 }, control } },
    };

    for (const auto& c : cases)
    {
        VirtualMidiServices services;
        services.plugIn ("A", nullptr);
        RecordingListener listener;
        auto input = services.openInput (0, listener);
        input->start();

        // The last argument is the number of messages to strike: of the two sent below, only the
        // first is hit.
        services.injectLineFault ("A", c.fault, 1);
        services.sendToHost ("A", rawMessage (c.message));
        services.sendToHost ("A", rawMessage (c.message));
        services.waitUntilDelivered();

        std::vector<Bytes> received;

        for (const auto& message : listener.take())
            received.push_back (message.bytes);

        // The struck message comes first, then the same message untouched. The real-time case with
        // reply therefore expects 0xF8, reply, reply, and the split case just reply, reply.
        auto expected = c.received;
        expected.push_back (c.message); // the next message is no longer struck
        EXPECT_EQ (received, expected);
    }
}

TEST (VirtualMidiServices, APortHeldElsewhereCannotBeOpenedUntilReleased)
{
    VirtualMidiServices services;
    services.plugIn ("A", nullptr);
    services.plugIn ("B", nullptr);
    RecordingListener listener;
    // Opened before the port is held elsewhere, to show that the hold affects new openings only.
    auto alreadyOpen = services.openInput (0, listener);
    alreadyOpen->start();

    services.setHeldElsewhere ("A", true);
    EXPECT_EQ (services.openInput (0, listener), nullptr);
    EXPECT_EQ (services.openOutput (0), nullptr);
    // The hold belongs to one port: B, at index 1, can still be opened.
    EXPECT_NE (services.openOutput (1), nullptr);

    // What was open before stays open.
    services.sendToHost ("A", rawMessage ({ 0xF8 }));
    services.waitUntilDelivered();
    EXPECT_EQ (listener.count(), 1u);

    services.setHeldElsewhere ("A", false);
    // The opened port is a temporary that is closed again at the end of the statement.
    EXPECT_NE (services.openInput (0, listener), nullptr);
    EXPECT_NE (services.openOutput (0), nullptr);
}

TEST (VirtualMidiServices, NothingReachesAListenerAfterStopOrDeletion)
{
    VirtualMidiServices services;
    services.plugIn ("A", nullptr);
    RecordingListener listener;
    auto input = services.openInput (0, listener);
    const Bytes message { 0xF0, 0x01, 0xF7 };

    input->start();
    // A stopped input drops what arrives and does not keep it: after the next start() the count
    // reaches 1 and not 2.
    input->stop();
    services.sendToHost ("A", rawMessage (message));
    services.waitUntilDelivered();
    EXPECT_EQ (listener.count(), 0u);

    input->start();
    services.sendToHost ("A", rawMessage (message));
    services.waitUntilDelivered();
    EXPECT_EQ (listener.count(), 1u);

    // The listener lives on and is still counted, but a deleted input must not call it any more.
    input.reset();
    services.sendToHost ("A", rawMessage (message));
    services.waitUntilDelivered();
    EXPECT_EQ (listener.count(), 1u);
}

TEST (VirtualMidiServices, DeletingAnInputWaitsForTheDeliveryInProgress)
{
    // The listener is slow; deleting its input while it runs must not return before it is done.
    struct SlowListener : public MidiInputListener
    {
        void handleIncomingMidiMessage (const MidiPortInfo&, const juce::MidiMessage&) override
        {
            // Set before the sleep, so the test can delete the input while this call is still
            // running.
            entered = true;
            juce::Thread::sleep (300);
            finished = true;
        }

        // Atomic, because the delivery thread writes them and the test thread reads them.
        std::atomic<bool> entered { false }, finished { false };
    };

    VirtualMidiServices services;
    services.plugIn ("A", nullptr);
    SlowListener listener;
    auto input = services.openInput (0, listener);
    input->start();

    services.sendToHost ("A", rawMessage ({ 0xF0, 0x01, 0xF7 }));
    // Without this wait the input could be deleted before the delivery began, and the test would
    // prove nothing.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return listener.entered.load(); }, generousMs));
    input.reset();
    // True only if the reset above waited out the rest of the 300 ms; had it returned at once,
    // finished would still be false.
    EXPECT_TRUE (listener.finished);
}

TEST (VirtualMidiServices, PortsOfAnUnpluggedPortStayDeadWhenTheNameComesBack)
{
    VirtualMidiServices services;
    RecordingDevice first, second;
    RecordingListener oldListener, newListener;
    services.plugIn ("A", &first);
    auto oldInput = services.openInput (0, oldListener);
    auto oldOutput = services.openOutput (0);
    oldInput->start();

    services.unplug ("A");
    services.plugIn ("A", &second);
    // The old input and output are kept open across the unplugging, so old and new ports of the
    // same name exist side by side.
    auto newInput = services.openInput (0, newListener);
    newInput->start();

    // Goes to neither device: the old output is not tied to the name but to the first plugging.
    oldOutput->sendMessageNow (rawMessage ({ 0xF0, 0x01, 0xF7 }));
    // Reaches the new input alone, though both inputs were opened under the name A.
    services.sendToHost ("A", rawMessage ({ 0xF0, 0x02, 0xF7 }));
    services.waitUntilDelivered();

    EXPECT_TRUE (first.take().empty());
    EXPECT_TRUE (second.take().empty());
    EXPECT_EQ (oldListener.count(), 0u);
    EXPECT_EQ (newListener.count(), 1u);
}

//==============================================================================
TEST (SimulatedFirmwareImage, MadeImagesCheckAsValidAndAreDeterministic)
{
    struct Case
    {
        Phase phase;
        const char* entry;
        // Expected as the third byte of the image, 0x0C for a Quarn 7 image and 0x0B for an
        // Aurelon one.
        juce::uint8 device;
    };

    const std::vector<Case> cases { { Phase::quarn7Dsp, "quarn7-fw2-1.2.0.syx", 0x0C },
                                    { Phase::quarn7PanelErase, "quarn7-fw3-1.2.0.syx", 0x0C },
                                    { Phase::quarn7Panel, "quarn7-fw4-1.2.0.syx", 0x0C },
                                    { Phase::aurelon, "aurln-fw-1.2.0.syx", 0x0B } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        EXPECT_EQ (SimulatedFirmwareImage::entryName (c.phase, "1.2.0"), c.entry);

        const auto image = SimulatedFirmwareImage::make (c.phase, "1.2.0", 1000);
        // Made twice and compared: other tests make an image anew and count on getting the same
        // bytes.
        EXPECT_EQ (image, SimulatedFirmwareImage::make (c.phase, "1.2.0", 1000));

        const auto sent = sentPart (image);
        EXPECT_EQ (sent.front(), 0xF0);
        EXPECT_EQ (sent[2], c.device);
        EXPECT_EQ (sent.back(), 0xF7);

        // SysEx data bytes have seven bits, so the high bit may appear only in the bytes that
        // begin and end a message. Both may also occur in the middle, as an image is made of
        // several messages.
        for (auto byte : sent)
            EXPECT_TRUE (byte < 0x80 || byte == 0xF0 || byte == 0xF7);

        const auto received = SimulatedFirmwareImage::check (blockOf (sent));
        EXPECT_TRUE (received.valid) << received.problem;
        EXPECT_EQ (received.phase, c.phase);
        EXPECT_EQ (received.version, "1.2.0");

        // The full block, with its two padding bytes, fails where the sent part passes. A sender
        // that leaves the padding on would have its image refused.
        EXPECT_FALSE (SimulatedFirmwareImage::check (image).valid) << "the padding is not part of the image";
    }

    // The version has to be part of the image's bytes, since the receiver reads it back from
    // there.
    EXPECT_NE (SimulatedFirmwareImage::make (Phase::quarn7Dsp, "1.2.0"), SimulatedFirmwareImage::make (Phase::quarn7Dsp, "1.2.1"));
    // Covers a version with a patch level and the smallest third argument that make() accepts
    // here.
    EXPECT_TRUE (SimulatedFirmwareImage::check (blockOf (sentPart (SimulatedFirmwareImage::make (Phase::aurelon, "2.0.0p1", 0)))).valid);
}

TEST (SimulatedFirmwareImage, EveryFlippedBitAndEveryTruncationIsRefused)
{
    // Kept small because of the cost: an image of n sent bytes is checked 9n times, eight flips
    // and one truncation for each position.
    const auto sent = sentPart (SimulatedFirmwareImage::make (Phase::quarn7Panel, "1.3.0", 300));

    for (size_t position = 0; position < sent.size(); ++position)
    {
        for (int bit = 0; bit < 8; ++bit)
        {
            auto corrupted = sent;
            // Bit 7 is included, which turns a data byte into a status byte or the reverse.
            corrupted[position] ^= (juce::uint8) (1 << bit);
            EXPECT_FALSE (SimulatedFirmwareImage::check (blockOf (corrupted)).valid) << position << " bit " << bit;
        }

        // Position runs from 0 to one less than the full size, so the empty input is tried too and
        // the complete image is not.
        const Bytes truncated (sent.begin(), sent.begin() + (long) position);
        const auto received = SimulatedFirmwareImage::check (blockOf (truncated));
        EXPECT_FALSE (received.valid) << "truncated to " << position;
        // A refusal has to name its reason, because the instrument passes it on for the test
        // messages to print.
        EXPECT_FALSE (received.problem.isEmpty());
    }
}

TEST (SimulatedFirmwareImage, MakeRefusesWhatItCannotWrite)
{
    // make() reports what it cannot write with an empty block, so a caller has to test for that
    // before using the image.
    EXPECT_TRUE (SimulatedFirmwareImage::make (Phase::aurelon, "").isEmpty());
    // The two bytes are the UTF-8 form of an accented letter, a character outside ASCII.
    EXPECT_TRUE (SimulatedFirmwareImage::make (Phase::aurelon, juce::String::fromUTF8 ("1.0.0\xc3\xa9")).isEmpty());
    EXPECT_TRUE (SimulatedFirmwareImage::make (Phase::aurelon, "1.0.0", -1).isEmpty());
    EXPECT_TRUE (SimulatedFirmwareImage::make (Phase::aurelon, "1.0.0", 1 << 21).isEmpty());
}

//==============================================================================
namespace
{
// Holds the clock and the ports for the instrument tests. The instruments are locals of the test
// bodies, so they are gone before the services and the clock they run on.
class SimulatedInstrumentTest : public ::testing::Test
{
protected:
    // First, so that the instruments' threads start and end on it: the tests only wait for the
    // instruments, ten times faster than real time.
    ScaledClock clock { 10.0 };
    // Declared after the clock it refers to, and so destroyed before it.
    Clock::ScopedUse clockInUse { clock };

    // Makes either model on the fixture's ports and shortens its restart. The restart time is set
    // after construction, so it holds from the first restart a test causes.
    template <typename Instrument>
    std::unique_ptr<Instrument> make (Mode mode, const juce::String& version = "1.1.2")
    {
        auto instrument = std::make_unique<Instrument> (services, mode, version);
        instrument->setRestartTime (shortRestartMs);
        return instrument;
    }

    /** Waits until the instrument has restarted once more than before and its ports are back. */
    bool restarted (const SimulatedInstrument::Base& instrument, int restartsBefore)
    {
        // The caller passes the count it knows from before the action: 0 for the first restart, 1
        // for the second. The count alone is not enough, since a Host can open only a port that is
        // plugged.
        return TestSupport::runMessageLoopUntil (
            [&] { return instrument.getRestartCount() > restartsBefore && services.isPlugged (instrument.getPortName()); },
            generousMs);
    }

    VirtualMidiServices services;
};

struct AnswerCase
{
    const char* name;
    Mode mode;
    juce::String version;
    Bytes request;
    // An empty list means that the instrument must stay silent, not that the answer is unchecked.
    std::vector<Bytes> answers;
};

// Brings the shared instrument into the mode and version of the case with a power cycle, then
// compares all it answers with the expected list. A failed ASSERT leaves only this helper, so the
// remaining cases still run.
void expectAnswers (SimulatedInstrument::Base& instrument, VirtualMidiServices& services, const AnswerCase& c)
{
    SCOPED_TRACE (c.name);
    // Read before the power cycle, as the instrument carries its count over from case to case.
    const auto restartsBefore = instrument.getRestartCount();
    instrument.powerCycle (c.mode);
    instrument.setVersion (c.version);
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return instrument.getRestartCount() > restartsBefore; }, generousMs));
    EXPECT_EQ (instrument.getMode(), c.mode);

    // A new Host for each case, because the restart has taken the earlier ports away.
    Host host (services, instrument.getPortName());
    ASSERT_TRUE (host.reopenWhenPlugged (generousMs));
    EXPECT_EQ (host.ask (c.request), c.answers);
}
} // namespace

TEST_F (SimulatedInstrumentTest, Quarn7AnswersInEachMode)
{
    auto quarn7 = make<SimulatedQuarn7> (Mode::application);

    // The bootloader gives its own version, 1.0.0, whatever version the application has.
    const Bytes bootloaderReply = identityReply (0x0C, 0x01, { 0x00, 0x01, 0x00, 0x00 });
    const Bytes shortPanelInquiry { 0xF0, 0x04, 0x0C, 0x31, 0x00, 0xF7 };

    // The last byte before 0xF7 in a panel answer is the panel state: 0 in the application, 1 in
    // panel mode. Address 0x7F is answered like the Quarn 7's own 0x0C, while 0x0B, the Aurelon's,
    // is met with silence. The bootloader answers the identity request and neither of the other
    // two.
    const std::vector<AnswerCase> cases {
        { "application identity", Mode::application, "1.1.2", identityRequest, { identityReply (0x0C, 0x00, { 0, 1, 1, 2 }) } },
        { "patch level", Mode::application, "1.5.7p2", identityRequest, { identityReply (0x0C, 0x00, { 2, 1, 5, 7 }) } },
        { "application alternative", Mode::application, "1.1.2", alternativeInquiry, { { 0xF0, 0x04, 0x0C, 0x16, 0x02, 0xF7 } } },
        { "panel inquiry", Mode::application, "1.1.2", panelStateInquiry (0x0C), { { 0xF0, 0x04, 0x0C, 0x31, 0x01, 0x00, 0xF7 } } },
        { "panel inquiry 7F", Mode::application, "1.1.2", panelStateInquiry (0x7F), { { 0xF0, 0x04, 0x0C, 0x31, 0x01, 0x00, 0xF7 } } },
        { "panel update state", Mode::application, "1.1.2", shortPanelInquiry, { { 0xF0, 0x04, 0x0C, 0x31, 0x01, 0x00, 0xF7 } } },
        { "other device", Mode::application, "1.1.2", panelStateInquiry (0x0B), {} },
        { "bootloader identity", Mode::bootloader, "1.1.2", identityRequest, { bootloaderReply } },
        { "bootloader alternative", Mode::bootloader, "1.1.2", alternativeInquiry, {} },
        { "bootloader panel", Mode::bootloader, "1.1.2", panelStateInquiry (0x0C), {} },
        { "panel mode identity", Mode::panelUpdate, "1.2.0", identityRequest, { identityReply (0x0C, 0x00, { 0, 1, 2, 0 }) } },
        { "panel mode alternative", Mode::panelUpdate, "1.2.0", alternativeInquiry, { { 0xF0, 0x04, 0x0C, 0x16, 0x02, 0xF7 } } },
        { "panel mode panel", Mode::panelUpdate, "1.2.0", panelStateInquiry (0x0C), { { 0xF0, 0x04, 0x0C, 0x31, 0x01, 0x01, 0xF7 } } },
    };

    for (const auto& c : cases)
        expectAnswers (*quarn7, services, c);
}

TEST_F (SimulatedInstrumentTest, AurelonAnswersInEachMode)
{
    auto aurelon = make<SimulatedAurelon> (Mode::application);

    // Unlike the Quarn 7, the Aurelon stays silent on the alternative inquiry even in its
    // application.
    const std::vector<AnswerCase> cases {
        { "application identity", Mode::application, "1.1.2", identityRequest, { identityReply (0x0B, 0x00, { 0, 1, 1, 2 }) } },
        { "application alternative", Mode::application, "1.1.2", alternativeInquiry, {} },
        { "bootloader identity", Mode::bootloader, "1.1.2", identityRequest, { identityReply (0x0B, 0x01, { 0, 1, 0, 0 }) } },
    };

    for (const auto& c : cases)
        expectAnswers (*aurelon, services, c);
}

TEST_F (SimulatedInstrumentTest, ASilentInstrumentHearsButDoesNotAnswerAndALateOneAnswersLater)
{
    auto quarn7 = make<SimulatedQuarn7> (Mode::bootloader);
    Host host (services, "Quarn 7");
    ASSERT_TRUE (host.open());

    // Silence affects the replies only; commands are still carried out, as the erase below shows.
    quarn7->setAnswering (false);
    EXPECT_TRUE (host.ask (identityRequest).empty());
    host.send ({ 0xF0, 0x04, 0x0C, 0x11, 0xF7 });
    EXPECT_FALSE (quarn7->hasApplication()) << "the erase command was heard";

    quarn7->setAnswering (true);
    quarn7->setReplyDelay (1000);
    // ask() waits for what is queued at that moment, so a delayed reply is not in its result and
    // has to be polled for.
    EXPECT_TRUE (host.ask (identityRequest).empty());
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return ! host.take().empty(); }, generousMs));
}

TEST_F (SimulatedInstrumentTest, Quarn7DspImageInBlocksOfAnySizeRestartsIntoTheApplication)
{
    auto quarn7 = make<SimulatedQuarn7> (Mode::bootloader, "1.1.2");
    Host host (services, "Quarn 7");
    ASSERT_TRUE (host.open());

    // Blocks that begin and end inside the image's messages.
    host.sendInBlocks (sentPart (SimulatedFirmwareImage::make (Phase::quarn7Dsp, "1.2.0")), { 7, 256, 13, 301, 5 });

    // No wait is needed: the instrument takes the bytes within the send, so its counts are right
    // as soon as the last block is out.
    EXPECT_EQ (quarn7->getAcceptedImageCount(), 1);
    EXPECT_EQ (quarn7->getRefusedImageCount(), 0);
    EXPECT_TRUE (host.ask (identityRequest).empty()) << "busy before the restart";
    // The identity checked below is 1.2.0, taken from the image, and no longer the 1.1.2 the
    // instrument was made with.
    ASSERT_TRUE (restarted (*quarn7, 0));
    EXPECT_EQ (quarn7->getMode(), Mode::application);
    EXPECT_EQ (quarn7->getPanelState(), 0);

    // The restart has made the earlier ports useless, so the Host opens them anew.
    ASSERT_TRUE (host.open());
    EXPECT_EQ (host.ask (identityRequest), std::vector<Bytes> { identityReply (0x0C, 0x00, { 0, 1, 2, 0 }) });
}

TEST_F (SimulatedInstrumentTest, CorruptedOrIncompleteImagesAreRefusedAndTheBootloaderStays)
{
    struct Case
    {
        const char* name;
        // Takes its bytes by value, so each case spoils a copy and the clean image serves them
        // all.
        std::function<Bytes (Bytes)> spoil;
        bool endWithInquiry; ///< end the transfer with an inquiry instead of waiting for it to idle
    };

    // The flip at size() - 3 hits a byte two before the closing 0xF7, so the last message keeps
    // its form. The erase takes out bytes 15 to 139, 125 in all, and leaves both ends of the image
    // intact.
    const std::vector<Case> cases {
        { "flipped bit", [] (Bytes b) { b[b.size() / 2] ^= 0x04; return b; }, false },
        { "flipped bit in the trailer", [] (Bytes b) { b[b.size() - 3] ^= 0x01; return b; }, false },
        { "truncated inside a message", [] (Bytes b) { b.resize (b.size() / 2 + 3); return b; }, false },
        { "trailer missing", [] (Bytes b) { b.resize (b.size() - 10); return b; }, true },
        { "data message missing", [] (Bytes b) { b.erase (b.begin() + 15, b.begin() + 15 + 125); return b; }, false },
    };

    auto quarn7 = make<SimulatedQuarn7> (Mode::bootloader, "1.1.2");
    Host host (services, "Quarn 7");
    ASSERT_TRUE (host.open());
    const auto clean = sentPart (SimulatedFirmwareImage::make (Phase::quarn7Dsp, "1.2.0"));
    // Counts along with the instrument, which is the same one for all cases and never resets its
    // own count.
    int refused = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.sendInBlocks (c.spoil (clean), { 256 });

        // Any other message ends the image at once, so this case is refused without the wait for
        // the transfer to fall idle.
        if (c.endWithInquiry)
            host.send (identityRequest);

        ++refused;
        // Polled, because a shortened image is refused only after nothing more has come for a
        // while. The comparison is for equality, so a spoiled image has to count as one refusal
        // and not several.
        ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return quarn7->getRefusedImageCount() == refused; }, generousMs));
        EXPECT_FALSE (quarn7->getLastRefusal().isEmpty());
        EXPECT_EQ (quarn7->getAcceptedImageCount(), 0);
        EXPECT_TRUE (services.isPlugged ("Quarn 7")) << "no restart";
        EXPECT_EQ (quarn7->getMode(), Mode::bootloader);
        // The inquiry sent above may have brought an answer of its own; it is delivered and
        // dropped here, so that the last check sees just the reply to its own request.
        services.waitUntilDelivered();
        host.take();
        EXPECT_EQ (host.ask (identityRequest), std::vector<Bytes> { identityReply (0x0C, 0x01, { 0x00, 0x01, 0x00, 0x00 }) });
    }
}

// The instrument takes an image that stopped coming for a second as ended. On a scaled clock a
// sender held up by a busy machine for a tenth of a second would already look like that: only a
// pause that is a second long in real time as well cuts the image.
TEST_F (SimulatedInstrumentTest, OnlyAPauseOfARealSecondCutsAnImageOnAScaledClock)
{
    struct Case
    {
        const char* name;
        // Slept in real time, which the faster clock does not shorten.
        int heldUpRealMs;
        bool accepted;
    };

    // With the clock ten times faster, 300 ms are 3 s on it and 1500 ms are 15 s. Both exceed a
    // second on the clock, but only the second does in real time.
    const std::vector<Case> cases {
        { "held up 0.3 s, three seconds on the clock", 300, true },
        { "held up 1.5 s", 1500, false },
    };

    const auto image = sentPart (SimulatedFirmwareImage::make (Phase::quarn7Dsp, "1.2.0"));
    const auto half = (long) (image.size() / 2);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new instrument for each case, so its counts begin at zero. The one before is destroyed
        // at the end of its round, which frees the port name.
        auto quarn7 = make<SimulatedQuarn7> (Mode::bootloader, "1.1.2");
        Host host (services, "Quarn 7");
        ASSERT_TRUE (host.open());

        host.sendInBlocks (Bytes (image.begin(), image.begin() + half), { 256 });
        services.waitUntilDelivered();
        juce::Thread::sleep (c.heldUpRealMs);
        host.sendInBlocks (Bytes (image.begin() + half, image.end()), { 256 });
        services.waitUntilDelivered();

        // Ends with either outcome, so an unexpected refusal fails at the comparison below, with
        // its reason, and not by running out of time.
        ASSERT_TRUE (TestSupport::runMessageLoopUntil (
            [&] { return quarn7->getAcceptedImageCount() + quarn7->getRefusedImageCount() > 0; }, generousMs));
        // Only the accepted count is compared, as a cut image leaves two halves behind and the
        // number of refusals they make is left open here.
        EXPECT_EQ (quarn7->getAcceptedImageCount(), c.accepted ? 1 : 0) << quarn7->getLastRefusal();
    }
}

TEST_F (SimulatedInstrumentTest, ImagesOutOfTheirPhaseAreRefused)
{
    struct Case
    {
        const char* name;
        // A factory for each case, since model and mode differ. It does not shorten the restart as
        // the fixture's make() does, which costs nothing: a refused image causes no restart.
        std::function<std::unique_ptr<SimulatedInstrument::Base> (VirtualMidiServices&)> make;
        Phase phase;
        const char* refusal;
    };

    // The images are whole and valid, so a refusal can come only from the model or the state of
    // the instrument. The Aurelon needs an erase before its image, which the Quarn 7 does not need
    // for its DSP image.
    const std::vector<Case> cases {
        { "DSP image to the application",
          [] (VirtualMidiServices& s) { return std::make_unique<SimulatedQuarn7> (s, Mode::application, "1.1.2"); },
          Phase::quarn7Dsp, "the DSP image needs the bootloader" },
        { "panel image before the panel erase",
          [] (VirtualMidiServices& s) { return std::make_unique<SimulatedQuarn7> (s, Mode::application, "1.1.2"); },
          Phase::quarn7Panel, "the panel is not erased" },
        { "Aurelon image to a Quarn 7",
          [] (VirtualMidiServices& s) { return std::make_unique<SimulatedQuarn7> (s, Mode::bootloader, "1.1.2"); },
          Phase::aurelon, "an image for another model" },
        { "Aurelon image before the erase",
          [] (VirtualMidiServices& s) { return std::make_unique<SimulatedAurelon> (s, Mode::bootloader, "1.1.2"); },
          Phase::aurelon, "the application is not erased" },
        { "Aurelon image to its application",
          [] (VirtualMidiServices& s) { return std::make_unique<SimulatedAurelon> (s, Mode::application, "1.1.2"); },
          Phase::aurelon, "the image needs the bootloader" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto instrument = c.make (services);
        const auto modeBefore = instrument->getMode();
        Host host (services, instrument->getPortName());
        ASSERT_TRUE (host.open());

        host.sendInBlocks (sentPart (SimulatedFirmwareImage::make (c.phase, "1.2.0")), { 256 });

        // Checked without waiting, as the refusal falls within the send of the last block.
        EXPECT_EQ (instrument->getRefusedImageCount(), 1);
        EXPECT_EQ (instrument->getLastRefusal(), c.refusal);
        EXPECT_EQ (instrument->getMode(), modeBefore);
        EXPECT_FALSE (host.ask (identityRequest).empty()) << "not busy, no restart";
    }
}

TEST_F (SimulatedInstrumentTest, Quarn7PanelEraseThenPanelImage)
{
    auto quarn7 = make<SimulatedQuarn7> (Mode::application, "1.2.0");
    // Long enough for the inquiry right after the erase image to be answered before the erase is
    // over.
    quarn7->setPanelEraseTime (1500);
    Host host (services, "Quarn 7");
    ASSERT_TRUE (host.open());
    // The one reply to a panel inquiry, with the given code as the panel state.
    const auto panelReply = [] (juce::uint8 code) { return std::vector<Bytes> { { 0xF0, 0x04, 0x0C, 0x31, 0x01, code, 0xF7 } }; };

    host.sendInBlocks (sentPart (SimulatedFirmwareImage::make (Phase::quarn7PanelErase, "1.2.0")), { 256 });
    EXPECT_EQ (quarn7->getAcceptedImageCount(), 1);
    EXPECT_EQ (host.ask (panelStateInquiry (0x0C)), panelReply (0)) << "the erase takes a while";

    // State 1 is an erased panel, ready for its image; it was 0 up to here.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return quarn7->getPanelState() == 1; }, generousMs));
    EXPECT_TRUE (services.isPlugged ("Quarn 7")) << "no restart";
    EXPECT_EQ (quarn7->getMode(), Mode::panelUpdate);
    EXPECT_EQ (host.ask (panelStateInquiry (0x0C)), panelReply (1));

    // The panel reports its image arriving, and is erased again when the image breaks off.
    const auto panelImage = sentPart (SimulatedFirmwareImage::make (Phase::quarn7Panel, "1.2.0"));
    // Only the first 500 bytes, so the image is left open and the state can be read while it
    // arrives.
    host.send (Bytes (panelImage.begin(), panelImage.begin() + 500));
    EXPECT_EQ (quarn7->getPanelState(), 2);
    // The inquiry is itself what breaks the image off. The panel goes from state 2 back to 1, and
    // that is what the reply carries.
    EXPECT_EQ (host.ask (panelStateInquiry (0x0C)), panelReply (1));
    EXPECT_EQ (quarn7->getRefusedImageCount(), 1);

    // Sent again from its first byte, as nothing of the broken transfer is kept.
    host.sendInBlocks (panelImage, { 256 });
    // The erase image and the panel image make two; the broken one counts as refused.
    EXPECT_EQ (quarn7->getAcceptedImageCount(), 2);
    // Still the first restart, as the panel erase caused none.
    ASSERT_TRUE (restarted (*quarn7, 0));
    EXPECT_EQ (quarn7->getMode(), Mode::application);
    EXPECT_EQ (quarn7->getPanelState(), 0);
}

TEST_F (SimulatedInstrumentTest, Quarn7WithAnErasedPanelComesBackInPanelMode)
{
    auto quarn7 = make<SimulatedQuarn7> (Mode::application);
    // So long that the power cycle below is sure to fall inside the erase.
    quarn7->setPanelEraseTime (60000);
    Host host (services, "Quarn 7");
    ASSERT_TRUE (host.open());

    // Powered off in the middle of the panel erase.
    host.sendInBlocks (sentPart (SimulatedFirmwareImage::make (Phase::quarn7PanelErase, "1.1.2")), { 256 });
    quarn7->powerCycle (Mode::application);
    ASSERT_TRUE (restarted (*quarn7, 0));
    // The application was asked for, but a panel without its image brings the instrument up in
    // panel mode instead.
    EXPECT_EQ (quarn7->getMode(), Mode::panelUpdate);

    quarn7->powerCycle (Mode::bootloader);
    ASSERT_TRUE (restarted (*quarn7, 1));
    // The state of the panel does not keep the instrument out of its bootloader.
    EXPECT_EQ (quarn7->getMode(), Mode::bootloader);

    quarn7->powerCycle (Mode::application);
    ASSERT_TRUE (restarted (*quarn7, 2));
    // The erased panel is remembered through the bootloader start in between.
    EXPECT_EQ (quarn7->getMode(), Mode::panelUpdate);
}

TEST_F (SimulatedInstrumentTest, AurelonEraseThenImage)
{
    auto aurelon = make<SimulatedAurelon> (Mode::bootloader, "1.1.2");
    Host host (services, "Aurelon");
    ASSERT_TRUE (host.open());

    // The same erase command the Quarn 7 gets, addressed to the Aurelon's 0x0B.
    host.send ({ 0xF0, 0x04, 0x0B, 0x11, 0xF7 });
    // The application is gone at once, although the instrument stays busy until its restart.
    EXPECT_FALSE (aurelon->hasApplication());
    EXPECT_TRUE (host.ask (identityRequest).empty()) << "busy erasing";
    ASSERT_TRUE (restarted (*aurelon, 0));
    EXPECT_EQ (aurelon->getMode(), Mode::bootloader);

    aurelon->powerCycle (Mode::application);
    ASSERT_TRUE (restarted (*aurelon, 1));
    EXPECT_EQ (aurelon->getMode(), Mode::bootloader) << "no application to start";

    ASSERT_TRUE (host.open());
    // Blocks of 97 and 256 bytes in turn, so the cuts fall in varying places.
    host.sendInBlocks (sentPart (SimulatedFirmwareImage::make (Phase::aurelon, "1.3.0")), { 97, 256 });
    EXPECT_EQ (aurelon->getAcceptedImageCount(), 1);
    ASSERT_TRUE (restarted (*aurelon, 2));
    EXPECT_EQ (aurelon->getMode(), Mode::application);

    ASSERT_TRUE (host.open());
    EXPECT_EQ (host.ask (identityRequest), std::vector<Bytes> { identityReply (0x0B, 0x00, { 0, 1, 3, 0 }) });
    // Sent in the application this time, where the command must have no effect.
    host.send ({ 0xF0, 0x04, 0x0B, 0x11, 0xF7 });
    EXPECT_TRUE (aurelon->hasApplication()) << "the application ignores the erase command";
}

TEST_F (SimulatedInstrumentTest, UnpluggingTakesThePortsAwayUntilPluggedAgain)
{
    auto aurelon = make<SimulatedAurelon> (Mode::application);
    aurelon->unplug();
    EXPECT_FALSE (services.isPlugged ("Aurelon"));

    // A power cycle while unplugged does not bring the ports back.
    aurelon->powerCycle (Mode::bootloader);
    // Waits for the count alone: restarted() also wants the ports back, and they stay away while
    // the instrument is unplugged.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return aurelon->getRestartCount() == 1; }, generousMs));
    EXPECT_FALSE (services.isPlugged ("Aurelon"));
    // The power cycle did take effect, though no port was there to show it.
    EXPECT_EQ (aurelon->getMode(), Mode::bootloader);

    aurelon->plugIn();
    EXPECT_TRUE (services.isPlugged ("Aurelon"));
}

TEST_F (SimulatedInstrumentTest, ItsNameChangesWithAPowerOnAndMayDifferInItsBootloader)
{
    auto quarn7 = make<SimulatedQuarn7> (Mode::application);
    quarn7->renameAtNextPowerOn ("2- Quarn 7");
    EXPECT_EQ (quarn7->getPortName(), "Quarn 7") << "until the next power-on";

    quarn7->powerCycle (Mode::application);
    ASSERT_TRUE (restarted (*quarn7, 0));
    // The whole list is compared, so the old name must have gone and not merely been joined by the
    // new one.
    EXPECT_EQ (services.getInputNames(), juce::StringArray ({ "2- Quarn 7" }));
    Host renamed (services, "2- Quarn 7");
    ASSERT_TRUE (renamed.open());
    EXPECT_EQ (renamed.ask (identityRequest).size(), 1u);

    // Used in the bootloader only; the application keeps the name given above.
    quarn7->setBootloaderPortName ("Quarn 7 Bootloader");
    quarn7->powerCycle (Mode::bootloader);
    ASSERT_TRUE (restarted (*quarn7, 1));
    EXPECT_EQ (services.getInputNames(), juce::StringArray ({ "Quarn 7 Bootloader" }));
    Host bootloader (services, "Quarn 7 Bootloader");
    ASSERT_TRUE (bootloader.open());
    EXPECT_EQ (bootloader.ask (identityRequest), std::vector<Bytes> { identityReply (0x0C, 0x01, { 0, 1, 0, 0 }) });

    quarn7->powerCycle (Mode::application);
    ASSERT_TRUE (restarted (*quarn7, 2));
    // Back to the renamed port and not to the first name: the new name lasts beyond the power
    // cycle that brought it in.
    EXPECT_EQ (services.getInputNames(), juce::StringArray ({ "2- Quarn 7" }));

    // A second instrument of the model, on ports of its own.
    SimulatedQuarn7 second (services, Mode::application, "1.1.2", "Quarn 7 #2");
    EXPECT_EQ (services.getInputNames(), juce::StringArray ({ "2- Quarn 7", "Quarn 7 #2" }));
}

TEST_F (SimulatedInstrumentTest, AChattyInstrumentSendsActiveSensingClockAndWhatItsControlsMake)
{
    const struct
    {
        SimulatedInstrument::Model model;
        // The upper four bits of the status byte, with the channel cleared.
        juce::uint8 controlStatus; ///< of the messages its controls make: pitch bend, control change
    } cases[] = { { SimulatedInstrument::Model::quarn7, 0xE0 }, { SimulatedInstrument::Model::aurelon, 0xB0 } };

    for (const auto& c : cases)
    {
        auto instrument = SimulatedInstrument::create (c.model, services);
        Host host (services, instrument->getPortName());
        ASSERT_TRUE (host.open());

        instrument->controlsMoved();
        services.waitUntilDelivered();
        // Silence counts as a result only after the delivery has been waited for.
        EXPECT_TRUE (host.take().empty()) << "a quiet instrument makes nothing of its controls";

        instrument->setChatter (true);
        instrument->controlsMoved();
        std::map<juce::uint8, int> seen;
        ASSERT_TRUE (TestSupport::runMessageLoopUntil (
            [&] {
                // Channel messages are counted by kind without their channel, so 0xE3 counts as
                // 0xE0. From 0xF0 up the whole byte is the kind and is kept, which holds 0xF8 and
                // 0xFE apart.
                for (const auto& message : host.take())
                    ++seen[message[0] >= 0xF0 ? message[0] : (juce::uint8) (message[0] & 0xF0)];

                // Reading a kind that has not come yet enters it with 0, so the comparison works
                // from the first round.
                return seen[0xFE] >= 2;
            },
            generousMs));
        // The second Active Sensing byte marks the end of two of its intervals, and this is the
        // number of clock ticks that fit into them, less two for ticks missed at either end.
        EXPECT_GE (seen[0xF8], 2 * SimulatedInstrument::Base::activeSensingMs / SimulatedInstrument::Base::clockTickMs - 2);
        EXPECT_GE (seen[c.controlStatus], 6);

        instrument->setChatter (false);
        // Lets what was already under way arrive, to be dropped by the take(); only the second
        // pause has to stay silent.
        TestSupport::runMessageLoopFor (100);
        host.take();
        TestSupport::runMessageLoopFor (100);
        EXPECT_TRUE (host.take().empty()) << "quiet again";
    }
}

TEST_F (SimulatedInstrumentTest, RealTimeBytesInsideAnImageLeaveItWholeOtherMessagesBreakIt)
{
    const auto image = sentPart (SimulatedFirmwareImage::make (Phase::quarn7Dsp, "1.2.0"));

    const struct
    {
        const char* name;
        // 0xF8 and 0xFE are real-time bytes, which MIDI allows inside a SysEx message. The note
        // begins with an ordinary status byte, which ends the message it falls into.
        Bytes inserted;
        bool accepted;
    } cases[] = {
        { "clock", { 0xF8 }, true },
        { "Active Sensing", { 0xFE }, true },
        { "a note", { 0x90, 0x40, 0x64 }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto quarn7 = make<SimulatedQuarn7> (Mode::bootloader);
        Host host (services, "Quarn 7");
        ASSERT_TRUE (host.open());

        // The cast applies before the division, so the offset is signed, and an odd size is
        // rounded down.
        const auto middle = image.begin() + (long) image.size() / 2;
        host.send (Bytes (image.begin(), middle));
        // Goes out as a send of its own, between the halves, so the instrument has to carry its
        // state across three sends.
        host.send (c.inserted);
        host.send (Bytes (middle, image.end()));

        // A broken image may be refused only after the stream has fallen idle, so the outcome is
        // waited for.
        ASSERT_TRUE (TestSupport::runMessageLoopUntil (
            [&] { return quarn7->getAcceptedImageCount() + quarn7->getRefusedImageCount() > 0; }, generousMs));
        EXPECT_EQ (quarn7->getAcceptedImageCount(), c.accepted ? 1 : 0);
    }
}

//==============================================================================
namespace
{
// Runs a simulated owner against a Quarn 7, with the tests in the updater's part: they report
// states, texts and buttons to the owner and look at the restarts and clicks that follow.
class SimulatedOwnerTest : public ::testing::Test
{
protected:
    // The body runs after the member initialisers below, so instrument and owner exist already.
    SimulatedOwnerTest()
    {
        quarn7->setRestartTime (shortRestartMs);
        owner->setReactionTime (reactionMs);
    }

    /** Waits for the instrument to have restarted that many times, then a while longer for more. */
    int restartsAfterWaitingFor (int expected)
    {
        // The result of the wait is not used: if it times out, the returned count is too low and
        // fails the caller's comparison.
        TestSupport::runMessageLoopUntil ([&] { return quarn7->getRestartCount() >= expected; }, generousMs);
        // Five reaction times, 500 ms, in which a surplus restart would show itself.
        TestSupport::runMessageLoopFor (5 * reactionMs);
        return quarn7->getRestartCount();
    }

    static constexpr int reactionMs = 100;

    // First, so that the instrument's and the owner's threads start and end on it: the tests
    // only wait for them, ten times faster than real time.
    ScaledClock clock { 10.0 };
    Clock::ScopedUse clockInUse { clock };

    // The request that makes the owner restart the instrument into its bootloader.
    const juce::String pitchWheelText = "\n1. Turn the Filter Cutoff knob to minimum.\n2. Move the Pitch Wheel all the way up, and ...\n";

    VirtualMidiServices services;
    std::unique_ptr<SimulatedQuarn7> quarn7 = std::make_unique<SimulatedQuarn7> (services, Mode::application, "1.1.2");
    // Holds the names passed to the click callback. It has no lock, so the clicks must come on the
    // thread that runs the test's message loop.
    juce::StringArray clicks;
    // Declared last and so destroyed first: the owner refers to the instrument, and its callback
    // writes to clicks.
    std::unique_ptr<SimulatedOwner> owner =
        std::make_unique<SimulatedOwner> (*quarn7, [this] (juce::String button) { clicks.add (button); });
};
} // namespace

TEST_F (SimulatedOwnerTest, RestartsIntoTheBootloaderOncePerRequest)
{
    owner->stateChanged ("none", "Idle, device detected");
    owner->updateTextField ("InstructionsField", pitchWheelText, true);
    // The same text a second time in the same state must not cause a second restart.
    owner->updateTextField ("InstructionsField", pitchWheelText, true);

    EXPECT_EQ (restartsAfterWaitingFor (1), 1);
    EXPECT_EQ (quarn7->getMode(), Mode::bootloader);

    // The same request in a new state is a new request.
    owner->stateChanged ("Waiting for erase", "Error, device detected");
    owner->updateTextField ("InstructionsField", pitchWheelText, true);
    // The count is the total since the start, so 2 means one more restart for the new request.
    EXPECT_EQ (restartsAfterWaitingFor (2), 2);
    EXPECT_TRUE (clicks.isEmpty());
}

TEST_F (SimulatedOwnerTest, AurelonRestartRequestAndItsBootloaderText)
{
    owner->stateChanged ("none", "Idle, device detected");
    // The instrument here is a Quarn 7 although the text names the Aurelon: the owner goes by what
    // is shown, not by the model it holds.
    owner->updateTextField ("InstructionsField",
                            "Please, power the Aurelon off then, press and hold ROOT, SCALE and SETUP buttons then power on the Aurelon.",
                            true);
    EXPECT_EQ (restartsAfterWaitingFor (1), 1);

    // Shown by the bootloader next to "Install": no restart.
    owner->stateChanged ("Idle, no device", "Idle, bootloader detected");
    // This text names the same three buttons as the request above, so the owner must not take
    // those words alone for a request to restart.
    owner->updateTextField ("InstructionsField",
                            "You can power off the Aurelon then, press and hold ROOT, SCALE and SETUP buttons an power the "
                            "Aurelon on, or simply press 'Install' button",
                            true);
    // That nothing happens can be shown only by letting time pass, here ten reaction times.
    TestSupport::runMessageLoopFor (10 * reactionMs);
    EXPECT_EQ (quarn7->getRestartCount(), 1);
}

TEST_F (SimulatedOwnerTest, ClicksAnEnabledInstallButtonOnTheMessageThread)
{
    owner->stateChanged ("none", "Idle, bootloader detected");
    owner->updateButton ("InstallCancel", "Install", true);
    // Reported twice, as an update of the display may be; the owner still clicks once.
    owner->updateButton ("InstallCancel", "Install", true);
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return ! clicks.isEmpty(); }, generousMs));
    TestSupport::runMessageLoopFor (5 * reactionMs);
    // The callback gets the button's identifier, not the caption on it.
    EXPECT_EQ (clicks, juce::StringArray ({ "InstallCancel" }));

    clicks.clear();
    owner->stateChanged ("Idle, bootloader detected", "Firmware erase");
    // Install and Cancel are captions of one button, so the owner has to look at the caption to
    // avoid cancelling the update it has started.
    owner->updateButton ("InstallCancel", "Cancel", true);
    owner->stateChanged ("Firmware erase", "Idle, bootloader detected");
    owner->updateButton ("InstallCancel", "Install", false);
    TestSupport::runMessageLoopFor (5 * reactionMs);
    EXPECT_TRUE (clicks.isEmpty()) << "no click on Cancel or on a disabled button";
}

TEST_F (SimulatedOwnerTest, APendingClickIsDroppedWhenTheStateChanges)
{
    owner->stateChanged ("none", "Error, bootloader detected");
    owner->updateButton ("InstallCancel", "Install", true);
    // Comes before the reaction time is over. A click that still went through would now land on
    // Cancel, as the button is the same.
    owner->stateChanged ("Error, bootloader detected", "DSP download");
    owner->updateButton ("InstallCancel", "Cancel", true);
    TestSupport::runMessageLoopFor (5 * reactionMs);
    EXPECT_TRUE (clicks.isEmpty());
}

TEST_F (SimulatedOwnerTest, DoesNothingOnceTheUpdateHasFinished)
{
    owner->stateChanged ("Waiting for reattach, panel", "Download complete");
    // The states after the end look like the start of a new update. An owner who reacted to them
    // would run the update again without end, so both the text and the button below have to be
    // ignored.
    owner->stateChanged ("Download complete", "Idle, no device");
    owner->stateChanged ("Idle, no device", "Idle, device detected");
    owner->updateTextField ("InstructionsField", pitchWheelText, true);
    owner->updateButton ("InstallCancel", "Install", true);

    TestSupport::runMessageLoopFor (10 * reactionMs);
    EXPECT_EQ (quarn7->getRestartCount(), 0);
    EXPECT_TRUE (clicks.isEmpty());
}

TEST_F (SimulatedOwnerTest, DestroyingTheOwnerCancelsWhatIsPending)
{
    // Longer than the fixture's 100 ms, so both reactions are still pending when the owner is
    // destroyed.
    owner->setReactionTime (300);
    owner->stateChanged ("none", "Idle, device detected");
    owner->updateTextField ("InstructionsField", pitchWheelText, true);
    owner->updateButton ("InstallCancel", "Install", true);
    // A restart and a click are both waiting at this point; a later one would use an owner that no
    // longer exists.
    owner.reset();

    // Well past the reaction time of 300 ms, so a reaction that had survived would have shown by
    // now.
    TestSupport::runMessageLoopFor (1000);
    EXPECT_EQ (quarn7->getRestartCount(), 0);
    EXPECT_TRUE (clicks.isEmpty());
}
