/*
 * Checks the messages sent to an instrument against the images that may be sent, and records
 * blocks that fit no image, blocks that come too early and destructive steps after success. The
 * expected images are registered first, since received() compares each transfer with them as it
 * grows, block by block. Findings pile up under the lock until a take method fetches and clears
 * them.
 */
#include "TransferAudit.h"

#include "SimulatedFirmwareImage.h"
#include "midi/DeviceProtocol.h"
#include "support/Clock.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace
{
// expectImage() cuts this many bytes off the end of an image, so a transfer counts as whole
// without them.
constexpr int paddingBytes = 2;

// How deep the calling thread is inside OtherProgram scopes.
thread_local int otherProgramDepth = 0;

/** The smallest wait time of the transfers in the instructions that send each entry. */
void collectWaitTimes (const FirmwareUpdater::InstructionList& instructions, const juce::String& version,
                       std::map<juce::String, float>& waitTimes)
{
    using State = FirmwareUpdater::State;

    for (const auto& instruction : instructions)
    {
        if (auto* transfer = dynamic_cast<const State::SendSysExInstruction*> (instruction.get()))
        {
            // With version 1.1.2, a kind "x-$(version)" becomes the entry name "x-1.1.2.syx", the
            // key by which expectImagesOf() looks up the wait time.
            const auto entry = transfer->getMessageKind().replace ("$(version)", version) + ".syx";
            const auto known = waitTimes.find (entry);
            // The audit cannot tell which instruction is sending, so the shortest wait counts; a
            // longer one would accuse a transfer that kept to its own.
            waitTimes[entry] = known == waitTimes.end() ? transfer->getWaitTime()
                                                        : juce::jmin (known->second, transfer->getWaitTime());
        }
        else if (auto* check = dynamic_cast<const State::CheckInstruction*> (instruction.get()))
        {
            // A check holds instructions of its own, whose transfers count towards the same map.
            collectWaitTimes (check->_instructions, version, waitTimes);
        }
    }
}

/** One complete SysEx message (F0 ... F7 with no other status byte) that is no part of an image. */
bool isWholeOtherMessage (const juce::uint8* data, int size)
{
    if (size < 2 || data[0] != 0xF0 || data[size - 1] != 0xF7)
        return false;

    for (int i = 1; i + 1 < size; ++i)
        if (data[i] >= 0x80)
            return false;

    return SimulatedFirmwareImage::kindOf (data, (size_t) size) == SimulatedFirmwareImage::MessageKind::other;
}
} // namespace

void TransferAudit::expectImage (const juce::MemoryBlock& image, float waitTimeMs)
{
    // Nothing would be left of so small an image, and the unsigned subtraction below could wrap
    // around.
    if (image.getSize() <= (size_t) paddingBytes)
        return;

    const juce::ScopedLock sl (lock);
    images.push_back ({ juce::MemoryBlock (image.getData(), image.getSize() - paddingBytes), waitTimeMs });
}

void TransferAudit::received (const juce::uint8* data, int size, double atMs)
{
    // The depth belongs to the calling thread, so another program's message is skipped only if it
    // arrives on the thread that opened the OtherProgram scope.
    if (size <= 0 || otherProgramDepth > 0)
        return;

    juce::String step;
    std::function<void (const juce::String&)> listener;
    {
        const juce::ScopedLock sl (lock);
        step = judge (data, size, atMs);
        listener = destructiveStepListener;
    }

    // Called on a copy after the lock is released, so that a slow listener holds up no other
    // thread.
    if (step.isNotEmpty() && listener)
        listener (step);
}

