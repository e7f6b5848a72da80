/*
 * Compares two version texts as numbers and picks the one note the owner should read about
 * installing. noteFor goes from the strongest reason to the weakest and returns at the first that
 * applies: no instrument, an unfinished update of this run, an unfinished one on record, then the
 * plain comparison. An empty result means that there is nothing to say.
 */
#include "FirmwareComparison.h"

#include "engine/FirmwareUpdater.h"
#include "midi/MIDIPortsSelector.h"

namespace FirmwareComparison
{
namespace
{
/** The version's number, or -1 for a text that is no version written the usual way. */
int versionNumber (const juce::String& text)
{
    // Spaces round the version are ignored. After that the text must survive the way to a number
    // and back unchanged, so another spelling of the same number gives -1 too.
    const auto trimmed = text.trim();
    const auto number = MIDIPortsSelector::stringVersionToInt (trimmed);

    if (number < 0 || MIDIPortsSelector::intVersionToString (number) != trimmed)
        return -1;

    return number;
}
} // namespace

Kind compare (const juce::String& installedVersion, const juce::String& chosenVersion)
{
    const auto installed = versionNumber (installedVersion);
    const auto chosen = versionNumber (chosenVersion);

    // Tested first, because -1 would otherwise take part in the comparison: two unreadable
    // versions would count as the same one, and an unreadable installed version would make any
    // install an upgrade.
    if (installed < 0 || chosen < 0)
        return Kind::unknown;

    if (chosen == installed)
        return Kind::sameVersion;

    // With 110 installed and 102 chosen, as converted numbers, the result is a downgrade.
    return chosen > installed ? Kind::upgrade : Kind::downgrade;
}

juce::String noteFor (LastUpdate lastUpdate, bool instrumentThere, const juce::String& deviceName,
                      const juce::String& installedVersion, const juce::String& chosenVersion)
{
    // Without an instrument both version texts are left unread; the records of the model alone
    // decide.
    if (!instrumentThere)
    {
        const auto records = UnfinishedUpdates::findAll (deviceName);

        if (records.empty())
            return {};

        // With several records the last of the list is named. The list is not empty here, as
        // back() requires.
        const auto& record = records.back();
        // The placeholders are replaced after translation, one after the other. The state goes in
        // last, so a word in its name is not taken for a placeholder.
        return TRANS (
                   "The last update of the DEVICE at PLACE (to VERSION) did not finish: its last step was \"STATE\". "
                   "Connect it to finish the update.")
            .replace ("DEVICE", deviceName)
            .replace ("PLACE", record.place)
            .replace ("VERSION", record.version)
            .replace ("STATE", record.state);
    }

    const auto kind = compare (installedVersion, chosenVersion);

    // Comes before the recorded updates, so what this run has seen itself outranks them, and
    // before the version comparison, which could call a half-installed instrument up to date.
    if (lastUpdate == LastUpdate::unfinished)
    {
        if (kind == Kind::unknown)
            return TRANS ("The update of this DEVICE did not finish: install again to finish it.")
                .replace ("DEVICE", deviceName);

        return TRANS ("The update of this DEVICE did not finish: although it reports firmware VERSION, install "
                      "again to finish it.")
            .replace ("DEVICE", deviceName)
            .replace ("VERSION", installedVersion.trim());
    }

    // An update of an earlier run that did not finish: the version the instrument reports proves
    // nothing either.
    if (const auto record = UnfinishedUpdates::find (deviceName, FirmwareUpdater::_MIDISelector.getInstrumentPlace()))
        return TRANS ("The last update of this DEVICE (to VERSION) did not finish: its last step was \"STATE\". "
                      "Install again to finish it.")
            .replace ("DEVICE", deviceName)
            .replace ("VERSION", record->version)
            .replace ("STATE", record->state);

    switch (kind)
    {
    case Kind::sameVersion:
        // Right after a successful install the two versions are expected to match, so the hint
        // about repairing would only puzzle the owner.
        if (lastUpdate == LastUpdate::succeeded)
            break;

        return TRANS ("This DEVICE already has firmware VERSION: it is up to date; installing again is only "
                      "needed to repair it.")
            .replace ("DEVICE", deviceName)
            .replace ("VERSION", chosenVersion.trim());
    case Kind::downgrade:
        return TRANS ("Downgrade: the chosen firmware CHOSEN is older than INSTALLED, the one this DEVICE has.")
            .replace ("CHOSEN", chosenVersion.trim())
            .replace ("INSTALLED", installedVersion.trim())
            .replace ("DEVICE", deviceName);
    case Kind::unknown:
    case Kind::upgrade:
        break;
    }

    return {};
}
} // namespace FirmwareComparison
