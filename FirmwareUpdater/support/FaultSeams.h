#pragma once

#include <juce_core/juce_core.h>

/**
    Faults that were once in the updater, which tests put back on purpose to prove that the
    checks meant to catch them still do (the fault campaign's columns, above all). Compiled in
    only in builds with tests (TFU_FAULT_SEAMS); a build without them has no seam, and each one
    reads as off. Every seam is off unless a test turns it on, for the whole process.
*/
namespace FaultSeams
{
enum class Seam
{
    transferWithoutOutputCompletes, ///< a transfer that opened no output goes on as if it had sent its image
    lateReplyCredited,              ///< an Identity Reply after its wait counts for the output asked next
    abortAtExit,                    ///< the port selector aborts the process as it is destroyed at exit
    slowSenderStop,                 ///< a sender asked to stop goes on for 6 s of real time
    abortOnConnectionBreak,         ///< the engine aborts the process where it logs a connection break
};

#if TFU_FAULT_SEAMS
bool isOn (Seam seam);

/** Turns on the seam of that name (as names() lists them); false for a name that is none. */
bool turnOn (const juce::String& name);

juce::StringArray names();
#else
constexpr bool isOn (Seam)
{
    return false;
}
#endif
} // namespace FaultSeams
