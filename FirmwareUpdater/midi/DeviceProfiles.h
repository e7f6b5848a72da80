#pragma once

#include "midi/DeviceProtocol.h"

#include <vector>

/** What an Identity Reply leaves known about the device. */
struct DeviceState
{
    juce::String version;
    bool bootloader = false;
};

/**
    What the updater knows of one instrument model: its device ID, its name, how its Identity Reply
    carries the version and the bootloader, and which of the maker's messages it speaks. Adding a
    model means a profile here, a machine in the definition document and, for tests, a simulated
    instrument.
*/
struct DeviceProfile
{
    unsigned short deviceID;
    const char* modelName; ///< the document's model name, and the name of the instrument's MIDI ports
    const char* shortName; ///< how command lines name it ("quarn7")

    /** The state after an Identity Reply of this model, given the state before it: a reply the model
        does not describe keeps what was known. */
    DeviceState (*decodeIdentityReply) (const DeviceProtocol::IdentityReply& reply, const DeviceState& before);

    /** Its log line of an Identity Reply tells the bootloader flag beside the version. */
    bool logsBootloaderWithVersion;

    /** Its bootloader answers the Identity Request but not the alternative inquiry. */
    bool hasAlternativeInquiry;

    /** The first version whose application firmware answers panel state inquiries; null when the
        model has no panel of its own. */
    const char* panelFromVersion;
};

namespace DeviceProfiles
{
const std::vector<DeviceProfile>& all();

/** The profile of a device ID, or null for a model without one. */
const DeviceProfile* find (unsigned short deviceID);

/** The profile whose shortName, or modelName, is the given text (ignoring case and blanks), or null. */
const DeviceProfile* findByName (const juce::String& name);

/** A model whose alternative reply, or panel state response, carries this device byte. */
bool answersAlternativeInquiry (juce::uint8 deviceByte);
bool reportsPanelState (juce::uint8 deviceByte);

/** The short names, joined for a usage text: "quarn7 or aurelon". */
juce::String shortNamesText();
} // namespace DeviceProfiles
