/*
 * Checks ZIP archives of firmware images against their digest list and signature, and reads images
 * again later under the same limits. The three verify overloads end in the stream one, which reads
 * the directory, hashes the images, compares them with the list and then checks the signature.
 * Content flows through readEntry and readChunks, so size limits, stop requests and length checks
 * are applied in one place. Package keeps an opener and the verified digests instead of the bytes;
 * each read opens the archive anew and hashes the content before handing it on. The stop flag is
 * process-wide state, polled before each chunk.
 */
#include "packages/FirmwarePackages.h"

#include "packages/PackageArchive.h"
#include "packages/RegularFileStream.h"
#include "packages/Sha256.h"
#include "support/Version.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace
{
constexpr int readChunkBytes = 64 * 1024;

// Shared by every reader in the process. It stays set until setStopRequested (false) clears it, so
// verifications started in the meantime end too.
std::atomic<bool> stopRequested { false };
static_assert (std::atomic<bool>::is_always_lock_free, "a stop is requested from signal handlers");


enum class ReadResult
{
    complete,
    tooLarge,
    stopped
};

/** Reads a stream to its end a chunk at a time, handing each chunk to consume; stops as soon as
    it holds more than maxBytes or discovery is to stop. */
template <typename Consumer>
ReadResult readChunks (juce::InputStream& stream, juce::int64 maxBytes, Consumer&& consume)
{
    // One heap buffer serves all chunks, so memory use here does not grow with the stream; consume
    // must use or copy the bytes before it returns.
    juce::HeapBlock<char> buffer (readChunkBytes);
    juce::int64 total = 0;

    for (;;)
    {
        // Polled before each read, so a stop waits for at most one chunk of 64 KiB to be read and
        // consumed.
        if (FirmwarePackages::shouldStop())
            return ReadResult::stopped;

        const auto numRead = stream.read (buffer.get(), readChunkBytes);

        // A read error ends the loop just as the end of the stream does. readEntry tells them
        // apart by comparing the length with the directory's.
        if (numRead <= 0)
            return ReadResult::complete;

        total += numRead;

        // Checked before consume, so the chunk that crosses the limit is never handed over;
        // earlier chunks already have been.
        if (total > maxBytes)
            return ReadResult::tooLarge;

        consume (buffer.get(), (size_t) numRead);
    }
}

juce::String megabytes (juce::int64 bytes)
{
    // Whole MiB, rounded down: 64 * 1024 * 1024 bytes give "64 MiB".
    return juce::String (bytes / (1024 * 1024)) + " MiB";
}

juce::String methodName (juce::uint16 method)
{
    // Method numbers as the ZIP format assigns them. The names start with a space because they are
    // appended to the number; a method not listed here is reported by its number alone.
    switch (method)
    {
        case 12: return " (bzip2)";
        case 14: return " (LZMA)";
        case 93: return " (Zstandard)";
        case 95: return " (XZ)";
        case 99: return " (AES encryption)";
        default: return {};
    }
}

/** Why an entry the updater reads cannot be read, before any of it is: empty when it can. The
    label names the entry in the reason. */
juce::String checkReadable (const PackageArchive::Entry& entry, const juce::String& label, juce::int64 maxBytes)
{
    if ((entry.flags & PackageArchive::flagEncrypted) != 0)
        return label + " is encrypted";

    if (entry.method != PackageArchive::methodStored && entry.method != PackageArchive::methodDeflated)
        return label + " is compressed with method " + juce::String (entry.method) + methodName (entry.method)
               + "; only stored and deflated entries are read";

    // This tests the size the directory claims, so an oversized entry is refused before anything
    // is inflated. That the claim is true is for readEntry to find out.
    if (entry.size > maxBytes)
        return label + " is larger than " + megabytes (maxBytes);

    return {};
}

/** Reads an entry's whole uncompressed content, which must be as long as the directory says,
    handing it to consume piece by piece; returns why it could not, empty when it could. */
template <typename Consumer>
juce::String readEntry (juce::InputStream& stream, const PackageArchive::Entry& entry, const juce::String& label,
                        juce::int64 maxBytes, Consumer&& consume)
{
    if (auto problem = checkReadable (entry, label, maxBytes); problem.isNotEmpty())
        return problem;

    // Reached only for entries that passed checkReadable, so the method is stored or deflated and
    // entry.size is within maxBytes.
    auto content = PackageArchive::openEntry (stream, entry);
    juce::int64 length = 0;

    // One byte more than the directory says is enough to know that it says wrong.
    const auto result = readChunks (*content, entry.size + 1,
                                    [&] (const char* data, size_t size)
                                    {
                                        // Counts what was really delivered. With a directory size
                                        // of 100, content of 101 bytes passes the limit of 101 but
                                        // fails the length comparison below; content of 150 bytes
                                        // in one chunk is tooLarge and never reaches consume.
                                        length += (juce::int64) size;
                                        consume (data, size);
                                    });

    if (result == ReadResult::stopped)
        return "verification stopped";

    // The length test also catches content that ends early. By then consume may have seen part of
    // the entry, so callers must discard what they gathered when a reason is returned.
    if (result == ReadResult::tooLarge || length != entry.size)
        return label + " is damaged: it does not hold the " + juce::String (entry.size)
               + " bytes the archive's directory says";

    return {};
}

// Hashes while reading, so an image is never held in memory whole. The digest is left untouched on
// failure, since the hash would cover only part of the entry.
juce::String hashEntry (juce::InputStream& stream, const PackageArchive::Entry& entry, juce::String& digest)
{
    Sha256 sha;
    auto problem = readEntry (stream, entry, entry.name, FirmwarePackages::maxImageBytes,
                              [&sha] (const char* data, size_t size) { sha.update (data, size); });

    if (problem.isEmpty())
        digest = sha.finishAsHex();

    return problem;
}

juce::String readEntryInto (juce::InputStream& stream, const PackageArchive::Entry& entry, const juce::String& label,
                            juce::int64 maxBytes, juce::MemoryBlock& block)
{
    // Writes straight into the caller's block, replacing its content (false means do not append).
    // The stream's destructor trims the block to the bytes written, so its size is right only once
    // this function has returned.
    juce::MemoryOutputStream output (block, false);
    return readEntry (stream, entry, label, maxBytes, [&output] (const char* data, size_t size) { output.write (data, size); });
}

/** The package's signature: none, or exactly one entry, named after the digest list. */
PackageSignature::Result checkSignature (juce::InputStream& stream,
                                         const std::vector<const PackageArchive::Entry*>& entries,
                                         const juce::MemoryBlock& digestList, const juce::String& digestListName,
                                         const PackageSignature::Rules& rules)
{
    // A package without a signature is not refused here; the rules decide what that means.
    if (entries.empty())
        return PackageSignature::unsignedResult (rules);

    if (entries.size() > 1)
        return PackageSignature::refused (juce::String ((int)entries.size()) + " signature entries; a package has one");

    const auto& entry = *entries.front();

    // The signature entry must carry the name derived from this digest list, so one that was made
    // for a differently named list is refused before its bytes are read.
    if (entry.name != PackageSignature::entryName (digestListName))
        return PackageSignature::refused ("the signature entry is not named after the digest list");

    if (entry.size > PackageSignature::maxEntryBytes)
        return PackageSignature::refused ("the entry is larger than " + juce::String (PackageSignature::maxEntryBytes) +
                                          " bytes");

    juce::MemoryBlock bytes;

    if (auto problem = readEntryInto (stream, entry, "the entry", PackageSignature::maxEntryBytes, bytes);
        problem.isNotEmpty())
        return PackageSignature::refused (problem);

    return PackageSignature::check (digestList, digestListName, bytes, rules);
}

/** The text after the last "-" of a digest list's base name, "fw." removed; false when the name
    has neither a "-" nor "fw.". */
bool findVersionText (const juce::String& name, juce::String& text)
{
    // Traced for quarn7-fw-1.2.0.sha: the base name is "quarn7-fw-1.2.0", and the text after its
    // last dash is "1.2.0". For fw.1.2.0.sha there is no dash, and removing "fw." leaves "1.2.0".
    const auto baseName = getFileNameWithoutExtension (name);
    const auto dash = baseName.lastIndexOfChar ('-');
    text = (dash >= 0 ? baseName.substring (dash + 1) : baseName).replace ("fw.", "");
    // Cutting at a dash or removing "fw." shortens the text, so equal lengths mean that neither
    // was found: "notes" stays "notes" and gives false.
    return text.length() != baseName.length();
}

} // namespace

