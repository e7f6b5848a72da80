/*
 * Reads a ZIP archive's central directory into entries and opens their content as streams. read
 * finds the end record, loads the directory it points to, then follows each directory header to
 * its local header to learn where the data starts. Sizes and offsets are held in 64 bits and
 * compared with the limits or the stream's layout before they are relied on. Once the headers are
 * walked, a last pass refuses overlapping entries. openEntry takes an entry's offsets as they are,
 * so it should get entries from a successful read of the same stream.
 */
#include "packages/PackageArchive.h"

#include "support/Utf8.h"

#include <algorithm>

namespace
{
constexpr juce::uint32 endRecordSignature = 0x06054b50;
constexpr juce::uint32 directorySignature = 0x02014b50;
constexpr juce::uint32 localHeaderSignature = 0x04034b50;
constexpr int endRecordBytes = 22;
constexpr int directoryHeaderBytes = 46;
constexpr int localHeaderBytes = 30;

// How far juce::ZipFile looks back from the end for the end record.
constexpr juce::int64 endRecordSearchBytes = 1024 * 1024;

juce::uint16 le16 (const juce::uint8* bytes)
{
    return (juce::uint16) (bytes[0] | (bytes[1] << 8));
}

// Put together byte by byte, so the host's byte order and alignment do not matter: 50 4b 05 06
// gives 0x06054b50.
juce::uint32 le32 (const juce::uint8* bytes)
{
    return (juce::uint32)bytes[0] | ((juce::uint32)bytes[1] << 8) | ((juce::uint32)bytes[2] << 16) |
           ((juce::uint32)bytes[3] << 24);
}

// A short read counts as a failure, so on true the whole buffer is filled.
bool readAt (juce::InputStream& stream, juce::int64 position, void* buffer, int size)
{
    return stream.setPosition (position) && stream.read (buffer, size) == size;
}

/** The name's bytes as text that can be shown whatever they are: \xHH for all but printable ASCII. */
juce::String escaped (const juce::uint8* bytes, size_t size)
{
    juce::String text;

    // The backslash and the quote are escaped too, so that a name cannot imitate an escape or end
    // the quoted text it is shown in.
    for (size_t i = 0; i < size; ++i)
    {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '\\' && bytes[i] != '"')
            text << (char)bytes[i];
        else
            text << "\\x" << juce::String::toHexString ((int)bytes[i]).paddedLeft ('0', 2);
    }

    return text;
}

const char* const notAnArchive = "not a ZIP archive";
const char* const zip64 = "a ZIP64 archive, which the updater does not read";
} // namespace

// A decoded length of 0 must end the loop, as i would otherwise never advance. Empty text is
// valid, so an empty entry name passes.
bool PackageArchive::isValidUtf8 (const char* text, size_t size)
{
    const auto* bytes = reinterpret_cast<const juce::uint8*> (text);

    for (size_t i = 0; i < size;)
    {
        const auto [value, length] = Utf8::decode (bytes, size, i);

        if (length == 0 || value == 0)
            return false;

        i += (size_t)length;
    }

    return true;
}

juce::int64 PackageArchive::findEndRecord (juce::InputStream& stream)
{
    const auto total = stream.getTotalLength();

    if (total < endRecordBytes)
        return -1;

    const auto lowest = juce::jmax ((juce::int64)0, total - endRecordSearchBytes);
    // The last window can begin up to 21 bytes below lowest, so the buffer has to reach further
    // back than the search limit.
    const auto tailStart = juce::jmax ((juce::int64)0, lowest - endRecordBytes);
    juce::HeapBlock<juce::uint8> tail ((size_t)(total - tailStart));

    if (!readAt (stream, tailStart, tail.get(), (int)(total - tailStart)))
        return -1;

    for (auto windowEnd = total; windowEnd > lowest;)
    {
        const auto windowStart = juce::jmax ((juce::int64)0, windowEnd - endRecordBytes);

        // A signature may begin in this window and run on into the next; the second bound keeps
        // its four bytes within the stream. The first hit settles the search, even when the record
        // is cut off: in a stream of 100 bytes a signature at 80 would need 102, which gives -1.
        for (auto position = windowStart; position < windowStart + endRecordBytes && position + 4 <= total; ++position)
            if (le32 (tail + (position - tailStart)) == endRecordSignature)
                return position + endRecordBytes <= total ? position : -1;

        windowEnd = windowStart;
    }

    return -1;
}

