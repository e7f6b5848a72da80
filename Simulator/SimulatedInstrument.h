#pragma once

#include "SimulatedFirmwareImage.h"
#include "TransferAudit.h"
#include "VirtualMidiServices.h"
#include "midi/DeviceProfiles.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

/**
    A simulated instrument on a pair of virtual ports named after its model ("Quarn 7", device ID
    000C, or "Aurelon", 000B), attached at a USB path of its own (so that two instruments of one
    model, with ports of one name, can be told apart by where they are). It answers the updater's inquiries and commands with the messages of
    the real instrument and accepts firmware images of SimulatedFirmwareImage's format, restarting
    (its ports vanish for restartMs and come back) into the mode an update phase leads to.

    Every control may be called from any thread. The instrument runs its delays and restarts on a
    thread of its own, never on the message thread. Instruments of one model may share the port
    name; the services must outlive them.

    Timings: a restart keeps the ports away for the restart time (default 2000 ms). After accepting
    an image that leads to a restart, the instrument is busy (hears and answers nothing) for 300 ms,
    then restarts. A transfer that stops without its trailer is given up 1000 ms after its last
    byte, or as soon as another message arrives, and counted as refused. Unplugging only pulls the
    cable: the instrument stays powered and keeps its mode, but a transfer in progress is lost.
    isPlugged() tells the cable; during a restart the ports are away although the cable is in.
*/
class SimulatedInstrument : public VirtualMidiDevice
{
public:
    enum class Model
    {
        quarn7,
        aurelon
    };

    enum class Mode
    {
        application,
        bootloader,
        panelUpdate ///< Quarn 7 only: application firmware whose panel is erased or waiting for its image
    };

    /** Creates the instrument, plugged in and powered on in the given mode, on ports named after
        its model or, for a second instrument of a model, given their own name. */
    static std::unique_ptr<SimulatedInstrument> create (Model model, VirtualMidiServices& services,
                                                        Mode mode = Mode::application,
                                                        juce::String version = "1.1.2", juce::String portName = {});

    ~SimulatedInstrument() override = default;

    virtual Model getModel() const = 0;

    /** The name its ports have, or will have when they come back: a USB instrument's name may
        change with each power-on (renameAtNextPowerOn, setBootloaderPortName). */
    virtual juce::String getPortName() const = 0;

    /** From the next power-on on, its ports come back under this name. */
    virtual void renameAtNextPowerOn (juce::String name) = 0;

    /** Where it is attached (a USB path such as "1-1"), or will be when its ports come back: every
        instrument has a place of its own, so that two of one model can be told apart as on a
        real computer. */
    virtual juce::String getLocation() const = 0;

    /** From the next time its ports come back, it is attached there (a cable moved to another
        socket). */
    virtual void setLocation (juce::String location) = 0;

    /** The identifier of its ports while they are plugged in; empty while they are away. Every
        time they come back (a restart, the cable plugged in again) they are a new device to the
        services, as a USB device's are after it enumerates again. */
    virtual juce::String getPortIdentifier() const = 0;

    /** The name its ports have while it runs its bootloader; empty: the same as in its application. */
    virtual void setBootloaderPortName (juce::String name) = 0;

    /** A chatty instrument sends what a real one sends besides its replies: Active Sensing every
        300 ms, MIDI clock, and, as its owner moves its controls (controlsMoved), the control
        changes or pitch bend they produce. */
    virtual void setChatter (bool chatty) = 0;

    /** The owner moves the controls that the instructions name (the Quarn 7's pitch wheel, the
        Aurelon's buttons) before a restart into the bootloader. */
    virtual void controlsMoved() = 0;

    /** The mode it runs in; during a restart, the mode it had before. */
    virtual Mode getMode() const = 0;
    virtual juce::String getVersion() const = 0;

    virtual void plugIn() = 0;
    virtual void unplug() = 0;
    virtual bool isPlugged() const = 0;

