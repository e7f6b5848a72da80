/*
 * Provides what the simulated instruments share: their virtual port, power and cable, delayed
 * actions and the collecting of firmware images. Bytes from the host enter at receivedFromHost,
 * are assembled into messages, and go either to the model's handleMessage or into a transfer that
 * finishTransfer checks and hands to imageReceived. One lock guards the state, while delays run on
 * a timer thread that takes the same lock. Since a scheduled action cannot be withdrawn singly,
 * epoch counters make outdated ones do nothing. Ports are changed by syncPorts alone, which must
 * be called without the lock.
 */
#include "SimulatedInstrument.h"

#include "SimulatedAurelon.h"
#include "SimulatedQuarn7.h"
#include "support/Clock.h"
#include "support/ThreadStop.h"

#include <cmath>

std::unique_ptr<SimulatedInstrument> SimulatedInstrument::create (Model model, VirtualMidiServices& services,
                                                                  Mode mode, juce::String version,
                                                                  juce::String portName)
{
    if (model == Model::aurelon)
        return std::make_unique<SimulatedAurelon> (services, mode, std::move (version), std::move (portName));

    return std::make_unique<SimulatedQuarn7> (services, mode, std::move (version), std::move (portName));
}

// Compares addresses, which works because both lookups give entries of the same profile table. An
// unknown name matches neither model and leaves ok false, with a model returned that means
// nothing.
SimulatedInstrument::Model SimulatedInstrument::modelFromName (const juce::String& name, bool& ok)
{
    const auto* profile = DeviceProfiles::findByName (name);

    for (const auto model : { Model::quarn7, Model::aurelon })
    {
        if (profile == &profileOf (model))
        {
            ok = true;
            return model;
        }
    }

    ok = false;
    return Model::quarn7;
}

// Both lookups are dereferenced unchecked, so the profile table has to contain these two IDs.
const DeviceProfile& SimulatedInstrument::profileOf (Model model)
{
    static const auto& quarn7 = *DeviceProfiles::find (0x000C);
    static const auto& aurelon = *DeviceProfiles::find (0x000B);
    return model == Model::aurelon ? aurelon : quarn7;
}

SimulatedInstrument::Mode SimulatedInstrument::modeFromName (const juce::String& name, bool& ok)
{
    const auto key = name.trim().toLowerCase();
    ok = true;

    if (key == "app" || key == "application")
        return Mode::application;

    if (key == "bootloader")
        return Mode::bootloader;

    if (key == "panel")
        return Mode::panelUpdate;

    ok = false;
    return Mode::application;
}

//==============================================================================
SimulatedInstrument::DelayedActions::DelayedActions (const juce::String& name) : juce::Thread (name)
{
    startThread();
}

SimulatedInstrument::DelayedActions::~DelayedActions()
{
    stop();
}

// Queues the action under its due time on the current clock; actions due at the same moment run in
// the order they were added. A negative delay counts as 0, and after stop the action is silently
// dropped.
void SimulatedInstrument::DelayedActions::after (int milliseconds, std::function<void()> action)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);

        if (stopping)
            return;

        pending.emplace (Clock::current().nowMs() + juce::jmax (0, milliseconds), std::move (action));
    }

    changed.notify_all();
}

void SimulatedInstrument::DelayedActions::stop()
{
    // Declared outside the guarded block so that the dropped actions are destroyed without the
    // mutex: whatever they hold may call back into this object as it goes.
    std::multimap<double, std::function<void()>> dropped;

    {
        const std::lock_guard<std::mutex> guard (mutex);
        stopping = true;
        dropped.swap (pending);
    }

    changed.notify_all();

    // An action may stop its own timer; it cannot wait for itself.
    if (juce::Thread::getCurrentThread() != this)
        stopThreadPatiently (*this);
}

