/*
 * Holds the table of known instrument models and the functions that turn an Identity Reply into a
 * version and a bootloader flag. Lookups by ID, name or device byte all search that one table, and
 * callers decode through the function pointer in the profile they get. The decoders keep no state:
 * the caller passes in what was known before and gets it back when a reply says nothing new.
 */
#include "midi/DeviceProfiles.h"

#include "support/Version.h"

#include <algorithm>

namespace
{
using DeviceProtocol::IdentityReply;

bool isApplicationMember (const IdentityReply& reply)
{
    return reply.member[0] == 0 && reply.member[1] == 0;
}

/** Quarn 7: build byte 3F marks the old 1.0.n numbering, with n in the minor byte. The bootloader
    is not told here (the alternative inquiry does that); any other family member keeps what was known. */
DeviceState decodeQuarn7 (const IdentityReply& reply, const DeviceState& before)
{
    if (!isApplicationMember (reply))
        return before;

    // A patch byte other than 0 is tested first: such a reply has a four-part version, even if its
    // build byte is 3F.
    if (reply.patch != 0)
        return {Version::text (reply.major, reply.minor, reply.build, reply.patch), false};

    // Both conditions are needed for the old numbering: with major 1, a build byte of 3F is an
    // ordinary build number.
    if (reply.major != 0 || reply.build != 0x3F)
        return {Version::text (reply.major, reply.minor, reply.build), false};

    // Major 0, minor 5, build 3F and patch 0 give "1.0.5".
    return {"1.0." + juce::String (reply.minor), false};
}

/** Aurelon: the bootloader tells itself by family member 00 01, or by 00 00 with bytes 9-12 of
    00 00 64 00; minor byte 3F marks the old 1.0.n numbering, with n in the build byte. */
DeviceState decodeAurelon (const IdentityReply& reply, const DeviceState& before)
{
    const bool bootloaderMember = reply.member[0] == 0 && reply.member[1] == 1;
    const bool bootloaderNumbers =
        isApplicationMember (reply) && reply.patch == 0 && reply.major == 0 && reply.minor == 0x64 && reply.build == 0;

    // Must come before the version rules, which would read the numbers 00 00 64 00 as an ordinary
    // version. The version is emptied, not kept, since the bootloader does not tell the
    // application's.
    if (bootloaderMember || bootloaderNumbers)
        return {juce::String(), true};

    if (!isApplicationMember (reply))
        return before;

    if (reply.patch != 0)
        return {Version::text (reply.major, reply.minor, reply.build, reply.patch), false};

    if (reply.major != 0 || reply.minor != 0x3F)
        return {Version::text (reply.major, reply.minor, reply.build), false};

    // The marker and the number sit the other way round from the Quarn 7: minor 3F with build 0C
    // gives "1.0.12".
    return {"1.0." + juce::String (reply.build), false};
}

// Blanks are dropped wherever they stand, so "QUARN 7" and "quarn7" are the same name.
bool sameName (const juce::String& a, const juce::String& b)
{
    return a.removeCharacters (" ").equalsIgnoreCase (b.removeCharacters (" "));
}
} // namespace

namespace DeviceProfiles
{
const std::vector<DeviceProfile>& all()
{
    // Built on the first call and kept until the program ends, so the pointers that find and
    // findByName return stay valid. The values follow the order of the fields in DeviceProfile.
    static const std::vector<DeviceProfile> profiles{
        {0x000C, "Quarn 7", "quarn7", decodeQuarn7, false, true, "1.1.0p0"},
        {0x000B, "Aurelon", "aurelon", decodeAurelon, true, false, nullptr},
    };
    return profiles;
}

const DeviceProfile* find (unsigned short deviceID)
{
    for (const auto& profile : all())
        if (profile.deviceID == deviceID)
            return &profile;

    return nullptr;
}

const DeviceProfile* findByName (const juce::String& name)
{
    const auto key = name.trim();

    // An empty name matches no profile and gives null.
    for (const auto& profile : all())
        if (sameName (key, profile.shortName) || sameName (key, profile.modelName))
            return &profile;

    return nullptr;
}

bool answersAlternativeInquiry (juce::uint8 deviceByte)
{
    return std::any_of (all().begin(), all().end(),
                        [deviceByte] (const DeviceProfile& profile) {
                            // The messages carry a device byte, not the full ID, so each profile's
                            // ID is reduced to its byte before comparing.
                            return profile.hasAlternativeInquiry &&
                                   DeviceProtocol::deviceByte (profile.deviceID) == deviceByte;
                        });
}

bool reportsPanelState (juce::uint8 deviceByte)
{
    return std::any_of (all().begin(), all().end(),
                        [deviceByte] (const DeviceProfile& profile) {
                            // The version text itself is not compared here: not being null only
                            // says that the model has a panel.
                            return profile.panelFromVersion != nullptr &&
                                   DeviceProtocol::deviceByte (profile.deviceID) == deviceByte;
                        });
}

juce::String shortNamesText()
{
    juce::StringArray names;

    // Taken from the table, so a new profile appears in the usage text by itself.
    for (const auto& profile : all())
        names.add (profile.shortName);

    return names.joinIntoString (" or ");
}
} // namespace DeviceProfiles