    /** Powers off and on into a mode: the ports vanish for the restart time and come back. An
        instrument without its application comes back in its bootloader whatever the mode. */
    virtual void powerCycle (Mode mode) = 0;

    virtual void setVersion (juce::String version) = 0;
    virtual void setRestartTime (int milliseconds) = 0;

    /** How long an image it has taken keeps the instrument busy, its ports still present, before
        it restarts (busyBeforeRestartMs unless set): a real one writes its flash meanwhile. */
    virtual void setBusyAfterImage (int milliseconds) = 0;

    /** A silent instrument hears everything and answers nothing. */
    virtual void setAnswering (bool shouldAnswer) = 0;

    /** Delay before every reply. */
    virtual void setReplyDelay (int milliseconds) = 0;

    enum class ImageFault
    {
        lose,   ///< none of the image reaches the instrument
        corrupt ///< one data byte of the image arrives changed, so the instrument refuses it
    };

    /** A line fault that strikes the next image of that phase to arrive, once. */
    virtual void injectImageFault (SimulatedFirmwareImage::Phase phase, ImageFault fault) = 0;

    /** Whether it runs its application with everything that an update installs at that version:
        what an update must have achieved before it may be called a success. */
    virtual bool holdsWhole (const juce::String& version) const = 0;

    /** Whether everything an update installs at that version is stored in it, whatever it runs
        at the moment (its bootloader included): what a success must leave behind. */
    virtual bool storesWhole (const juce::String& version) const = 0;

    /** What it runs and holds, in a few words ("application 1.2.0, panel 1.1.2"). */
    virtual juce::String describeContents() const = 0;

    /** What the updater sends it, checked for the owner's safety. */
    virtual TransferAudit& getTransferAudit() = 0;

    /** Images received and accepted or refused so far, and the last one's problem text. */
    virtual int getAcceptedImageCount() const = 0;
    virtual int getRefusedImageCount() const = 0;
    virtual juce::String getLastRefusal() const = 0;

    /** Erase commands for this instrument received so far, in any mode. */
    virtual int getEraseCommandCount() const = 0;

    /** What the instrument made of one image it received. */
    struct ImageReport
    {
        size_t bytes = 0;
        juce::String entryName; ///< the package entry the image would come from, when it was valid
        juce::String refusal;   ///< empty when the image was accepted
    };

    /** Called at the end of every transfer, with the instrument's lock held: keep it short and
        do not call the instrument back. Set it before the first transfer. */
    virtual void setImageObserver (std::function<void (const ImageReport&)> observer) = 0;

    /** Called with every send of the host that reaches the instrument (the cable in, the power
        on), as it arrives, with the moment on the clock in use; with the instrument's lock held:
        keep it short and do not call the instrument back. Set it before the first send. */
    using ReceiveObserver = std::function<void (const juce::uint8* data, int size, double atMs)>;
    virtual void setReceiveObserver (ReceiveObserver observer) = 0;

    static Model modelFromName (const juce::String& name, bool& ok); ///< a profile's short or model name
    static const DeviceProfile& profileOf (Model model);              ///< the model it plays
    static Mode modeFromName (const juce::String& name, bool& ok);   ///< "app", "bootloader" or "panel"

    class DelayedActions;
    class SysExAssembler;
    class Base;
};

/** A thread that runs functions after a delay of the clock in use, in the order they fall due. */
class SimulatedInstrument::DelayedActions : private juce::Thread
{
public:
    explicit DelayedActions (const juce::String& name);

    /** Drops what is pending and waits for an action that is running. */
    ~DelayedActions() override;

    void after (int milliseconds, std::function<void()> action);

    /** Drops what is pending, waits for an action that is running and runs nothing more. */
    void stop();

private:
    void run() override;

    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<double, std::function<void()>> pending; ///< by when they are due, on the clock in use
    bool stopping = false;
};

/** Picks complete SysEx messages out of a byte stream that may be cut anywhere. Bytes outside a
    message are ignored; a status byte inside a message drops the unfinished message (an F0
    starts the next one). */
