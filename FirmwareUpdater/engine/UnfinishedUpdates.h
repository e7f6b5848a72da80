#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/**
    What the updater knows of updates that did not finish, one record per instrument in the
    user's state folder ($XDG_STATE_HOME/Trelvo Firmware Updater/unfinished updates; ~/Library/Logs
    on macOS, beside the log). An instrument is known from one run to the next by its model and
    where it is attached (its USB path; its port's name where the system tells no place): a Quarn 7
    whose DSP took the new version but whose panel did not answers an Identity Request with the
    new version, and only the record says that its update must still be finished.

    A record is written when an update begins, follows it from step to step, and goes when the
    update has finished. The files are the user's own (the folder 0700, the files 0600, written
    without following a symbolic link and replaced whole); what is read is checked: a file that is
    no regular file, too long or not text is no record.
*/
namespace UnfinishedUpdates
{
struct Record
{
    juce::String model;      ///< the machine's device name ("Quarn 7")
    juce::String place;      ///< where the instrument is attached, or its port's name
    juce::String instrument; ///< its ports for people, as when the update began
    juce::String version;    ///< the version being installed
    juce::String state;      ///< the state of the last step the updater sent (a device command, an image)
    juce::String since;      ///< when the update began (ISO 8601)

    bool operator== (const Record& other) const;
};

/** Where the records are kept (made on the first record). */
juce::File folder();

/** Keeps the record, replacing the one of its instrument; false with the reason when it cannot. */
bool keep (const Record& record, juce::String& error);

/** The record of that instrument, if there is one. */
std::optional<Record> find (const juce::String& model, const juce::String& place);

/** Every record of a model, oldest first. */
std::vector<Record> findAll (const juce::String& model);

/** The update of that instrument has finished: its record goes. */
void forget (const juce::String& model, const juce::String& place);
} // namespace UnfinishedUpdates
