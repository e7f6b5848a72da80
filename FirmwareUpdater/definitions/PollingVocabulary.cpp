/*
 * Keeps one table of polling modes and one of polling results, and looks words up in both
 * directions by walking them from the front. The find functions return null for an unknown text,
 * while the read and wordFor functions build on the same tables but always give a usable value.
 */
#include "definitions/PollingVocabulary.h"

namespace PollingVocabulary
{
const std::vector<ModeWord>& modes()
{
    // Built on the first call and kept until the program ends, so the pointers and references the
    // lookups hand out into it stay valid.
    static const std::vector<ModeWord> words = {
        {Mode::none, "none", false},
        {Mode::deviceInquiry, "MIDI Device inquiry", true},
        {Mode::deviceInquiryPanel, "MIDI Device inquiry 2", true},
        {Mode::scanAllPorts, "Scan all ports", false},
        {Mode::midiPorts, "MIDI ports", true},
        {Mode::panelState, "Panel state", false},
    };
    return words;
}

const std::vector<ResultWord>& results()
{
    using namespace DeviceQuery;
    static const std::vector<ResultWord> words = {
        {NoResult, {}, "No result"},
        {NoDevice, "no device", "No device"},
        {DeviceDetected, "device detected", "Device detected"},
        {BootloaderDetected, "bootloader detected", "Bootloader detected"},
        {PanelModeDetected, "panel mode detected", "Panel mode detected"},
        {PanelNoUpdate, "panel no update", "Panel no update"},
        {PanelErased, "panel erased", "Panel erased"},
        {PanelFirmwareSending, "panel firmware sending", "Panel firmware sending"},
        {PanelFirmwareSucceeded, "panel firmware succeeded", "Panel firmware succeeded"},
        {PanelUpdateFailed, "panel update failed", "Panel update failed"},
    };
    return words;
}

const ModeWord* findMode (const juce::String& text)
{
    const auto lowerCase = text.toLowerCase();

    for (const auto& word : modes())
        if (word.documentText.toLowerCase() == lowerCase)
            return &word;

    return nullptr;
}

Mode readMode (const juce::String& text)
{
    const auto* word = findMode (text);
    return word != nullptr ? word->mode : Mode::none;
}

Mode readEndPollingMode (const juce::String& text)
{
    const auto* word = findMode (text);
    // A known mode may still be refused here: "Panel state" is in the table but not marked for use
    // after a transfer, so it reads as none.
    return word != nullptr && word->polledAfterTransfer ? word->mode : Mode::none;
}

const ModeWord& wordFor (Mode mode)
{
    for (const auto& word : modes())
        if (word.mode == mode)
            return word;

    // The fallback is the first row, so the row for none has to stay at the front.
    return modes().front();
}

const ResultWord* findResult (const juce::String& text)
{
    // The NoResult row has an empty document text; without this check an empty value would match
    // it instead of naming nothing.
    if (text.isEmpty())
        return nullptr;

    // Only the given text is lowered, so a row whose document text held a capital would never be
    // found.
    for (const auto& word : results())
        if (word.documentText == text.toLowerCase())
            return &word;

    return nullptr;
}

DeviceQuery::Result readResult (const juce::String& text)
{
    const auto* word = findResult (text);
    return word != nullptr ? word->result : DeviceQuery::NoDevice;
}

const ResultWord& wordFor (DeviceQuery::Result result)
{
    for (const auto& word : results())
        if (word.result == result)
            return word;

    // As with the modes, the first row is the fallback: NoResult must stay there.
    return results().front();
}
} // namespace PollingVocabulary
