/*
 * Finds firmware packages, verifies them and reads images out of the selected one. Discovery walks
 * the application's own archive and then the search paths, passes every candidate through
 * FirmwarePackages::verify, and keeps the accepted stream in a map keyed by version number.
 * selectFirmware then picks a stream from that map, and the image readers open it again as a ZIP
 * archive. Each read of packed data goes through readChunks, which counts the bytes that really
 * arrive rather than relying on an announced size.
 */
#include "FirmwarePackages.h"
#include "FirmwareUpdater.h"
#include "Sha256.h"

#include <vector>

namespace
{
constexpr int readChunkBytes = 64 * 1024;

// The end-of-central-directory record, found within its 22 bytes plus the longest ZIP comment
// from the end of the archive.
constexpr juce::int64 endRecordBytes = 22;
constexpr juce::int64 endRecordSearchBytes = endRecordBytes + 65535;
constexpr juce::uint32 endRecordSignature = 0x06054b50;

/** Reads a stream to its end a chunk at a time, handing each chunk to consume; false, as soon
    as it is known, when the stream holds more than maxBytes. */
template <typename Consumer>
bool readChunks (juce::InputStream& stream, juce::int64 maxBytes, Consumer&& consume)
{
    juce::HeapBlock<char> buffer (readChunkBytes);
    juce::int64 total = 0;

    for (;;)
    {
        const auto numRead = stream.read (buffer.get(), readChunkBytes);

        if (numRead <= 0)
            return true;

        total += numRead;

        // Checked before the chunk is handed on, so consume never receives more than maxBytes in
        // all. A stream of exactly maxBytes passes: 64 MiB is 1024 full chunks, and one byte more
        // fails.
        if (total > maxBytes)
            return false;

        consume (buffer.get(), (size_t) numRead);
    }
}

/** Hashes a stream to its end; false when it holds more than maxBytes. */
bool hashAtMost (juce::InputStream& stream, juce::int64 maxBytes, juce::String& digest)
{
    Sha256 sha;

    // The chunks go straight into the hash, so a large image is never held in memory. On failure
    // digest keeps its old value.
    if (! readChunks (stream, maxBytes, [&sha] (const char* data, size_t size) { sha.update (data, size); }))
        return false;

    digest = sha.finishAsHex();
    return true;
}

juce::String megabytes (juce::int64 bytes)
{
    return juce::String (bytes / (1024 * 1024)) + " MiB";
}

/** Enters a verified package under its version, replacing an earlier one of that version. */
void enter (FirmwareUpdater::FirmwareStreams& streams, int version, std::unique_ptr<juce::InputStream> stream)
{
    // The assignment deletes a stream already held for this version, so no raw pointer to it, such
    // as the one selectFirmware keeps, may still be in use.
    streams[version] = std::move (stream);
}

/** Verifies a file and, when it is a package, enters the very stream it was verified through. */
bool enterPackageFile (const juce::File& file, FirmwareUpdater::FirmwareStreams& streams)
{
    if (file.isDirectory())
        return false;

    auto stream = std::make_unique<juce::FileInputStream> (file);

    if (! stream->openedOk())
        return false;

    const auto version = FirmwareUpdater::checkFirmwareFile (*stream);

    if (version < 0)
        return false;

    enter (streams, version, std::move (stream));
    return true;
}

/** A search path as a file; a relative one is taken from the working folder. */
juce::File fileForPath (const juce::String& path)
{
    // getChildFile returns an absolute path as it stands, so both kinds can go through this one
    // call.
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}
} // namespace

//==============================================================================
juce::String getFileNameWithoutExtension (const juce::String& path)
{
    // Without a separator lastIndexOfChar gives -1, and adding 1 makes the whole path the base
    // name.
    const auto baseName = path.substring (path.lastIndexOfChar (juce::File::getSeparatorChar()) + 1);
    const auto dot = baseName.lastIndexOfChar ('.');
    return dot > 0 ? baseName.substring (0, dot) : baseName;
}

juce::String getFileExtension (const juce::String& path)
{
    const auto dot = path.lastIndexOfChar ('.');

    // The dot must come after the last separator, or "v1.2/package" would get the extension
    // ".2/package".
    if (dot >= 0 && dot > path.lastIndexOfChar (juce::File::getSeparatorChar()))
        return path.substring (dot);

    return {};
}