// Entries are added while the directory is walked, so a failure can leave some behind; use
// getEntries only after an empty result. Methods and flags are recorded but not judged here.
juce::String PackageArchive::read (juce::InputStream& stream)
{
    entries.clear();
    const auto record = findEndRecord (stream);
    juce::uint8 end[endRecordBytes];

    if (record < 0 || !readAt (stream, record, end, endRecordBytes))
        return notAnArchive;

    const int count = le16 (end + 10);
    const auto directorySize = (juce::int64)le32 (end + 12);
    const auto directoryStart = (juce::int64)le32 (end + 16);

    // All ones in a 32-bit field means that the real value stands in a ZIP64 record.
    if (directoryStart == 0xffffffff || directorySize == 0xffffffff)
        return zip64;

    if (count > maxEntries)
        return juce::String (count) + " entries, more than a package may hold (" + juce::String (maxEntries) + ")";

    // The directory must end at or before the end record. Its size is limited before the
    // allocation below, since the field alone could claim almost 4 GiB.
    if (directorySize > maxDirectoryBytes || directoryStart + directorySize > record)
        return notAnArchive;

    juce::HeapBlock<juce::uint8> directory ((size_t)directorySize + 1);

    if (!readAt (stream, directoryStart, directory.get(), (int)directorySize))
        return notAnArchive;

    struct Extent
    {
        juce::int64 start, end;
        size_t index;
    };

    std::vector<Extent> extents;
    juce::int64 position = 0;

    for (int i = 0; i < count; ++i)
    {
        const auto* header = directory.get() + position;

        if (position + directoryHeaderBytes > directorySize || le32 (header) != directorySignature)
            return notAnArchive;

        // Three variable parts follow the fixed 46 bytes: name, extra field and comment. With a
        // name of 9 bytes and nothing else, the next header is 55 bytes on.
        const auto nameLength = le16 (header + 28);
        const auto next = position + directoryHeaderBytes + nameLength + le16 (header + 30) + le16 (header + 32);

        if (next > directorySize)
            return notAnArchive;

        const auto* nameBytes = header + directoryHeaderBytes;

        if (!isValidUtf8 (reinterpret_cast<const char*> (nameBytes), nameLength))
            return "the name of entry " + juce::String (i + 1) + " is not valid UTF-8 (\"" +
                   escaped (nameBytes, nameLength) + "\")";

        Entry entry;
        entry.name = juce::String::fromUTF8 (reinterpret_cast<const char*> (nameBytes), nameLength);
        entry.flags = le16 (header + 8);
        entry.method = le16 (header + 10);
        entry.compressedSize = le32 (header + 20);
        entry.size = le32 (header + 24);
        const auto localHeader = (juce::int64)le32 (header + 42);

        if (entry.compressedSize == 0xffffffff || entry.size == 0xffffffff || localHeader == 0xffffffff)
            return zip64;

        juce::uint8 local[localHeaderBytes];

        if (localHeader + localHeaderBytes > directoryStart || !readAt (stream, localHeader, local, localHeaderBytes) ||
            le32 (local) != localHeaderSignature)
            return "the entry " + entry.name + " has no local header";

        // The lengths come from the local header, because its extra field may differ in length
        // from the directory's.
        entry.dataStart = localHeader + localHeaderBytes + le16 (local + 26) + le16 (local + 28);

        if (entry.dataStart + entry.compressedSize > directoryStart)
            return "the entry " + entry.name + " reaches beyond the archive's data";

        // Must come before the entry is added: entries.size() is then the index the entry is about
        // to get.
        extents.push_back ({localHeader, entry.dataStart + entry.compressedSize, entries.size()});
        entries.push_back (std::move (entry));
        position = next;
    }

    // One deflate stream read through many entries would cost far more than the file holds.
    std::stable_sort (extents.begin(), extents.end(),
                      [] (const Extent& a, const Extent& b) { return a.start < b.start; });

    // Comparing neighbours is enough, as the extents are sorted by start. Extents 0 to 100 and 60
    // to 160 overlap; 0 to 100 and 100 to 160 only touch and pass. Each extent includes its local
    // header, so two entries that share one are caught even when they hold no data.
    for (size_t i = 1; i < extents.size(); ++i)
        if (extents[i].start < extents[i - 1].end)
            return "the entries " + entries[extents[i - 1].index].name + " and " + entries[extents[i].index].name +
                   " overlap";

    return {};
}

// The subregion does not own the archive's stream, while the decompressor owns the subregion.
// Streams opened over one archive share its read position, so finish with one entry before opening
// the next.
std::unique_ptr<juce::InputStream> PackageArchive::openEntry (juce::InputStream& stream, const Entry& entry)
{
    auto data = std::make_unique<juce::SubregionStream> (&stream, entry.dataStart, entry.compressedSize, false);

    if (entry.method == methodStored)
        return data;

    if (entry.method == methodDeflated)
        return std::make_unique<juce::GZIPDecompressorInputStream> (
            data.release(), true, juce::GZIPDecompressorInputStream::deflateFormat, entry.size);

    return nullptr;
}