// Runs due actions one at a time on this thread, so a slow action delays those behind it. The
// mutex is held except while waiting or while an action runs.
void SimulatedInstrument::DelayedActions::run()
{
    std::unique_lock<std::mutex> lock (mutex);

    while (! stopping)
    {
        if (pending.empty())
        {
            changed.wait (lock);
            continue;
        }

        const auto first = pending.begin();

        const auto& clock = Clock::current();

        if (first->first > clock.nowMs())
        {
            // A wake-up proves nothing: the loop starts over, because an earlier action may have
            // been added or the timer stopped in the meantime.
            changed.wait_until (lock, clock.realTimeAt (first->first));
            continue;
        }

        // Moved out and erased before unlocking, since the map may change while the action runs.
        // The action must run unlocked because many of them call after, which takes the same
        // mutex.
        auto action = std::move (first->second);
        pending.erase (first);

        lock.unlock();
        action();
        action = nullptr; // whatever it holds goes before the lock is taken again
        lock.lock();
    }
}

//==============================================================================
bool SimulatedInstrument::SysExAssembler::push (juce::uint8 byte)
{
    // An F0 starts afresh even inside a message, so an unfinished message is discarded without
    // notice.
    if (byte == 0xF0)
    {
        bytes.assign (1, byte);
        inMessage = true;
        return false;
    }

    if (! inMessage)
        return false;

    if (byte >= 0x80)
    {
        inMessage = false;

        // A status byte other than F7 breaks the message off, and what follows is ignored until
        // the next F0.
        if (byte != 0xF7)
        {
            bytes.clear();
            return false;
        }

        bytes.push_back (byte);
        // The finished message stays readable until the next F0 or a reset.
        return true;
    }

    bytes.push_back (byte);
    return false;
}

void SimulatedInstrument::SysExAssembler::reset()
{
    bytes.clear();
    inMessage = false;
}

//==============================================================================
SimulatedInstrument::Base::Base (VirtualMidiServices& servicesToUse, const DeviceProfile& profileToPlay,
                                 juce::String initialVersion, juce::String ownPortName)
    : profile (profileToPlay), version (std::move (initialVersion)), services (servicesToUse),
      portName (ownPortName.isNotEmpty() ? ownPortName : juce::String (profileToPlay.modelName)),
      location (servicesToUse.newLocation()), actions ("Simulated " + portName)
{
}

juce::String SimulatedInstrument::Base::getLocation() const
{
    const juce::ScopedLock sl (lock);
    return location;
}

juce::String SimulatedInstrument::Base::getPortIdentifier() const
{
    const juce::ScopedLock sl (lock);
    return portIdentifier;
}

void SimulatedInstrument::Base::setLocation (juce::String newLocation)
{
    const juce::ScopedLock sl (lock);
    location = std::move (newLocation);
}

juce::String SimulatedInstrument::Base::getPortName() const
{
    const juce::ScopedLock sl (lock);
    return nameOnTheLine();
}

// Expects the caller to hold the lock. The answer depends on the current mode, so a restart into
// or out of the bootloader can change the name, and syncPorts then replaces the port.
juce::String SimulatedInstrument::Base::nameOnTheLine() const
{
    if (bootloaderPortName.isNotEmpty() && getMode() == Mode::bootloader)
        return bootloaderPortName;

    return portName;
}

// Only remembered here; restart takes the name over when the power returns.
void SimulatedInstrument::Base::renameAtNextPowerOn (juce::String name)
{
    const juce::ScopedLock sl (lock);
    nextPortName = std::move (name);
}

void SimulatedInstrument::Base::setBootloaderPortName (juce::String name)
{
    const juce::ScopedLock sl (lock);
    bootloaderPortName = std::move (name);
}

void SimulatedInstrument::Base::setChatter (bool chatty)
{
    const juce::ScopedLock sl (lock);

    if (chatty == chatter)
        return;

    chatter = chatty;
    // A new epoch ends the chain of ticks already scheduled, so switching off and on again quickly
    // does not leave two chains running.
    const auto epoch = ++chatterEpoch;

    if (chatty)
        scheduleChatter (epoch, 0);
}

void SimulatedInstrument::Base::scheduleChatter (juce::uint64 epoch, int tick)
{
    actions.after (clockTickMs, [this, epoch, tick] {
        const juce::ScopedLock sl (lock);

        if (epoch != chatterEpoch || shuttingDown)
            return;

        sendOwnMessage (juce::MidiMessage::midiClock());

        // The integer divisions differ just when this tick reaches or crosses a multiple of the
        // sensing period. With a tick of 20 ms and a period of 50 ms, for example, tick 2 covers
        // 40 to 60 ms and sends, while tick 1 does not.
        if ((tick + 1) * clockTickMs / activeSensingMs != tick * clockTickMs / activeSensingMs)
            sendOwnMessage (juce::MidiMessage (0xFE));

        scheduleChatter (epoch, tick + 1);
    });
}

