#pragma once

#include "midi/DeviceQueryResult.h"

#include <juce_core/juce_core.h>

#include <vector>

/**
    The words of the definition document for polling: the polling modes a state or a transfer's end
    polling names, and the polling results a PollingState names. The loader reads them once, the
    engine runs the parsed values and the toolbox reports them, all from these tables, so a mode or
    result added here is known everywhere.
*/
namespace PollingVocabulary
{
/** What the engine asks the instrument while in a state (or after a transfer). */
enum class Mode
{
    none,               ///< nothing is polled; also every text that names no mode
    deviceInquiry,      ///< device inquiry
    deviceInquiryPanel, ///< device inquiry with the panel-mode check
    scanAllPorts,       ///< both ports back to "Auto", then device inquiry
    midiPorts,          ///< are the chosen ports still there
    panelState          ///< panel-state inquiry
};

struct ModeWord
{
    Mode mode;
    juce::String documentText; ///< as the built-in document writes it; compared in lower case
    bool polledAfterTransfer;  ///< has a rule as a transfer's end polling mode
};

struct ResultWord
{
    DeviceQuery::Result result;
    juce::String documentText; ///< as a PollingState's value, lower case; empty for NoResult
    juce::String label;        ///< how reports name it
};

const std::vector<ModeWord>& modes();
const std::vector<ResultWord>& results();

/** The mode a text names (letter case ignored), or null when it names none. */
const ModeWord* findMode (const juce::String& text);

/** The mode the engine runs for a text: none for a text that names no mode. */
Mode readMode (const juce::String& text);

/** The mode the engine runs after a transfer: none when the mode has no rule there. */
Mode readEndPollingMode (const juce::String& text);

const ModeWord& wordFor (Mode mode);

/** The result a PollingState value names (letter case ignored), or null when it names none. */
const ResultWord* findResult (const juce::String& text);

/** The result the loader keys a PollingState value by: NoDevice for a text that names none. */
DeviceQuery::Result readResult (const juce::String& text);

const ResultWord& wordFor (DeviceQuery::Result result);
} // namespace PollingVocabulary