class SimulatedInstrument::SysExAssembler
{
public:
    /** True when this byte completed a message, which message() then holds. */
    bool push (juce::uint8 byte);
    const std::vector<juce::uint8>& message() const { return bytes; }
    void reset();

private:
    std::vector<juce::uint8> bytes;
    bool inMessage = false;
};

/**
    What both models share: the ports and their restarts, the replies (with the silent and late
    controls), the reassembly of the byte stream and the firmware transfers with their counters.
    A model adds its answers and what its images do through the hooks below, which are all called
    with the instrument's lock held, and calls shutdown() first in its destructor.

    Identity Reply version bytes: major.minor.build[pN] gives patch N (0 without a patch level),
    major, minor and build, each at most 127; a version of another form is reported as 0.0.0.
    A transfer that grows beyond maximumTransferBytes is ended there and refused.
*/
class SimulatedInstrument::Base : public SimulatedInstrument
{
public:
    /** On ports named after the profile's model, or named portName when it is not empty. */
    Base (VirtualMidiServices& services, const DeviceProfile& profile, juce::String version,
          juce::String portName = {});
    ~Base() override;

    juce::String getPortName() const override;
    void renameAtNextPowerOn (juce::String name) override;
    juce::String getLocation() const override;
    void setLocation (juce::String location) override;
    juce::String getPortIdentifier() const override;
    void setBootloaderPortName (juce::String name) override;
    void setChatter (bool chatty) override;
    void controlsMoved() override;
    juce::String getVersion() const override;

    void plugIn() override;
    void unplug() override;
    bool isPlugged() const override;
    void powerCycle (Mode mode) override;

    void setVersion (juce::String version) override;
    void setRestartTime (int milliseconds) override;
    void setBusyAfterImage (int milliseconds) override;
    void setAnswering (bool shouldAnswer) override;
    void setReplyDelay (int milliseconds) override;
    void injectImageFault (SimulatedFirmwareImage::Phase phase, ImageFault fault) override;
    TransferAudit& getTransferAudit() override { return audit; }

    int getAcceptedImageCount() const override;
    int getRefusedImageCount() const override;
    juce::String getLastRefusal() const override;
    int getEraseCommandCount() const override;
    void setImageObserver (std::function<void (const ImageReport&)> observer) override;
    void setReceiveObserver (ReceiveObserver observer) override;

    /** Restarts completed (power back on) so far, for tests. */
    int getRestartCount() const;

    void receivedFromHost (const juce::uint8* data, int size) override;

    /** The four version bytes of an Identity Reply (patch, major, minor, build); false when the
        text is not of the form major.minor.build[pN] with numbers up to 127. */
    static bool versionBytes (const juce::String& version, juce::uint8 (&bytes)[4]);

    static constexpr int activeSensingMs = 300;
    static constexpr int clockTickMs = 21; ///< 24 per quarter note at 120 beats per minute
    static constexpr int defaultRestartMs = 2000;
    static constexpr int busyBeforeRestartMs = 300;
    static constexpr int transferIdleMs = 1000;
    static constexpr size_t maximumTransferBytes = 4 * 1024 * 1024;

protected:
    /** Stops the timers and takes the ports away; call it first in the model's destructor. */
    void shutdown();

    /** A complete message that is not part of a firmware image (F0 ... F7). */
    virtual void handleMessage (const std::vector<juce::uint8>& message) = 0;

    /** The first message of a transfer has arrived. */
    virtual void transferStarted (const std::vector<juce::uint8>& firstMessage) = 0;

    /** The end of a transfer, complete or not (image.valid false). Returns the empty text to
        accept the image, otherwise why it is refused. */
    virtual juce::String imageReceived (const SimulatedFirmwareImage::Received& image) = 0;

    /** The power goes off (a restart or a power cycle). */
    virtual void poweredOff() = 0;

    /** Power comes back after powerCycle (mode). */
    virtual void poweredOn (Mode mode) = 0;

    /** Sends a reply towards the host, unless silent; after the reply delay, if one is set. */
    void reply (const juce::MidiMessage& message);