void SimulatedInstrument::Base::controlsMoved()
{
    const juce::ScopedLock sl (lock);

    if (! chatter)
        return;

    if (profile.deviceID == profileOf (Model::quarn7).deviceID)
    {
        // The Filter Cutoff and Fine Tune knobs turned to their minimum, the pitch wheel pushed
        // up and let go once the power is back.
        for (const int controller : { 74, 94 })
            for (int value = 64; value >= 0; value -= 16)
                sendOwnMessage (juce::MidiMessage::controllerEvent (1, controller, value));

        // Eight positions from 8192 to 15360; the next step, 16384, would lie beyond the 14-bit
        // range.
        for (int position = 8192; position <= 16383; position += 1024)
            sendOwnMessage (juce::MidiMessage::pitchWheel (1, position));

        sendOwnMessage (juce::MidiMessage::pitchWheel (1, 8192));
        return;
    }

    // Three buttons pressed together and let go.
    for (const int controller : { 20, 21, 22 })
        sendOwnMessage (juce::MidiMessage::controllerEvent (1, controller, 127));

    for (const int controller : { 20, 21, 22 })
        sendOwnMessage (juce::MidiMessage::controllerEvent (1, controller, 0));
}

// Expects the lock to be held. Being busy does not silence these messages, only a missing cable or
// missing power does.
void SimulatedInstrument::Base::sendOwnMessage (const juce::MidiMessage& message)
{
    if (cablePlugged && powered)
        services.sendToHostFrom (this, message);
}

SimulatedInstrument::Base::~Base()
{
    shutdown();
}

// Derived destructors call this first, and the later call from the base destructor then returns at
// once. The flag is set under the lock, but the timer is stopped without it, because an action in
// progress may be waiting for that lock. With the flag set, syncPorts can only remove the port.
void SimulatedInstrument::Base::shutdown()
{
    {
        const juce::ScopedLock sl (lock);

        if (shuttingDown)
            return;

        shuttingDown = true;
    }

    actions.stop();
    syncPorts();
}

juce::String SimulatedInstrument::Base::getVersion() const
{
    const juce::ScopedLock sl (lock);
    return version;
}

void SimulatedInstrument::Base::plugIn()
{
    {
        const juce::ScopedLock sl (lock);
        cablePlugged = true;
    }

    syncPorts();
}

void SimulatedInstrument::Base::unplug()
{
    {
        const juce::ScopedLock sl (lock);
        cablePlugged = false;
        // Makes delayed replies of the old connection void. The power epoch is left alone, so an
        // erase or restart in progress goes on without the cable.
        ++linkEpoch;

        // An image cut off by the cable is judged as it stands, and so is counted and reported as
        // refused.
        if (transferActive)
            finishTransfer();

        assembler.reset();
        losingImage = false;
        audit.linkLost();
    }

    syncPorts();
}

bool SimulatedInstrument::Base::isPlugged() const
{
    const juce::ScopedLock sl (lock);
    return cablePlugged;
}

void SimulatedInstrument::Base::powerCycle (Mode mode)
{
    // Without a required epoch this also works while the instrument is busy, and it overtakes any
    // restart already scheduled.
    restart ([this, mode] { poweredOn (mode); });
}

void SimulatedInstrument::Base::setVersion (juce::String newVersion)
{
    const juce::ScopedLock sl (lock);
    version = std::move (newVersion);
}

void SimulatedInstrument::Base::setRestartTime (int milliseconds)
{
    const juce::ScopedLock sl (lock);
    restartMs = juce::jmax (0, milliseconds);
}

void SimulatedInstrument::Base::setBusyAfterImage (int milliseconds)
{
    const juce::ScopedLock sl (lock);
    busyAfterImageMs = juce::jmax (0, milliseconds);
}

void SimulatedInstrument::Base::setAnswering (bool shouldAnswer)
{
    const juce::ScopedLock sl (lock);
    answering = shouldAnswer;
}