//==============================================================================
juce::String getFileNameWithoutExtension (const juce::String& path)
{
    // Without a separator lastIndexOfChar gives -1, and adding 1 makes the substring start at 0,
    // the whole path.
    const auto baseName = path.substring (path.lastIndexOfChar (juce::File::getSeparatorChar()) + 1);
    const auto dot = baseName.lastIndexOfChar ('.');
    // Only the last dot counts, so "a.tar.gz" becomes "a.tar". A dot at index 0 is kept as part of
    // the name.
    return dot > 0 ? baseName.substring (0, dot) : baseName;
}

juce::String getFileExtension (const juce::String& path)
{
    const auto dot = path.lastIndexOfChar ('.');

    // The dot must come after the last separator; otherwise a dot in a folder's name, as in
    // "dir.d/file", would be taken for the start of an extension.
    if (dot >= 0 && dot > path.lastIndexOfChar (juce::File::getSeparatorChar()))
        return path.substring (dot);

    return {};
}

juce::String versionTextFromFileName (const juce::String& name)
{
    juce::String text;
    return findVersionText (name, text) ? text : juce::String();
}

int versionFromFileName (const juce::String& name)
{
    juce::String text;
    return findVersionText (name, text) ? Version::toNumber (text) : -1;
}

//==============================================================================
namespace FirmwarePackages
{
void setStopRequested (bool stop) noexcept
{
    // Nothing but a lock-free atomic store, which is what allows the call from a signal handler.
    // Readers notice it at their next shouldStop.
    stopRequested.store (stop);
}

bool shouldStop()
{
    // The flag reaches code on any thread; the second test reaches only a juce::Thread that was
    // told to exit, which the message thread is not.
    return stopRequested.load() || juce::Thread::currentThreadShouldExit();
}

bool hasZipDirectory (juce::InputStream& stream)
{
    const auto record = PackageArchive::findEndRecord (stream);
    juce::uint8 field[4];

    // In the ZIP end record the directory's start offset is the 4-byte little-endian field at
    // offset 16. A missing record or a short read means there is no usable directory.
    if (record < 0 || ! stream.setPosition (record + 16) || stream.read (field, 4) != 4)
        return false;

    // juce::ZipFile reads from the directory's start (or 4 bytes before it) to the end.
    const auto total = stream.getTotalLength();
    const auto directoryStart = (juce::int64) juce::ByteOrder::littleEndianInt (field);
    // The first test keeps the subtraction positive. The span counted runs from the directory to
    // the end of the stream, plus the 4 bytes before it: a 1,000,000-byte file with its directory
    // at 990,000 counts as 10,004.
    return directoryStart < total && total - directoryStart + 4 <= maxDirectoryBytes;
}

bool readAtMost (juce::InputStream& stream, juce::int64 maxBytes, juce::MemoryBlock& block)
{
    block.reset();
    auto result = ReadResult::complete;

    {
        juce::MemoryOutputStream output (block, false);
        const auto expected = stream.getTotalLength();

        // Preallocates only for a length that is known and within the limit, so a stream that
        // claims a huge length cannot cause a huge allocation.
        if (expected > 0 && expected <= maxBytes)
            output.preallocate ((size_t) expected);

        result = readChunks (stream, maxBytes, [&output] (const char* data, size_t size) { output.write (data, size); });
    }

    if (result != ReadResult::complete)
        block.reset();

    return result == ReadResult::complete;
}

Verification verify (juce::InputStream& stream, const PackageSignature::Rules& rules)
{
    Verification result;

    // Each rejection goes through here, so that a rejected result carries no version and no
    // images, even when some were hashed before the problem showed.
    const auto reject = [&result] (const juce::String& problem)
    {
        result.problem = problem;
        result.version = -1;
        result.images.clear();
        return result;
    };

    PackageArchive archive;

    if (auto problem = archive.read (stream); problem.isNotEmpty())
        return reject (problem);

    // The directory says how much every entry inflates to, and the reading holds it to that.
    juce::int64 inflated = 0, imageNameBytes = 0;

    // Sums the claimed sizes before any content is read: five images of 64 MiB each pass their own
    // limit, but their 320 MiB together are refused without inflating one. Signature entries are
    // not counted; checkSignature limits them itself.
    for (const auto& entry : archive.getEntries())
    {
        if (entry.name.endsWith (".syx") || entry.name.endsWith (".sha"))
            inflated += entry.size;

        if (entry.name.endsWith (".syx"))
            imageNameBytes += (juce::int64) entry.name.getNumBytesAsUTF8();
    }

    if (inflated > maxInflatedBytes)
        return reject ("the entries inflate to more than " + megabytes (maxInflatedBytes));

    if (imageNameBytes > maxImageNameBytes)
        return reject ("the images' names are longer together than " + juce::String (maxImageNameBytes / 1024) + " KiB");

    juce::MemoryBlock listBytes;
    bool hasDigestList = false;
    int version = -1;
    // Points into archive's entries, so archive must outlive the vector and stay unchanged.
    std::vector<const PackageArchive::Entry*> signatureEntries;

    for (const auto& entry : archive.getEntries())
    {
        if (entry.name.endsWith (".syx"))
        {
            juce::String digest;

            if (auto problem = hashEntry (stream, entry, digest); problem.isNotEmpty())
                return reject (problem);

            result.images.push_back ({ entry.name, digest, entry.size });
        }
        else if (entry.name.endsWith (".sha"))
        {
            juce::MemoryBlock bytes;

            if (auto problem = readEntryInto (stream, entry, "the digest list " + entry.name, maxDigestListBytes, bytes);
                problem.isNotEmpty())
                return reject (problem);

            listBytes = std::move (bytes);
            result.digestListName = entry.name;
            version = versionFromFileName (entry.name);
            hasDigestList = true;
        }
        else if (PackageSignature::isSignatureEntry (entry.name))
        {
            // Only collected here, because a signature may come before the digest list in the
            // archive, and checking it needs the list's bytes and name.
            signatureEntries.push_back (&entry);
        }
    }

    if (! hasDigestList)
        return reject ("no digest list");

    // The digests are compared before the signature is looked at: the signature covers the list,
    // and it is this comparison that ties the images to the list.
    if (auto problem = DigestList::fromBytes (listBytes.getData(), listBytes.getSize()).findProblem (result.images);
        problem.isNotEmpty())
        return reject (problem);

    if (version < 0)
        return reject ("no version in the digest list's name");

    result.signature = checkSignature (stream, signatureEntries, listBytes, result.digestListName, rules);
    result.digestList = std::move (listBytes); // no copy: an empty block has no data to copy from

    // Only the status bad rejects. Other outcomes are passed on in result.signature, so a caller
    // that needs a signature must look there as well as at isAccepted.
    if (result.signature.status == PackageSignature::Status::bad)
        return reject (result.signature.problem);

    // Set last, after every check has passed, so a version other than -1 marks an accepted
    // package.
    result.version = version;
    result.imageCount = (int) result.images.size();
    return result;
}

juce::String readEntries (juce::InputStream& stream,
                          const std::function<void (const juce::String&, bool, juce::MemoryBlock&)>& consume)
{
    PackageArchive archive;

    if (auto problem = archive.read (stream); problem.isNotEmpty())
        return problem;

    juce::int64 inflated = 0;

    for (const auto& entry : archive.getEntries())
    {
        // Unlike verify, this counts every entry, whatever its name, and checks the running sum as
        // it goes. Entries before the one that crosses the limit have already been consumed by
        // then, so a caller must drop them when a reason is returned.
        inflated += entry.size;

        if (inflated > maxInflatedBytes)
            return "the entries inflate to more than " + megabytes (maxInflatedBytes);

        juce::MemoryBlock content;

        if (auto problem = readEntryInto (stream, entry, entry.name, maxImageBytes, content); problem.isNotEmpty())
            return problem;

        consume (entry.name, entry.method == PackageArchive::methodDeflated, content);
    }

    return {};
}

Verification verify (const void* data, size_t size, const PackageSignature::Rules& rules)
{
    // Reads the caller's memory in place (false means no copy), so data must stay valid for the
    // whole call.
    juce::MemoryInputStream stream (data, size, false);
    return verify (stream, rules);
}

Verification verify (const juce::File& file, const PackageSignature::Rules& rules)
{
    Verification result;
    // When the file cannot be opened, the reason is written into result.problem and that result is
    // returned, with its version still -1.
    auto stream = RegularFileStream::open (file, result.problem);
    return stream != nullptr ? verify (*stream, rules) : result;
}

//==============================================================================
Package::Package (juce::String where, Opener howToOpen, std::vector<Image> verifiedImages,
                  PackageSignature::Result checkedSignature)
    : origin (std::move (where)), opener (std::move (howToOpen)), images (std::move (verifiedImages)),
      signature (std::move (checkedSignature))
{
}

juce::String Package::readImage (const juce::String& name, juce::MemoryBlock& image) const
{
    // Emptied first, so on any failure the caller holds no bytes of an earlier image.
    image.reset();
    const auto verified = std::find_if (images.begin(), images.end(), [&name] (const Image& i) { return i.name == name; });

    if (verified == images.end())
        return "the package has no image " + name;

    // Runs the shared path with a list of one image. Swapping the blocks hands the checked content
    // over without copying it.
    return readVerified ({ *verified }, [&image] (const juce::String&, juce::MemoryBlock& read) { image.swapWith (read); });
}

juce::int64 Package::getImageSize (const juce::String& name) const
{
    const auto image = std::find_if (images.begin(), images.end(), [&name] (const Image& i) { return i.name == name; });
    return image != images.end() ? image->size : -1;
}

juce::String Package::readImages (const std::function<void (const juce::String&, const juce::MemoryBlock&)>& consume) const
{
    // Images are handed over one by one as they pass, so consume may have received several before
    // a later one fails. Each block lives only for the call.
    return readVerified (images, [&consume] (const juce::String& name, juce::MemoryBlock& image) { consume (name, image); });
}

// Reopens the package and holds it to the digests taken at verification, because the bytes behind
// the opener may have been replaced since. Both public read methods depend on this check.
juce::String Package::readVerified (const std::vector<Image>& wanted,
                                    const std::function<void (const juce::String&, juce::MemoryBlock&)>& consume) const
{
    auto stream = opener();
    PackageArchive archive;
    // A null stream becomes a problem text, so the loop below can treat a package that is gone
    // like one whose archive no longer reads.
    const auto archiveProblem = stream != nullptr ? archive.read (*stream) : juce::String ("cannot be opened");
    std::map<juce::String, const PackageArchive::Entry*> entries;

    // The first entry of a name is the one a transfer sends.
    for (const auto& entry : archive.getEntries())
        entries.emplace (entry.name, &entry);

    for (const auto& image : wanted)
    {
        const auto changed = image.name + " has changed since the package was verified";
        const auto entry = entries.find (image.name);

        // Returning here also guards the dereference of stream below, which is null only when
        // archiveProblem is set.
        if (archiveProblem.isNotEmpty() || entry == entries.end())
            return changed;

        juce::MemoryBlock content;

        if (auto problem = readEntryInto (*stream, *entry->second, image.name, maxImageBytes, content);
            problem.isNotEmpty())
            return problem;

        // Must stay before consume: a matching length alone does not show that the content is the
        // one verified.
        if (Sha256::ofData (content.getData(), content.getSize()) != image.digest)
            return changed;

        consume (image.name, content);
    }

    return {};
}
} // namespace FirmwarePackages
