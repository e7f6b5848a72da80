/*
 * Turns command-line text into a checked request, or into a one-line reason for the user. parse()
 * works from left to right and stops at the first part that is wrong; parts left out keep the
 * defaults of the struct.
 */
#include "SimulationRequest.h"

#include "support/NumberText.h"

std::optional<SimulationRequest> SimulationRequest::parse (const juce::String& text, juce::String& error)
{
    juce::StringArray parts;
    // Empty parts are kept: "quarn7::1.1.2" has three, and its empty middle one is looked up as a
    // mode, not taken as the default.
    parts.addTokens (text, ":", {});

    if (parts.size() > 3)
    {
        error = "too many parts in '" + text + "' (MODEL[:MODE[:VERSION]])";
        return std::nullopt;
    }

    SimulationRequest request;
    bool ok = false;
    // Empty text yields no parts; StringArray answers an index out of range with an empty string,
    // so parts[0] can still be read.
    request.model = SimulatedInstrument::modelFromName (parts[0], ok);

    if (!ok)
    {
        error = "unknown model '" + parts[0] + "' (quarn7 or aurelon)";
        return std::nullopt;
    }

    if (parts.size() > 1)
    {
        request.mode = SimulatedInstrument::modeFromName (parts[1], ok);

        if (!ok ||
            (request.mode == SimulatedInstrument::Mode::panelUpdate && request.model != SimulatedInstrument::Model::quarn7))
        {
            error = "unknown mode '" + parts[1] + "' for " + parts[0] + " (app, bootloader, or panel for quarn7)";
            return std::nullopt;
        }
    }

    if (parts.size() > 2)
        request.version = parts[2];

    juce::uint8 bytes[4];

    // Serves as a check only; the bytes are dropped and the request keeps the text.
    if (!SimulatedInstrument::Base::versionBytes (request.version, bytes))
    {
        error = "'" + request.version + "' is not a version such as 1.1.2 or 1.1.2p3 (each number up to 127)";
        return std::nullopt;
    }

    return request;
}

std::optional<double> SimulationRequest::parseSpeed (const juce::String& text, juce::String& error)
{
    // The text first: the framework's reading of "0E2222..." overflows.
    const auto speed = NumberText::toPlainDecimal (text, 1.0, 1000.0);

    if (! speed.has_value())
        error = "'" + text + "' is not a speed from 1 (real time) to 1000";

    return speed;
}

juce::String SimulationRequest::modelName() const
{
    return model == SimulatedInstrument::Model::aurelon ? "aurelon" : "quarn7";
}

juce::String SimulationRequest::deviceNameFor (SimulatedInstrument::Model model)
{
    return model == SimulatedInstrument::Model::aurelon ? "Aurelon" : "Quarn 7";
}