void SimulatedInstrument::Base::setReplyDelay (int milliseconds)
{
    const juce::ScopedLock sl (lock);
    replyDelayMs = juce::jmax (0, milliseconds);
}

void SimulatedInstrument::Base::injectImageFault (SimulatedFirmwareImage::Phase phase, ImageFault fault)
{
    const juce::ScopedLock sl (lock);
    // Holds one fault for each phase: a second one replaces the first, and the next header of that
    // phase uses it up.
    pendingImageFaults[phase] = fault;
}

int SimulatedInstrument::Base::getAcceptedImageCount() const
{
    const juce::ScopedLock sl (lock);
    return acceptedImages;
}

int SimulatedInstrument::Base::getRefusedImageCount() const
{
    const juce::ScopedLock sl (lock);
    return refusedImages;
}

int SimulatedInstrument::Base::getEraseCommandCount() const
{
    const juce::ScopedLock sl (lock);
    return eraseCommands;
}

juce::String SimulatedInstrument::Base::getLastRefusal() const
{
    const juce::ScopedLock sl (lock);
    return lastRefusal;
}

int SimulatedInstrument::Base::getRestartCount() const
{
    const juce::ScopedLock sl (lock);
    return restarts;
}

juce::MidiMessage SimulatedInstrument::Base::applicationIdentityReply() const
{
    juce::uint8 numbers[4] = {};

    // A version that cannot be put into four 7-bit numbers is reported as zeros rather than making
    // the reply fail.
    if (! versionBytes (version, numbers))
        std::fill (std::begin (numbers), std::end (numbers), (juce::uint8) 0);

    return DeviceProtocol::identityReplyMessage ({ (juce::uint8) (profile.deviceID >> 8),
                                                  DeviceProtocol::deviceByte (profile.deviceID),
                                                  { 0x00, 0x00 },
                                                  numbers[0],
                                                  numbers[1],
                                                  numbers[2],
                                                  numbers[3] });
}

juce::MidiMessage SimulatedInstrument::Base::bootloaderIdentityReply() const
{
    return DeviceProtocol::identityReplyMessage ({ (juce::uint8) (profile.deviceID >> 8),
                                                  DeviceProtocol::deviceByte (profile.deviceID),
                                                  { 0x00, 0x01 },
                                                  0x00,
                                                  0x01,
                                                  0x00,
                                                  0x00 });
}

// Turns 1.2.0p3 into 3, 1, 2, 0: the patch first, then the release, as the Identity Reply wants
// them. A missing patch counts as 0. It returns false and leaves the bytes untouched for 1.2, for
// 1.2.0p and for any number above 127.
bool SimulatedInstrument::Base::versionBytes (const juce::String& text, juce::uint8 (&bytes)[4])
{
    const auto isSmallNumber = [] (const juce::String& token) {
        return token.isNotEmpty() && token.length() <= 3 && token.containsOnly ("0123456789")
               && token.getIntValue() <= 127;
    };

    const auto patchAt = text.indexOfChar ('p');
    const auto release = patchAt < 0 ? text : text.substring (0, patchAt);
    const auto patch = patchAt < 0 ? juce::String ("0") : text.substring (patchAt + 1);

    juce::StringArray numbers;
    numbers.addTokens (release, ".", {});

    if (numbers.size() != 3 || ! isSmallNumber (patch))
        return false;

    for (const auto& number : numbers)
        if (! isSmallNumber (number))
            return false;

    bytes[0] = (juce::uint8) patch.getIntValue();

    for (int i = 0; i < 3; ++i)
        bytes[i + 1] = (juce::uint8) numbers[i].getIntValue();

    return true;
}

