#include "TransferAudit.h"

#include "SimulatedFirmwareImage.h"
#include "support/Clock.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr int paddingBytes = 2;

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
    if (image.getSize() <= (size_t) paddingBytes)
        return;

    const juce::ScopedLock sl (lock);
    images.push_back ({ juce::MemoryBlock (image.getData(), image.getSize() - paddingBytes), waitTimeMs });
}

void TransferAudit::received (const juce::uint8* data, int size, double atMs)
{
    if (size <= 0)
        return;

    const juce::ScopedLock sl (lock);

    if (isWholeOtherMessage (data, size))
    {
        inTransfer = false;
        ignoringRest = false;
        return;
    }

    const bool startsAnImage =
        SimulatedFirmwareImage::kindOf (data, (size_t) size) == SimulatedFirmwareImage::MessageKind::header;

    if (startsAnImage)
    {
        inTransfer = true;
        ignoringRest = false;
        transfer.assign (data, data + size);
        blocks = 1;
    }
    else if (! inTransfer)
    {
        if (! ignoringRest)
            violations.add ("a block of " + juce::String (size) + " bytes that starts no image and continues none");

        ignoringRest = true;
        return;
    }
    else
    {
        const auto pause = atMs - lastBlockMs;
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

    if (! matchesAnImage (false))
    {
        violations.add ("the " + juce::String ((int) transfer.size()) + " bytes of a transfer so far (" + juce::String (blocks)
                        + " blocks) are the start of no image of the packages");
        inTransfer = false;
        ignoringRest = true;
        return;
    }

    if (matchesAnImage (true))
        inTransfer = false;
}

void TransferAudit::linkLost()
{
    const juce::ScopedLock sl (lock);
    inTransfer = false;
    ignoringRest = false;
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
        return fits && std::memcmp (image.getData(), transfer.data(), transfer.size()) == 0;
    });
}

float TransferAudit::waitTimeOfTransfer() const
{
    auto smallest = -1.0f;

    for (const auto& expected : images)
        if (expected.image.getSize() >= transfer.size()
            && std::memcmp (expected.image.getData(), transfer.data(), transfer.size()) == 0)
            smallest = smallest < 0.0f ? expected.waitTimeMs : juce::jmin (smallest, expected.waitTimeMs);

    return juce::jmax (0.0f, smallest);
}
