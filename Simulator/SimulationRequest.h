#pragma once

#include "SimulatedInstrument.h"

#include <juce_core/juce_core.h>

#include <optional>

/** What --simulate asks for, "MODEL[:MODE[:VERSION]]": the one reading of that text for the
    updater and the toolbox, and the state machine that drives each simulated model. */
struct SimulationRequest
{
    SimulatedInstrument::Model model = SimulatedInstrument::Model::quarn7;
    SimulatedInstrument::Mode mode = SimulatedInstrument::Mode::application;
    juce::String version{"1.1.2"};

    /** MODEL quarn7 or aurelon, MODE app (default), bootloader or panel (quarn7 only), VERSION the
        installed firmware (default 1.1.2). Empty, and error set to a one-line reason, when the
        text is malformed. */
    static std::optional<SimulationRequest> parse (const juce::String& text, juce::String& error);

    /** How many times faster than real time the simulated world runs, as --simulate-speed
        gives it: a number from 1 (real time) to 1000. Empty, and error set, otherwise. */
    static std::optional<double> parseSpeed (const juce::String& text, juce::String& error);

    /** The model's name as --simulate writes it: "quarn7" or "aurelon". */
    juce::String modelName() const;

    /** The definition document's device name whose machine drives this model. */
    static juce::String deviceNameFor (SimulatedInstrument::Model model);
    juce::String deviceName() const { return deviceNameFor (model); }
};