void SimulatedInstrument::Base::receivedFromHost (const juce::uint8* data, int size)
{
    const juce::ScopedLock sl (lock);

    // What came over the line, whether the instrument hears it or not; a block still on its way
    // as the cable goes out or the power goes off reaches nothing.
    if (cablePlugged && powered)
    {
        const auto nowMs = TransferAudit::nowMs();
        audit.received (data, size, nowMs);

        if (receiveObserver)
            receiveObserver (data, size, nowMs);
    }

    // The conditions are tested again for each byte because a message completed in this block may
    // make the instrument busy; the rest of the block is then lost, as on a device that has
    // stopped listening.
    for (int i = 0; i < size && cablePlugged && powered && ! busy && ! shuttingDown; ++i)
    {
        // Real-time bytes may come anywhere, a System Exclusive message included, and belong to
        // none: another program's clock on the same port does not break an image.
        if (data[i] >= 0xF8)
            continue;

        if (transferActive)
        {
            // Stored before the assembler sees it, so that a completed message is already at the
            // end of transferBytes when messageCompleted looks at it. The first message is not
            // collected here: startTransfer copies it.
            transferBytes.push_back (data[i]);

            // No image is that long: a stream without end is not collected without bound.
            if (transferBytes.size() > maximumTransferBytes)
                finishTransfer();
        }

        if (assembler.push (data[i]))
            messageCompleted (assembler.message());
    }

    if (transferActive)
        noteTransferByte();
}

void SimulatedInstrument::Base::reply (const juce::MidiMessage& message)
{
    const juce::ScopedLock sl (lock);

    if (! answering)
        return;

    if (replyDelayMs == 0)
    {
        services.sendToHostFrom (this, message);
        return;
    }

    const auto epoch = linkEpoch;
    actions.after (replyDelayMs, [this, epoch, late = message] {
        const juce::ScopedLock lateLock (lock);

        // Not across a disappearance of the ports: the reply belonged to the instrument before it.
        if (epoch == linkEpoch && answering)
            services.sendToHostFrom (this, late);
    });
}

// Makes the instrument deaf at once and restarts it after the given time. Only restart clears
// busy. If a power cycle comes first, the epoch no longer matches and this restart does nothing.
void SimulatedInstrument::Base::restartAfter (int busyMs, std::function<void()> whenPoweredOn)
{
    const juce::ScopedLock sl (lock);
    busy = true;
    const auto epoch = powerEpoch;
    actions.after (busyMs, [this, epoch, whenPoweredOn] { restart (whenPoweredOn, epoch); });
}

void SimulatedInstrument::Base::restartAfterImage (std::function<void()> whenPoweredOn)
{
    restartAfter (busyAfterImageMs, std::move (whenPoweredOn));
}

// For work that goes on without a restart. A power cut cancels the action, whereas unplugging the
// cable does not; the action runs with the lock held.
void SimulatedInstrument::Base::afterUnlessPoweredOff (int milliseconds, std::function<void()> action)
{
    const juce::ScopedLock sl (lock);
    const auto epoch = powerEpoch;
    actions.after (milliseconds, [this, epoch, action] {
        const juce::ScopedLock actionLock (lock);

        if (epoch == powerEpoch && ! shuttingDown)
            action();
    });
}

// Works in two halves: power off now, power on after the restart time. A required epoch that has
// passed means another restart came first, and the call is ignored.
void SimulatedInstrument::Base::restart (std::function<void()> whenPoweredOn, std::optional<juce::uint64> requiredEpoch)
{
    juce::uint64 epoch = 0;
    int offMs = 0;

    {
        const juce::ScopedLock sl (lock);

        if (shuttingDown || (requiredEpoch.has_value() && *requiredEpoch != powerEpoch))
            return;

        if (transferActive)
            finishTransfer();

        assembler.reset();
        losingImage = false;
        audit.linkLost();
        busy = false;
        powered = false;
        // The new epoch voids whatever waited for the old power state and marks this restart as
        // the latest; the power-on half compares against it.
        epoch = ++powerEpoch;
        ++linkEpoch;
        offMs = restartMs;
        poweredOff();
    }

    // Called after the lock is released, as syncPorts requires; the host sees the port vanish
    // here.
    syncPorts();

    actions.after (offMs, [this, epoch, whenPoweredOn] {
        {
            const juce::ScopedLock sl (lock);

            // Another restart during the off time takes over: this half then neither powers on nor
            // runs its callback.
            if (epoch != powerEpoch || shuttingDown)
                return;

            powered = true;
            ++restarts;
            // Runs under the lock and before the port returns, so the first inquiry of the host
            // already meets the new mode and version.
            whenPoweredOn();

            if (nextPortName.isNotEmpty())
            {
                portName = nextPortName;
                nextPortName.clear();
            }
        }

        syncPorts();
    });
}

