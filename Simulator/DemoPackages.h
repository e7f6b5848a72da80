#pragma once

#include "SimulatedInstrument.h"

#include <juce_core/juce_core.h>

/**
    Firmware packages for the simulated instruments: images the simulator accepts, named as the
    built-in machines ask for them (quarn7-fw2/3/4-V.syx with quarn7-fw-V.sha, or aurln-fw-V.syx
    with aurln-fw-V.sha), verified as any package is, and signed with the demo key
    (DemoSigningKey) for their model.
*/
namespace DemoPackages
{
constexpr int defaultPayloadBytes = 4096;
constexpr int maximumPayloadBytes = 1024 * 1024;

/** Why the version cannot name a package; empty when it can. Images are named with the version
    text, so it must be written as the updater writes versions (1.2.0 or 1.2.0p3, not 1.2). */
juce::String checkVersion (const juce::String& version);

/** Writes the package of that model and version to output (replacing it), each image carrying
    payloadBytes of firmware; returns an error text, empty on success. */
juce::String write (const juce::File& output, SimulatedInstrument::Model model, const juce::String& version,
                    int payloadBytes = defaultPayloadBytes);
} // namespace DemoPackages