int versionFromFileName (const juce::String& name)
{
    const auto baseName = getFileNameWithoutExtension (name);
    const auto dash = baseName.lastIndexOfChar ('-');
    // Takes the text after the last dash, or the whole name without "fw." when there is no dash.
    // "quarn7-fw-1.2.0.sha" gives "1.2.0" and so 1020099; "fw.1.2.0.sha" gives the same.
    const auto text = (dash >= 0 ? baseName.substring (dash + 1) : baseName).replace ("fw.", "");

    // Equal lengths mean that neither a dash nor "fw." was found, so the name is not taken as
    // carrying a version.
    if (text.length() == baseName.length())
        return -1;

    return MIDIPortsSelector::stringVersionToInt (text);
}

//==============================================================================
namespace FirmwarePackages
{
bool hasZipDirectory (juce::InputStream& stream)
{
    const auto total = stream.getTotalLength();

    if (total < endRecordBytes)
        return false;

    // At most 65557 bytes, so the cast to int cannot overflow.
    const auto tailSize = (int) juce::jmin (total, endRecordSearchBytes);
    juce::MemoryBlock tail ((size_t) tailSize);

    if (! stream.setPosition (total - tailSize) || stream.read (tail.getData(), tailSize) != tailSize)
        return false;

    const auto* bytes = static_cast<const char*> (tail.getData());

    // The last signature counts, as juce::ZipFile takes the last one too.
    for (auto pos = (juce::int64) tail.getSize() - 4; pos >= 0; --pos)
    {
        if (juce::ByteOrder::littleEndianInt (bytes + pos) != endRecordSignature)
            continue;

        // A signature too near the end to have a whole record behind it rejects the stream instead
        // of continuing the search. It also keeps the read at offset 16 inside the buffer.
        if (pos + endRecordBytes > (juce::int64) tail.getSize())
            return false;

        // The directory's start is an unsigned 32-bit value, widened so that offsets above 2 GB
        // stay positive. The size is measured from there to the end of the stream: with 1,000,000
        // bytes and a start of 990,000 it is 10,000.
        const auto directoryStart = (juce::int64) juce::ByteOrder::littleEndianInt (bytes + pos + 16);
        return directoryStart < total && total - directoryStart <= maxDirectoryBytes;
    }

    return false;
}

bool readAtMost (juce::InputStream& stream, juce::int64 maxBytes, juce::MemoryBlock& block)
{
    block.reset();
    bool complete = false;

    {
        // The output stream may hold spare capacity and trims the block to the bytes written only
        // when it is destroyed. The inner scope must therefore end before the block is reset or
        // returned.
        juce::MemoryOutputStream output (block, false);
        const auto expected = stream.getTotalLength();

        // The announced length only saves reallocations. An unknown or excessive one is skipped
        // here, and readChunks still counts the real bytes.
        if (expected > 0 && expected <= maxBytes)
            output.preallocate ((size_t) expected);

        complete = readChunks (stream, maxBytes,
                               [&output] (const char* data, size_t size) { output.write (data, size); });
    }

    if (! complete)
        block.reset();

    return complete;
}

Verification verify (juce::InputStream& stream)
{
    Verification result;

    const auto reject = [&result] (const juce::String& problem)
    {
        result.problem = problem;
        result.version = -1;
        return result;
    };

    if (! hasZipDirectory (stream))
        return reject ("not a ZIP archive");

    // The archive borrows the stream and reads its entries through it, so the stream must outlive
    // both the archive and the entry streams.
    juce::ZipFile archive (stream);

    struct Image
    {
        juce::String name, digest;
    };

    // Digests are collected first and compared after the loop, because the digest list may come
    // before or after the images in the archive.
    std::vector<Image> images;
    juce::String digestList;
    bool hasDigestList = false;
    int version = -1;

    for (int i = 0; i < archive.getNumEntries(); ++i)
    {
        const auto name = archive.getEntry (i)->filename;
        const bool isImage = name.endsWith (".syx");

        // Extensions are matched by case here, and other entries are passed over without being
        // read.
        if (! isImage && ! name.endsWith (".sha"))
            continue;

        std::unique_ptr<juce::InputStream> entry (archive.createStreamForEntry (i));

        if (entry == nullptr)
            return reject ("cannot read " + name);

        if (isImage)
        {
            juce::String digest;

            if (! hashAtMost (*entry, maxImageBytes, digest))
                return reject (name + " is larger than " + megabytes (maxImageBytes));

            images.push_back ({ name, digest });
        }
        else
        {
            juce::MemoryBlock text;

            if (! readAtMost (*entry, maxDigestListBytes, text))
                return reject ("the digest list " + name + " is larger than " + megabytes (maxDigestListBytes));

            // Decodes UTF-8, or UTF-16 of either byte order after its byte-order mark.
            digestList = juce::String::createStringFromData (text.getData(), (int) text.getSize());
            // The version comes from the name of the same entry that supplied the list text, so
            // the two stay paired.
            version = versionFromFileName (name);
            hasDigestList = true;
        }
    }

    if (! hasDigestList)
        return reject ("no digest list");

    // A line is the digest, two separator characters and the name: the digest starts 66
    // characters before the first occurrence of the name.
    constexpr int digestToName = 66;
    // A SHA-256 digest is 32 bytes, hence 64 hex characters. If the first line names "a.syx" and
    // ends in one line feed, it takes 66 + 5 + 1 = 72 characters. The second name then starts at
    // 138 and its digest covers 72 to 135.
    constexpr int digestLength = 64;

    for (const auto& image : images)
    {
        const auto nameStart = digestList.indexOf (image.name);

        // This one test covers a name that is not listed (-1) and a name too close to the start to
        // have a digest before it.
        if (nameStart < digestToName)
            return reject ("no digest line for " + image.name);

        const auto listed = digestList.substring (nameStart - digestToName, nameStart - digestToName + digestLength);

        if (! listed.equalsIgnoreCase (image.digest))
            return reject ("wrong digest for " + image.name);
    }

    if (version < 0)
        return reject ("no version in the digest list's name");

    // Set only after every check has passed, so a rejected package still reports -1.
    result.version = version;
    result.imageCount = (int) images.size();
    return result;
}

Verification verify (const juce::File& file)
{
    if (file.isDirectory())
    {
        Verification folder;
        folder.problem = "a folder, not a package";
        return folder;
    }

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
    {
        Verification unreadable;
        unreadable.problem = "cannot be opened";
        return unreadable;
    }

    return verify (stream);
}
} // namespace FirmwarePackages