// Brings the port in line with cable, power and name, and may be called at any time, since it does
// nothing when all agree. It works from a copy of the state taken under the lock; a change made
// after that is picked up by the syncPorts call that follows the change.
void SimulatedInstrument::Base::syncPorts()
{
    // Serialised, so that two threads cannot leave the ports in the state the other one saw.
    const std::lock_guard<std::mutex> guard (portsMutex);
    bool wanted = false;
    juce::String name, plugged;
    VirtualPortIdentity identity;

    {
        const juce::ScopedLock sl (lock);
        wanted = cablePlugged && powered && ! shuttingDown;
        name = nameOnTheLine();
        plugged = portIdentifier;
        identity = { location, profile.modelName };
    }

    // Without the lock: unplugging waits for a receivedFromHost in progress, which takes it.
    if (plugged.isNotEmpty() && (! wanted || pluggedPortName != name))
    {
        {
            const juce::ScopedLock sl (lock);
            // Cleared before the port goes, so getPortIdentifier does not hand out a port that is
            // being removed.
            portIdentifier.clear();
        }

        services.unplugPort (plugged);
        plugged.clear();
        pluggedPortName.clear();
    }

    // Every plugging is a device of its own, as a USB device is after it enumerates again.
    if (wanted && plugged.isEmpty())
    {
        const auto identifier = services.plugInPort (name, this, identity);
        pluggedPortName = name;
        const juce::ScopedLock sl (lock);
        portIdentifier = identifier;
    }
}

// Decides, with the lock held, whether a message belongs to a transfer, starts one or goes to the
// model. Data messages need no storing here, since receivedFromHost has already collected their
// bytes.
void SimulatedInstrument::Base::messageCompleted (const std::vector<juce::uint8>& message)
{
    using SimulatedFirmwareImage::MessageKind;
    const auto kind = SimulatedFirmwareImage::kindOf (message.data(), message.size());

    if (losingImage)
    {
        if (kind == MessageKind::data)
            return;

        // The lost image ends with its trailer, or with the first message that cannot be part of
        // it, which is then handled normally.
        losingImage = false;

        if (kind == MessageKind::trailer)
            return;
    }

    if (transferActive)
    {
        if (kind == MessageKind::data)
            return;

        if (kind == MessageKind::trailer)
        {
            finishTransfer();
            return;
        }

        // A new header or another message: the transfer so far ended without its trailer.
        transferBytes.resize (transferBytes.size() - message.size());
        finishTransfer();
    }

    if (kind == MessageKind::other)
    {
        const auto request = DeviceProtocol::readRequest (message.data(), message.size());

        if (request.kind == DeviceProtocol::Request::Kind::eraseCommand
            && request.deviceByte == DeviceProtocol::deviceByte (profile.deviceID))
            ++eraseCommands;

        handleMessage (message);
        return;
    }

    // Set to a value only because takeImageFault needs a variable to fill; it is read solely when
    // that returns true.
    ImageFault fault = ImageFault::lose;

    if (kind == MessageKind::header && takeImageFault (message, fault))
    {
        if (fault == ImageFault::lose)
        {
            losingImage = true;
            return;
        }

        corruptingImage = true;
    }

    // A stray data message or trailer opens a transfer as well, so an image whose header was
    // missed ends as a refused one instead of vanishing unnoticed.
    startTransfer (message);

    if (kind == MessageKind::trailer)
        finishTransfer();
}

bool SimulatedInstrument::Base::takeImageFault (const std::vector<juce::uint8>& header, ImageFault& fault)
{
    auto phase = SimulatedFirmwareImage::Phase::quarn7Dsp;

    if (! SimulatedFirmwareImage::phaseOfHeader (header.data(), header.size(), phase))
        return false;

    const auto pending = pendingImageFaults.find (phase);

    if (pending == pendingImageFaults.end())
        return false;

    fault = pending->second;
    pendingImageFaults.erase (pending);
    return true;
}

