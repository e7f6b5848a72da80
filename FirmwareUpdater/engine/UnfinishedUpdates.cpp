/*
 * Stores each record as a small text file in one folder and holds nothing in memory. Writing goes
 * through a temporary file that is renamed into place; single lookups and listings share one
 * reader, so a damaged file simply looks like no record. Storing, looking up and deleting all
 * derive the file's name from model and place, so they reach the same record only when given the
 * same two texts. Only storing reports a failure with its reason.
 */
#include "engine/UnfinishedUpdates.h"

#include "support/Logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UnfinishedUpdates
{
namespace
{
// A record is a few short lines: anything longer is none.
constexpr size_t maximumRecordBytes = 4096;
// Also the filter in findAll: the temporary file of keep ends in .record.new, so one left behind
// by a crash is never listed.
const char* const extension = ".record";

// The order must match the pointers in fieldOf, which pairs the two arrays by index. It is also
// the order of the lines in the file.
const char* const keys[]{"model", "place", "instrument", "version", "state", "since"};

// Returns a pointer into the given record, so text reads and read fills the fields through the
// same table; null for a key it does not know.
juce::String* fieldOf (Record& record, const juce::String& key)
{
    juce::String* const fields[]{&record.model,   &record.place, &record.instrument,
                                 &record.version, &record.state, &record.since};

    for (size_t i = 0; i < std::size (keys); ++i)
        if (key == keys[i])
            return fields[i];

    return nullptr;
}

/** The file's name for an instrument: its model and place in letters, digits and dashes, so that
    no place (a port's name from another program) can name another file. */
juce::String fileNameOf (const juce::String& model, const juce::String& place)
{
    juce::String name;

    // Model "Quarn 7" at place "1-2.3" becomes "quarn-7-at-1-2-3".
    for (const auto character : (model + " at " + place).toLowerCase())
        name << (juce::CharacterFunctions::isLetterOrDigit (character) && character < 128
                     ? juce::String::charToString (character)
                     : juce::String ("-"));

    // Places "1-2.3" and "1-2-3" look alike once replaced; the hash of the unchanged texts keeps
    // their files apart. The readable part is cut at 120 characters to bound the name's length,
    // and the hash still covers what was cut.
    return name.substring (0, 120) + "-" + juce::String::toHexString ((model + "\n" + place).hashCode64()) + extension;
}

/** The folder, made the user's own; false when it cannot be or is not (a link, another owner's). */
bool prepareFolder (juce::String& error)
{
    const auto path = folder().getFullPathName();
    folder().getParentDirectory().createDirectory();

    // A folder that already exists is no error here; the check below decides whether it can be
    // used.
    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot make " + path + ": " + juce::String (std::strerror (errno));
        return false;
    }

    struct stat status;

    // lstat looks at the entry itself, so a link to a folder fails S_ISDIR where stat would have
    // followed it.
    if (::lstat (path.toRawUTF8(), &status) != 0 || !S_ISDIR (status.st_mode) || status.st_uid != ::getuid())
    {
        error = path + " is not a folder of this user's own";
        return false;
    }

    return true;
}

juce::String text (const Record& record)
{
    juce::String lines;
    // fieldOf hands out pointers for writing, so it needs a record that is not const.
    auto copy = record;

    // One line a field: a line break in a value would start another.
    for (const auto* key : keys)
        lines << key << ": " << fieldOf (copy, key)->replaceCharacters ("\r\n", "  ") << "\n";

    return lines;
}

std::optional<Record> read (const juce::File& file)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe; the fstat check then turns it away.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return std::nullopt;

    struct stat status;
    // One byte above the limit, so that a file that grew after fstat shows itself: 4097 bytes read
    // means too long.
    char bytes[maximumRecordBytes + 1];
    ssize_t count = -1;

    if (::fstat (fd, &status) == 0 && S_ISREG (status.st_mode) && status.st_uid == ::getuid() &&
        (size_t)status.st_size <= maximumRecordBytes)
        count = ::read (fd, bytes, maximumRecordBytes + 1);

    ::close (fd);

    // A zero byte is looked for separately, because it would end the string early and hide what
    // follows.
    if (count < 0 || (size_t)count > maximumRecordBytes || !juce::CharPointer_UTF8::isValidString (bytes, (int)count) ||
        std::memchr (bytes, 0, (size_t)count) != nullptr)
        return std::nullopt;

    Record record;

    // Only the first ": " divides a line, so a value may contain another. Unknown keys are
    // skipped, a repeated key keeps its last value and a missing one leaves its field empty.
    for (const auto& line : juce::StringArray::fromLines (juce::String::fromUTF8 (bytes, (int)count)))
        if (auto* field = fieldOf (record, line.upToFirstOccurrenceOf (": ", false, false)))
            *field = line.fromFirstOccurrenceOf (": ", false, false);

    // Without these two a record belongs to no instrument; the other fields may be empty.
    if (record.model.isEmpty() || record.place.isEmpty())
        return std::nullopt;

    return record;
}
} // namespace