//==============================================================================
int FirmwareUpdater::checkFirmwareFile (const juce::File& file)
{
    return FirmwarePackages::verify (file).version;
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream)
{
    return FirmwarePackages::verify (stream).version;
}

void FirmwareUpdater::collectAvailableFirmwares (const juce::StringArray& searchPaths)
{
    // On macOS this is the application bundle, which is a folder, so only the search paths are
    // used there.
    const auto applicationFile = juce::File::getSpecialLocation (juce::File::currentApplicationFile);

    if (! applicationFile.isDirectory())
    {
        juce::FileInputStream probe (applicationFile);

        // Only an application file that is an archive is held, so that an ordinary executable
        // is never read whole.
        if (probe.openedOk() && FirmwarePackages::hasZipDirectory (probe))
        {
            // Kept as a member because the entry streams put into the map go on reading through
            // it.
            _applicationArchive = std::make_unique<juce::ZipFile> (applicationFile);
            findFirmwareStreams (*_applicationArchive, _firmwareStreams);
        }
    }

    // Searched after the archive, so a package in a search path replaces a built-in one of the
    // same version.
    findFirmwareStreams (searchPaths, _firmwareStreams);
}

void FirmwareUpdater::findFirmwareStreams (juce::ZipFile& archive, FirmwareStreams& streams)
{
    for (int i = 0; i < archive.getNumEntries(); ++i)
    {
        if (getFileExtension (archive.getEntry (i)->filename).toLowerCase() != ".tfw")
            continue;

        std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (i));

        if (stream == nullptr)
            continue;

        // The entry is itself a ZIP archive and is verified through the stream that is then kept.
        const auto version = checkFirmwareFile (*stream);

        if (version >= 0)
            enter (streams, version, std::move (stream));
    }
}

void FirmwareUpdater::findFirmwareStreams (const juce::File& file, FirmwareStreams& streams)
{
    // A file named directly needs no ".tfw" extension, since its content decides. The extension is
    // only asked of a folder's children below.
    if (enterPackageFile (file, streams) || ! file.isDirectory())
        return;

    // Hidden files count; subfolders are not searched. Sorting by name makes the later of two
    // packages of one version the same on every system.
    auto children = file.findChildFiles (juce::File::findFiles, false, "*");
    children.sort();

    for (const auto& child : children)
        if (child.getFileName().endsWithIgnoreCase (".tfw"))
            enterPackageFile (child, streams);
}

