/*
 * Opens ports by their index in a list fetched anew on each call, returning null for a negative or
 * too large index.
 */
#include "midi/MidiServices.h"

std::unique_ptr<MidiInputPort> MidiServices::openInput (int index, MidiInputListener& listener)
{
    const auto inputs = getInputs();

    if (!juce::isPositiveAndBelow (index, (int)inputs.size()))
        return {};

    return openInputPort (inputs[(size_t)index], listener);
}

std::unique_ptr<MidiOutputPort> MidiServices::openOutput (int index)
{
    const auto outputs = getOutputs();

    if (!juce::isPositiveAndBelow (index, (int)outputs.size()))
        return {};

    return openOutputPort (outputs[(size_t)index]);
}