bool Record::operator== (const Record& other) const
{
    return model == other.model && place == other.place && instrument == other.instrument && version == other.version &&
           state == other.state && since == other.since;
}

juce::File folder()
{
    return tfu_log_file().getParentDirectory().getChildFile ("unfinished updates");
}

bool keep (const Record& record, juce::String& error)
{
    if (!prepareFolder (error))
        return false;

    // The temporary file lies in the same folder because rename replaces in one step only within a
    // file system. A leftover is unlinked first, since O_EXCL refuses a name that exists.
    const auto target = folder().getChildFile (fileNameOf (record.model, record.place));
    const auto temporary = target.getFullPathName() + ".new";
    ::unlink (temporary.toRawUTF8());
    const int fd = ::open (temporary.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
    {
        error = "cannot write " + temporary + ": " + juce::String (std::strerror (errno));
        return false;
    }

    const auto lines = text (record);
    const auto size = lines.getNumBytesAsUTF8();
    // A short write counts as a failure. The fsync comes before the rename, so that the final name
    // does not come to stand for data that has not reached the disk.
    const bool written = ::write (fd, lines.toRawUTF8(), size) == (ssize_t)size && ::fsync (fd) == 0;
    ::close (fd);

    // Replaced whole: a record is never seen half written.
    if (!written || ::rename (temporary.toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        error = "cannot write " + target.getFullPathName() + ": " + juce::String (std::strerror (errno));
        ::unlink (temporary.toRawUTF8());
        return false;
    }

    return true;
}

std::optional<Record> find (const juce::String& model, const juce::String& place)
{
    if (model.isEmpty() || place.isEmpty())
        return std::nullopt;

    auto record = read (folder().getChildFile (fileNameOf (model, place)));

    // The file's name only leads here; the record's own lines must confirm the instrument.
    if (record.has_value() && (record->model != model || record->place != place))
        return std::nullopt;

    return record;
}

std::vector<Record> findAll (const juce::String& model)
{
    std::vector<Record> records;

    // Our own listing: only names of the form this code writes are looked at.
    if (auto* listing = ::opendir (folder().getFullPathName().toRawUTF8()))
    {
        while (const auto* entry = ::readdir (listing))
        {
            // The characters fileNameOf can produce. The entries "." and ".." pass this test and
            // are dropped by the extension.
            const bool ours = std::all_of (
                entry->d_name, entry->d_name + std::strlen (entry->d_name),
                [] (char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });

            if (!ours)
                continue;

            const juce::String name (entry->d_name);

            if (!name.endsWith (extension))
                continue;

            if (auto record = read (folder().getChildFile (name)); record.has_value() && record->model == model)
                records.push_back (*record);
        }

        ::closedir (listing);
    }

    // Compared as text, which puts ISO 8601 times in order of time when they share one form and
    // zone.
    std::sort (records.begin(), records.end(), [] (const Record& a, const Record& b) { return a.since < b.since; });
    return records;
}

void forget (const juce::String& model, const juce::String& place)
{
    // The same guard as in find. A record that does not exist is no error.
    if (model.isNotEmpty() && place.isNotEmpty())
        ::unlink (folder().getChildFile (fileNameOf (model, place)).getFullPathName().toRawUTF8());
}
} // namespace UnfinishedUpdates