// Runs under the lock that received() holds, and returns the name of the destructive step that
// this message begins, or an empty string.
juce::String TransferAudit::judge (const juce::uint8* data, int size, double atMs)
{
    // Comes first, because lastBlockMs and lastBlockBytes still describe the image's last block;
    // any kind of message can come too early.
    checkGapAfterImage (atMs);

    if (isWholeOtherMessage (data, size))
    {
        // A command ends a transfer in progress; a further block of that image then counts as a
        // stray one.
        inTransfer = false;
        ignoringRest = false;

        const auto request = DeviceProtocol::readRequest (data, (size_t) size);
        const bool erase = request.kind == DeviceProtocol::Request::Kind::eraseCommand;
        const bool panelCommand = request.kind == DeviceProtocol::Request::Kind::panelUpdateStateCommand;

        if (afterSuccess && (erase || panelCommand))
            sentAfterSuccess.add (erase ? "an erase command" : "a panel update state command");

        return erase ? "erase" : panelCommand ? "panel update state" : "";
    }

    const bool startsAnImage =
        SimulatedFirmwareImage::kindOf (data, (size_t) size) == SimulatedFirmwareImage::MessageKind::header;

    if (startsAnImage)
    {
        // A header starts a new collection whatever came before, so blocks of an abandoned
        // transfer do not spoil the comparison.
        inTransfer = true;
        ignoringRest = false;
        transfer.assign (data, data + size);
        blocks = 1;

        if (afterSuccess)
            sentAfterSuccess.add ("the first block of an image (" + juce::String (size) + " bytes)");
    }
    else if (! inTransfer)
    {
        // Only the first stray block of a run is recorded; a header, a command or a lost link ends
        // the run.
        if (! ignoringRest)
            violations.add ("a block of " + juce::String (size) + " bytes that starts no image and continues none");

        ignoringRest = true;
        return {};
    }
    else
    {
        const auto pause = atMs - lastBlockMs;
        // Taken before the new block is added, so the wait time is that of the images matching the
        // bytes sent so far.
        const auto needed = minimumPauseMs (lastBlockBytes, waitTimeOfTransfer());

        if (pause < needed)
            violations.add ("block " + juce::String (blocks + 1) + " came " + juce::String (pause, 3)
                            + " ms after the one before, whose " + juce::String (lastBlockBytes) + " bytes need "
                            + juce::String (needed) + " ms");

        transfer.insert (transfer.end(), data, data + size);
        ++blocks;
    }

    lastBlockMs = atMs;
    lastBlockBytes = size;

    // Compares everything collected so far, not just this block, so a wrong byte shows with the
    // block that brings it.
    if (! matchesAnImage (false))
    {
        violations.add ("the " + juce::String ((int) transfer.size()) + " bytes of a transfer so far (" + juce::String (blocks)
                        + " blocks) are the start of no image of the packages");
        inTransfer = false;
        ignoringRest = true;
        return {};
    }

    if (matchesAnImage (true))
    {
        // Kept for checkGapAfterImage(), which judges the next message, whatever it is.
        lastWaitTimeMs = waitTimeOfTransfer();
        imageJustEnded = true;
        inTransfer = false;
    }

    // Reported once per image, with its first block, and only after that block has matched an
    // expected image.
    return startsAnImage ? "image" : "";
}

void TransferAudit::checkGapAfterImage (double atMs)
{
    if (! imageJustEnded)
        return;

    imageJustEnded = false;
    const auto pause = atMs - lastBlockMs;
    const auto needed = minimumPauseMs (lastBlockBytes, lastWaitTimeMs);

    if (pause < needed)
        violations.add ("a message came " + juce::String (pause, 3) + " ms after the last block of an image, whose "
                        + juce::String (lastBlockBytes) + " bytes need " + juce::String (needed) + " ms");
}

// Forgets the transfer and the pending gap check, so the first message after a reconnection is not
// timed against a block from before. What was recorded, and afterSuccess, remain.
void TransferAudit::linkLost()
{
    const juce::ScopedLock sl (lock);
    inTransfer = false;
    ignoringRest = false;
    imageJustEnded = false;
}