void SimulatedInstrument::Base::corruptOneDataByte()
{
    // A byte in the middle that is no status byte, so the messages keep their frames.
    for (auto i = transferBytes.size() / 2; i < transferBytes.size(); ++i)
    {
        if (transferBytes[i] < 0x80)
        {
            // Adding 1 within 7 bits always changes the value, even 7F, which becomes 00.
            transferBytes[i] = (juce::uint8) ((transferBytes[i] + 1) & 0x7F);
            return;
        }
    }
}

void SimulatedInstrument::Base::startTransfer (const std::vector<juce::uint8>& firstMessage)
{
    transferActive = true;
    transferBytes = firstMessage;
    noteTransferByte();
    transferStarted (firstMessage);

    // One pending check serves whatever transfer is active when it fires, so quick successive
    // transfers do not pile up checks.
    if (! idleCheckPending)
        scheduleIdleCheck (transferIdleMs);
}

// Ends the transfer for whatever reason, be it a trailer, silence, excess length, a lost cable or
// a restart, and lets the same check decide. The caller holds the lock, and so do the model's
// imageReceived and the observer when they are called.
void SimulatedInstrument::Base::finishTransfer()
{
    transferActive = false;

    if (corruptingImage)
    {
        corruptingImage = false;
        corruptOneDataByte();
    }

    const juce::MemoryBlock received (transferBytes.data(), transferBytes.size());
    transferBytes.clear();

    const auto image = SimulatedFirmwareImage::check (received);
    // Called for invalid images too; the model returns their problem, and an empty text alone
    // counts as acceptance.
    const auto refusal = imageReceived (image);

    if (imageObserver)
        imageObserver ({ received.getSize(), image.valid ? SimulatedFirmwareImage::entryName (image.phase, image.version) : juce::String(),
                         refusal });

    if (refusal.isEmpty())
    {
        ++acceptedImages;
        return;
    }

    ++refusedImages;
    lastRefusal = refusal;
}

void SimulatedInstrument::Base::setImageObserver (std::function<void (const ImageReport&)> observer)
{
    const juce::ScopedLock sl (lock);
    imageObserver = std::move (observer);
}

void SimulatedInstrument::Base::setReceiveObserver (ReceiveObserver observer)
{
    const juce::ScopedLock sl (lock);
    receiveObserver = std::move (observer);
}

void SimulatedInstrument::Base::scheduleIdleCheck (int milliseconds)
{
    idleCheckPending = true;
    actions.after (milliseconds, [this] { checkIdleTransfer(); });
}

// Ends a transfer whose sender fell silent. If bytes have come since the check was scheduled, it
// schedules itself again for the time still missing.
void SimulatedInstrument::Base::checkIdleTransfer()
{
    const juce::ScopedLock sl (lock);
    idleCheckPending = false;

    if (! transferActive)
        return;

    // A second on the clock and in real time: on a scaled clock, a sender that the machine held
    // up for a fraction of a second has not stopped sending.
    const auto idleMs = Clock::current().nowMs() - lastTransferByteMs;
    const auto realIdleMs
        = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - lastTransferByteRealTime).count();

    if (idleMs >= transferIdleMs && realIdleMs >= transferIdleMs)
    {
        finishTransfer();
        return;
    }

    // The clock's milliseconds until both have passed, at the pace the clock has run since.
    const auto clockPerRealMs = realIdleMs > 0.0 ? idleMs / realIdleMs : 1.0;
    // Takes the longer of the two remaining waits, in clock time. With a limit of 1000 ms and a
    // clock running ten times as fast, 1000 clock ms and 100 real ms leave max(0, 900 * 10) = 9000
    // clock ms, which is 900 real ms.
    const auto untilMs = juce::jmax (transferIdleMs - idleMs, (transferIdleMs - realIdleMs) * clockPerRealMs);
    // Rounded up and at least 1, so that a tiny remainder does not make the check repeat without
    // any delay.
    scheduleIdleCheck (juce::jmax (1, (int) std::ceil (untilMs)));
}

// Both times are taken together, because checkIdleTransfer derives the clock's pace from their
// ratio.
void SimulatedInstrument::Base::noteTransferByte()
{
    lastTransferByteMs = Clock::current().nowMs();
    lastTransferByteRealTime = std::chrono::steady_clock::now();
}