    /** The Identity Reply of the application firmware (family member 00 00) reporting version;
        0.0.0 for a version that cannot be reported. Call with the lock held. */
    juce::MidiMessage applicationIdentityReply() const;

    /** The bootloader's Identity Reply: family member 00 01, then 00 01 00 00. */
    juce::MidiMessage bootloaderIdentityReply() const;

    const DeviceProfile& profile;

    /** Becomes busy now and restarts after busyMs; then runs whenPoweredOn (with the lock held)
        before the ports come back. Nothing happens if the power goes off in between. */
    void restartAfter (int busyMs, std::function<void()> whenPoweredOn);

    /** restartAfter for an image taken: busy for the time setBusyAfterImage gave. */
    void restartAfterImage (std::function<void()> whenPoweredOn);

    /** Runs action (with the lock held) after the delay, unless the power went off in between. */
    void afterUnlessPoweredOff (int milliseconds, std::function<void()> action);

    juce::String version;              ///< the application firmware's version
    mutable juce::CriticalSection lock; ///< guards the state of the instrument and of its model

private:
    /** Powers off now and on after the restart time; with requiredEpoch, only if no power-off came
        since that epoch. */
    void restart (std::function<void()> whenPoweredOn, std::optional<juce::uint64> requiredEpoch = {});
    void syncPorts();
    void messageCompleted (const std::vector<juce::uint8>& message);
    void startTransfer (const std::vector<juce::uint8>& firstMessage);
    bool takeImageFault (const std::vector<juce::uint8>& header, ImageFault& fault);
    void corruptOneDataByte();
    void finishTransfer();
    void scheduleIdleCheck (int milliseconds);
    void checkIdleTransfer();
    void noteTransferByte(); ///< the last byte of the transfer in progress came now

    /** The name the ports have now, with the lock held. */
    juce::String nameOnTheLine() const;

    /** Sends a message of its own (no reply) towards the host, with the lock held. */
    void sendOwnMessage (const juce::MidiMessage& message);
    void scheduleChatter (juce::uint64 epoch, int tick);

    VirtualMidiServices& services;
    juce::String portName;
    juce::String nextPortName;       ///< from the next power-on; empty for none
    juce::String bootloaderPortName; ///< empty: the same as portName
    juce::String pluggedPortName;    ///< what the ports are plugged in as; guarded by portsMutex
    juce::String location;           ///< for the next plugging
    juce::String portIdentifier;     ///< of the ports plugged in; empty while they are away
    bool chatter = false;
    juce::uint64 chatterEpoch = 0;

    bool cablePlugged = true;
    bool powered = true;
    bool busy = false;
    bool shuttingDown = false;
    juce::uint64 powerEpoch = 0; ///< counts power-offs, so that late timers of an earlier power-on do nothing
    juce::uint64 linkEpoch = 0;  ///< counts every disappearance of the ports, for late replies

    bool answering = true;
    int replyDelayMs = 0;
    int restartMs = defaultRestartMs;
    int busyAfterImageMs = busyBeforeRestartMs;

    SysExAssembler assembler;
    bool transferActive = false;
    std::vector<juce::uint8> transferBytes;
    double lastTransferByteMs = 0.0;
    std::chrono::steady_clock::time_point lastTransferByteRealTime; ///< the same moment in real time
    bool idleCheckPending = false;

    std::map<SimulatedFirmwareImage::Phase, ImageFault> pendingImageFaults;
    bool losingImage = false;     ///< the messages of a lost image go unheard until its trailer
    bool corruptingImage = false; ///< the transfer in progress arrives with a changed byte

    int restarts = 0;
    int acceptedImages = 0;
    int refusedImages = 0;
    int eraseCommands = 0;
    juce::String lastRefusal;
    std::function<void (const ImageReport&)> imageObserver;
    ReceiveObserver receiveObserver;

    TransferAudit audit;

    std::mutex portsMutex; ///< serialises syncPorts; never taken by receivedFromHost
    DelayedActions actions;
};