TransferAudit::OtherProgram::OtherProgram()
{
    // A count rather than a flag, so that the end of an inner scope does not end the outer one.
    ++otherProgramDepth;
}

TransferAudit::OtherProgram::~OtherProgram()
{
    --otherProgramDepth;
}

void TransferAudit::successShown()
{
    const juce::ScopedLock sl (lock);
    afterSuccess = true;
}

juce::StringArray TransferAudit::takeSentAfterSuccess()
{
    const juce::ScopedLock sl (lock);
    // Copied and cleared under one lock, so that an entry added by another thread is neither lost
    // nor handed out twice.
    auto taken = sentAfterSuccess;
    sentAfterSuccess.clear();
    return taken;
}

void TransferAudit::setDestructiveStepListener (std::function<void (const juce::String& step)> listener)
{
    const juce::ScopedLock sl (lock);
    destructiveStepListener = std::move (listener);
}

void TransferAudit::expectImagesOf (const juce::File& package, const FirmwareUpdater::StatesMachine* machine,
                                    const juce::String& version)
{
    std::map<juce::String, float> waitTimes;

    if (machine != nullptr)
        for (const auto& [name, state] : machine->_states)
            collectWaitTimes (state->_instructions, version, waitTimes);

    juce::ZipFile archive (package);

    for (int i = 0; i < archive.getNumEntries(); ++i)
    {
        const auto entryName = archive.getEntry (i)->filename;

        if (! entryName.endsWith (".syx"))
            continue;

        juce::MemoryBlock image;

        // If the entry cannot be opened, the block stays empty and expectImage() ignores it.
        if (std::unique_ptr<juce::InputStream> stream { archive.createStreamForEntry (i) })
            stream->readIntoMemoryBlock (image);

        const auto waitTime = waitTimes.find (entryName);
        // An entry that no instruction sends, or any entry when there is no machine, needs only
        // the pause for its bytes.
        expectImage (image, waitTime != waitTimes.end() ? waitTime->second : 0.0f);
    }
}

void TransferAudit::addViolation (const juce::String& what)
{
    const juce::ScopedLock sl (lock);
    violations.add (what);
}

juce::StringArray TransferAudit::takeViolations()
{
    const juce::ScopedLock sl (lock);
    auto taken = violations;
    violations.clear();
    return taken;
}

// 256 bytes with a wait time of 20.5 ms need 98 + 20 = 118 ms: 256 * 384 / 1000 is 98.304, and
// both fractions are dropped.
int TransferAudit::minimumPauseMs (int blockBytes, float waitTimeMs)
{
    // The per-byte part is a whole number, so the wait time's truncation adds its whole part.
    return blockBytes * 384 / 1000 + (int) juce::jmax (0.0f, waitTimeMs);
}

double TransferAudit::nowMs()
{
    return Clock::current().nowMs();
}

bool TransferAudit::matchesAnImage (bool wholly) const
{
    return std::any_of (images.begin(), images.end(), [this, wholly] (const Expected& expected) {
        const auto& image = expected.image;
        const auto fits = wholly ? image.getSize() == transfer.size() : image.getSize() >= transfer.size();
        // The size test comes first and keeps memcmp from reading past the end of a shorter image.
        return fits && std::memcmp (image.getData(), transfer.data(), transfer.size()) == 0;
    });
}

float TransferAudit::waitTimeOfTransfer() const
{
    // Negative means that no image has matched yet. Images can share their first blocks: if two
    // with waits of 0 and 20 ms both fit, 0 applies until the bytes tell them apart.
    auto smallest = -1.0f;

    for (const auto& expected : images)
        if (expected.image.getSize() >= transfer.size()
            && std::memcmp (expected.image.getData(), transfer.data(), transfer.size()) == 0)
            smallest = smallest < 0.0f ? expected.waitTimeMs : juce::jmin (smallest, expected.waitTimeMs);

    return juce::jmax (0.0f, smallest);
}