void FirmwareUpdater::findFirmwareStreams (const juce::Array<juce::File>& files, FirmwareStreams& streams)
{
    for (const auto& file : files)
        findFirmwareStreams (file, streams);
}

void FirmwareUpdater::findFirmwareStreams (const juce::StringArray& paths, FirmwareStreams& streams)
{
    // An empty path would resolve to the working folder itself and have it searched. Later paths
    // replace earlier ones that hold the same version.
    for (const auto& path : paths)
        if (path.isNotEmpty())
            findFirmwareStreams (fileForPath (path), streams);
}

//==============================================================================
juce::StringArray FirmwareUpdater::getAvailableFirmwares() const
{
    juce::StringArray versions;

    // The map is ordered by version number, so the list runs from lowest to highest.
    for (const auto& [version, stream] : _firmwareStreams)
        versions.add (MIDIPortsSelector::intVersionToString (version));

    return versions;
}

juce::String FirmwareUpdater::getLatestAvailableFirmware() const
{
    if (_firmwareStreams.empty())
        return {};

    // The highest number is last in the map. A version without a patch ends in 99 and so ranks
    // above its patched forms: 1.2.0 is 1020099, 1.2.0p3 is 1020003.
    return MIDIPortsSelector::intVersionToString (_firmwareStreams.rbegin()->first);
}

bool FirmwareUpdater::selectFirmware (juce::String version)
{
    const auto found = _firmwareStreams.find (MIDIPortsSelector::stringVersionToInt (version));

    if (found == _firmwareStreams.end())
        return false;

    // The stream and the version text change under one lock, so a reader never sees the stream of
    // one package with the version of another.
    const juce::ScopedLock lock (_lock);
    _selectedFirmwareStream = found->second.get();
    // The caller's spelling is kept, not the number. "1.2" and "1.2.0" find the same package, but
    // this text is what later replaces $(version) in image names.
    _selectedFirmwareVersion = version;
    return true;
}

juce::String FirmwareUpdater::getSelectedFirmwareVersion() const
{
    const juce::ScopedLock lock (_lock);
    return _selectedFirmwareVersion;
}

juce::int64 FirmwareUpdater::getSelectedFirmwareImageSize (const juce::String& messageKind)
{
    juce::InputStream* package = nullptr;
    juce::String version;

    {
        // Only the pair is copied under the lock; the archive is read after it is released, so
        // other users of the lock do not wait for file access.
        const juce::ScopedLock lock (_lock);
        package = _selectedFirmwareStream;
        version = _selectedFirmwareVersion;
    }

    if (package == nullptr || ! FirmwarePackages::hasZipDirectory (*package))
        return -1;

    juce::ZipFile archive (*package);
    // For version "1.2.0" the kind "main-$(version)" looks for "main-1.2.0.syx". The size comes
    // from the archive's directory, so nothing is unpacked.
    const auto* entry = archive.getEntry (messageKind.replace ("$(version)", version) + ".syx");
    return entry != nullptr ? entry->uncompressedSize : -1;
}

bool FirmwareUpdater::readSelectedFirmwareImage (const juce::String& messageKind, juce::String& entryName,
                                                 juce::MemoryBlock& image)
{
    juce::InputStream* package = nullptr;
    juce::String version;

    {
        const juce::ScopedLock lock (_lock);
        package = _selectedFirmwareStream;
        version = _selectedFirmwareVersion;
    }

    // Set before anything can fail, so the caller learns the name that was looked for even when
    // false comes back.
    entryName = messageKind.replace ("$(version)", version) + ".syx";
    image.reset();

    // The file stays open for the engine's life and may have changed since it was verified.
    if (package == nullptr || ! FirmwarePackages::hasZipDirectory (*package))
        return false;

    juce::ZipFile archive (*package);
    const auto index = archive.getIndexOfFileName (entryName);

    if (index < 0)
        return false;

    std::unique_ptr<juce::InputStream> entry (archive.createStreamForEntry (index));
    // The size limit is applied again while unpacking; when it is exceeded, image is left empty.
    return entry != nullptr && FirmwarePackages::readAtMost (*entry, FirmwarePackages::maxImageBytes, image);
}
