/*
 * Keeps the switched-on faults as bits of one atomic word, which turnOn sets by name and isOn
 * tests; nothing here clears a bit.
 */
#include "support/FaultSeams.h"

#if TFU_FAULT_SEAMS

#include <atomic>

namespace FaultSeams
{
namespace
{
// Must stay in the order of Seam: index 1, late-reply-credited, sets bit value 2, which isOn
// derives from the enum.
const char* const seamNames[] = {
    "transfer-without-output-completes", "late-reply-credited", "abort-at-exit", "slow-sender-stop",
    "abort-on-connection-break",
};

std::atomic<unsigned> seamsOn{0};
} // namespace

bool isOn (Seam seam)
{
    return (seamsOn.load() & (1u << (unsigned)seam)) != 0;
}

bool turnOn (const juce::String& name)
{
    for (unsigned i = 0; i < (unsigned)std::size (seamNames); ++i)
    {
        if (name == seamNames[i])
        {
            seamsOn |= 1u << i;
            return true;
        }
    }

    return false;
}

juce::StringArray names()
{
    juce::StringArray result;

    for (const auto* name : seamNames)
        result.add (name);

    return result;
}
} // namespace FaultSeams

#endif
