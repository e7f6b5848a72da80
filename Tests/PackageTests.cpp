/*
 * Builds firmware packages, which are ZIP archives of .syx images with a .sha digest list, and
 * checks how they are written, verified, discovered and read for a transfer. Small helpers make
 * images from a seed and put them into archives, in memory or on disk; these go to
 * FirmwarePackages::verify and to engines whose threads mostly never start. Because the seed
 * shapes the content, a test can tell which of several packages an engine chose. Problem texts are
 * compared in full, so rewording a message in the library means changing it here too. Two tests
 * alter process-wide state, the open-file limit and the stop request, and put it back before they
 * check results.
 */
#include "DemoPackages.h"
#include "DefinitionReport.h"
#include "EngineHarness.h"
#include "HostilePackages.h"
#include "PackageAudit.h"
#include "SimulatedFirmwareImage.h"
#include "TestSupport.h"
#include "engine/FirmwareUpdater.h"
#include "packages/FirmwarePackages.h"
#include "packages/PackageWriter.h"
#include "packages/Sha256.h"

#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <sys/resource.h>
#include <vector>

namespace
{
using Entry = PackageWriter::Entry;
using Compression = PackageWriter::Compression;

/** Bytes that differ with the seed, framed like System Exclusive data. */
juce::MemoryBlock imageBytes (int seed, int size = 600)
{
    // The content is left uninitialised here because the loop below writes each byte. The size
    // must be at least 2, so that the start and end bytes have places of their own.
    juce::MemoryBlock block ((size_t) size);
    auto* bytes = static_cast<juce::uint8*> (block.getData());

    // The mask keeps the body below 0x80, so no data byte looks like a status byte. As 31 is odd,
    // two seeds give the same bytes only when they differ by a multiple of 128: seed 2 starts its
    // pattern at 62 and seed 3 at 93.
    for (int i = 0; i < size; ++i)
        bytes[i] = (juce::uint8) ((i * 7 + seed * 31) & 0x7f);

    // The frame overwrites the first and last pattern bytes, so it has to come after the loop.
    bytes[0] = 0xf0;
    bytes[size - 1] = 0xf7;
    return block;
}

Entry textEntry (const juce::String& name, const juce::String& text)
{
    // The size is that of the UTF-8 bytes without a terminating NUL, so the entry holds exactly
    // the text.
    return { name, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()) };
}

juce::String digestOf (const Entry& image) { return Sha256::ofData (image.content.getData(), image.content.getSize()); }

// Builds one line of a digest list: the digest, the separator, the name and the line end. The
// defaults give the form that PackageWriter::makeDigestList writes; the cases below vary the
// separator and the end to find out what the verifier tolerates. To get a well-formed line with a
// wrong digest, pass an entry with the right name and other content.
juce::String line (const Entry& image, const juce::String& separator = "  ", const juce::String& end = "\n")
{
    return digestOf (image) + separator + image.name + end;
}

/** The image's digest line with the digest's character at that position changed to another
    hexadecimal digit. */
juce::String lineWithDigestChangedAt (const Entry& image, int position)
{
    auto digest = digestOf (image);
    // Choosing "1" for a '0' and "0" for anything else guarantees a different digit that is still
    // hexadecimal, so the line stays well formed and just the comparison of digests can fail. A
    // digest has 64 characters, so positions run from 0 to 63.
    const auto changed = digest[position] == '0' ? "1" : "0";
    return digest.substring (0, position) + changed + digest.substring (position + 1) + "  " + image.name + "\n";
}

juce::MemoryBlock archive (const std::vector<Entry>& entries, Compression compression = Compression::stored)
{
    juce::MemoryOutputStream output;
    // This has to be an EXPECT, since the ASSERT macros return without a value and do not compile
    // in a function that returns one. After a failure the block may therefore be no usable
    // archive.
    EXPECT_EQ (PackageWriter::writeArchive (output, entries, compression), "");
    return output.getMemoryBlock();
}

FirmwarePackages::Verification verifyBytes (const juce::MemoryBlock& bytes)
{
    // The stream refers to the caller's bytes without copying them, which is enough because
    // verification ends before this function returns.
    juce::MemoryInputStream stream (bytes, false);
    return FirmwarePackages::verify (stream);
}

/** A UTF-16 text with its byte-order mark. */
juce::MemoryBlock utf16 (const juce::String& text, bool bigEndian)
{
    juce::MemoryOutputStream output;
    // The mark is U+FEFF in the byte order of the text: FE FF for big-endian and FF FE for
    // little-endian.
    output.writeByte ((char) (bigEndian ? 0xfe : 0xff));
    output.writeByte ((char) (bigEndian ? 0xff : 0xfe));

    for (auto c : text)
    {
        // writeShort writes the low byte first, so it serves the little-endian form. Each
        // character becomes a single 16-bit unit, which holds for the plain text of digest lists
        // but not for characters beyond U+FFFF, as those would need surrogate pairs.
        if (bigEndian)
            output.writeShortBigEndian ((short) c);
        else
            output.writeShort ((short) c);
    }

    return output.getMemoryBlock();
}

// These entries have static storage, so the case lambdas use them without capturing them. Each has
// a seed of its own, so no two digests are alike and a digest matched to the wrong image shows up
// as an error.
const Entry dsp { "quarn7-fw2-1.2.0.syx", imageBytes (2) };
const Entry erase { "quarn7-fw3-1.2.0.syx", imageBytes (3) };
const Entry panel { "quarn7-fw4-1.2.0.syx", imageBytes (4) };
const Entry a { "a.syx", imageBytes (10) };
const Entry ba { "ba.syx", imageBytes (11) };

// One package and the verdict expected for it. Exactly one of version and problem is filled in,
// and the test takes an empty version as the sign of a rejection.
struct VerificationCase
{
    const char* what;
    // A function rather than the bytes, so that each archive is built when its turn comes and
    // released afterwards. Some cases build from blocks of tens of megabytes, which would
    // otherwise all be held at once.
    std::function<juce::MemoryBlock()> package;
    juce::String version; ///< the accepted version, empty for a rejection
    juce::String problem; ///< the reason of a rejection
    // Compared for accepted packages alone, so the rejected cases leave it out.
    int imageCount = 0;
};

// Lists the packages and verdicts for the test below. The lambdas that need goodList or the helper
// lambdas capture them by value, because they run after this function has returned; capturing by
// reference would leave them with dangling references.
std::vector<VerificationCase> verificationCases()
{
    const auto goodList = line (dsp) + line (erase) + line (panel);
    // Packs the three images in a set order with the given list last. A rejection names the first
    // image that fails in that order, so when several lines are bad the expected text speaks of
    // quarn7-fw2.
    const auto quarn7 = [] (const juce::String& list, Compression compression = Compression::stored)
    { return archive ({ dsp, erase, panel, textEntry ("quarn7-fw-1.2.0.sha", list) }, compression); };
    const auto withList = [] (const Entry& image, const juce::String& listName, const juce::String& list)
    { return archive ({ image, textEntry (listName, list) }); };
    const auto linesEndingIn = [] (const juce::String& separator, const juce::String& end)
    { return line (dsp, separator, end) + line (erase, separator, end) + line (panel, separator, end); };

    return {
        { "stored package", [=] { return quarn7 (goodList); }, "1.2.0", "", 3 },
        { "deflated package", [=] { return quarn7 (goodList, Compression::deflated); }, "1.2.0", "", 3 },
        { "upper-case digests",
          [=]
          {
              // Accepting this list shows that digests are compared without regard to case. The
              // names stay as they are, since they must match the entries.
              juce::String list;

              for (const auto* image : { &dsp, &erase, &panel })
                  list << digestOf (*image).toUpperCase() << "  " << image->name << "\n";

              return quarn7 (list);
          },
          "1.2.0", "", 3 },
        { "one wrong digest among good ones",
          [=] { return quarn7 (line (dsp) + line ({ erase.name, imageBytes (99) }) + line (panel)); },
          "", "wrong digest for quarn7-fw3-1.2.0.syx" },
        { "a digest wrong in its first character",
          [=] { return quarn7 (line (dsp) + lineWithDigestChangedAt (erase, 0) + line (panel)); },
          "", "wrong digest for quarn7-fw3-1.2.0.syx" },
        { "a digest wrong in a middle character",
          [=] { return quarn7 (line (dsp) + lineWithDigestChangedAt (erase, 31) + line (panel)); },
          "", "wrong digest for quarn7-fw3-1.2.0.syx" },
        { "a digest wrong in its last character",
          [=] { return quarn7 (line (dsp) + lineWithDigestChangedAt (erase, 63) + line (panel)); },
          "", "wrong digest for quarn7-fw3-1.2.0.syx" },
        { "a line without its separators at the start",
          [=] { return quarn7 (digestOf (dsp) + dsp.name + "\n" + line (erase) + line (panel)); },
          "", "the digest line for quarn7-fw2-1.2.0.syx has 0 characters between digest and name, not 2" },
        { "an image without a line", [=] { return quarn7 (line (dsp) + line (panel)); },
          "", "no digest line for quarn7-fw3-1.2.0.syx" },
        // A name found inside another's line first no longer hides its own line.
        { "a.syx found inside the line of ba.syx, with a line of its own",
          [] { return archive ({ a, ba, textEntry ("x-1.0.0.sha", line (ba) + line (a)) }); },
          "1.0.0", "", 2 },
        { "fw.syx found inside the line of \" fw.syx\"",
          [] {
              // With " fw.syx" the name itself begins with a space, so its line has three spaces
              // before "fw.syx". A plain search for "fw.syx" meets that line first and sees three
              // characters after the digest instead of two; the verifier has to go on to the line
              // that really belongs to the name.
              const Entry spaced { " fw.syx", imageBytes (12) }, plain { "fw.syx", imageBytes (13) };
              return archive ({ spaced, plain, textEntry ("x-1.0.0.sha", line (spaced) + line (plain)) });
          },
          "1.0.0", "", 2 },
        { "\" fw.syx\" found inside the line of fw.syx",
          [] {
              // The mirror image: the line of "fw.syx" contains " fw.syx" with a single space left
              // before it. Taken as the line for " fw.syx" it would seem to have one separator
              // character instead of two, although the right line follows.
              const Entry spaced { " fw.syx", imageBytes (12) }, plain { "fw.syx", imageBytes (13) };
              return archive ({ spaced, plain, textEntry ("x-1.0.0.sha", line (plain) + line (spaced)) });
          },
          "1.0.0", "", 2 },
        { "a.syx with a line of its own that has a wrong digest",
          [] { return archive ({ a, ba, textEntry ("x-1.0.0.sha", line (ba) + line ({ a.name, imageBytes (98) })) }); },
          "", "wrong digest for a.syx" },
        { "a.syx listed before ba.syx",
          [] { return archive ({ a, ba, textEntry ("x-1.0.0.sha", line (a) + line (ba)) }); },
          "1.0.0", "", 2 },
        { "the writer's list for a.syx beside ba.syx",
          [] { return archive ({ ba, a, textEntry ("x-1.0.0.sha", PackageWriter::makeDigestList ({ ba, a })) }); },
          "1.0.0", "", 2 },
        { "upper-case .SYX entries are not images",
          [=]
          {
              // The list has no line for this entry, yet the package is accepted with an image
              // count of 1. The extension is matched by case, so the entry is neither verified nor
              // counted.
              const Entry upper { "quarn7-fw3-1.2.0.SYX", imageBytes (5) };
              return archive ({ dsp, upper, textEntry ("quarn7-fw-1.2.0.sha", line (dsp)) });
          },
          "1.2.0", "", 1 },
        { "no digest list", [] { return archive ({ dsp, erase }); }, "", "no digest list" },
        { "upper-case .SHA is no digest list", [=] { return withList (dsp, "quarn7-fw-1.2.0.SHA", line (dsp)); },
          "", "no digest list" },
        { "two digest lists, the last good",
          [=]
          {
              // The first list has no usable line, so acceptance proves that the last list in the
              // archive supplies both the digests and the version: 1.3.0, not 1.0.0.
              const auto first = textEntry ("q-fw-1.0.0.sha", "-");
              return archive ({ dsp, first, textEntry ("q-fw-1.3.0.sha", line (dsp)) });
          },
          "1.3.0", "", 1 },
        { "two digest lists, the last bad",
          [=]
          {
              // The same two kinds of list in the opposite order. The good one now comes first and
              // does not rescue the package.
              const auto first = textEntry ("q-fw-1.3.0.sha", line (dsp));
              return archive ({ dsp, first, textEntry ("q-fw-1.0.0.sha", "-") });
          },
          "", "no digest line for quarn7-fw2-1.2.0.syx" },
        { "UTF-16 little-endian list",
          [=] { return archive ({ dsp, erase, panel, { "quarn7-fw-1.2.0.sha", utf16 (goodList, false) } }); },
          "1.2.0", "", 3 },
        { "UTF-16 big-endian list",
          [=] { return archive ({ dsp, erase, panel, { "quarn7-fw-1.2.0.sha", utf16 (goodList, true) } }); },
          "1.2.0", "", 3 },
        { "CR LF lines", [=] { return quarn7 (linesEndingIn ("  ", "\r\n")); }, "1.2.0", "", 3 },
        { "binary-mode separator", [=] { return quarn7 (linesEndingIn (" *", "\n")); }, "1.2.0", "", 3 },
        { "other text between the lines",
          [=] { return quarn7 ("# SHA-256\n" + line (dsp) + "\nsigned off\n" + line (erase) + line (panel)); },
          "1.2.0", "", 3 },
        { "an image in a folder of the archive",
          [=]
          {
              // The folder is part of the entry's name, so the digest line must carry "fw/p.syx"
              // and not just "p.syx".
              const Entry inFolder { "fw/p.syx", imageBytes (6) };
              return withList (inFolder, "p-2.0.0.sha", line (inFolder));
          },
          "2.0.0", "", 1 },
        { "a digest list and no images", [] { return archive ({ textEntry ("q-fw-1.0.0.sha", "") }); },
          "1.0.0", "", 0 },
        { "no version in the digest list's name", [=] { return withList (dsp, "digests.sha", line (dsp)); },
          "", "no version in the digest list's name" },
        { "\"fw.\" before the version", [=] { return withList (dsp, "quarn7-fw.1.2.0p3.sha", line (dsp)); },
          "1.2.0p3", "", 1 },
        { "not a ZIP archive", [] { return imageBytes (7, 5000); }, "", "not a ZIP archive" },
        { "empty", [] { return juce::MemoryBlock(); }, "", "not a ZIP archive" },
        { "truncated archive",
          [=]
          {
              // A ZIP directory and its end record stand at the end of the file. Cutting the
              // archive in half removes both, so no entry can be found although the first local
              // data is intact.
              auto bytes = quarn7 (goodList);
              bytes.setSize (bytes.getSize() / 2);
              return bytes;
          },
          "", "not a ZIP archive" },
        { "an image beyond the limit",
          [=]
          {
              // One byte above the limit is the smallest size that must be refused. The digest
              // line is correct, so size alone can be the reason, and deflating the zeros keeps
              // the archive small.
              const auto tooLarge = (size_t) FirmwarePackages::maxImageBytes + 1;
              const Entry huge { "quarn7-fw2-1.2.0.syx", juce::MemoryBlock (tooLarge, true) };
              return archive ({ huge, textEntry ("quarn7-fw-1.2.0.sha", line (huge)) }, Compression::deflated);
          },
          "", "quarn7-fw2-1.2.0.syx is larger than 64 MiB" },
        { "an entry name that is not UTF-8", [] { return HostilePackages::invalidName(); }, "",
          "the name of entry 1 is not valid UTF-8 (\"\\xc3.sha\")" },
        { "a digest list that is only a byte-order mark", [] { return HostilePackages::byteOrderMarkList(); }, "",
          "no digest line for a.syx" },
        { "65,535 entries over one deflate stream of 63 MiB", [] { return HostilePackages::overlappingBomb(); }, "",
          "65535 entries, more than a package may hold (16384)" },
        { "entries over one deflate stream", [] { return HostilePackages::overlappingBomb (3, 1 << 20); }, "",
          "the entries b00000.syx and b00001.syx overlap" },
        { "entries that inflate to more than a package may hold",
          []
          {
              // Five entries that each inflate to 60 MiB stay below the 64 MiB limit for one
              // image, but together they make 300 MiB and pass the 256 MiB limit for the package.
              // This exercises the total without setting off the limit per image.
              HostilePackages::RawZip zip;
              const auto stream = HostilePackages::deflatedZeros (60u << 20);

              for (int i = 0; i < 5; ++i)
                  zip.add ("z" + std::to_string (i) + ".syx", stream, HostilePackages::RawZip::deflated, 0, 60u << 20);

              return zip.finish();
          },
          "", "the entries inflate to more than 256 MiB" },
        { "2,000 digest lists of 1 MiB each", [] { return HostilePackages::manyDigestLists (2000); }, "",
          "the entries inflate to more than 256 MiB" },
        { "a directory in the reverse order of the data",
          [=]
          {
              // The directory lists the entries in another order than their data has in the file.
              // A check for overlapping entries that relied on directory order would wrongly
              // refuse this sound package.
              std::vector<std::pair<std::string, juce::MemoryBlock>> entries;

              for (const auto& entry : { dsp, erase, panel, textEntry ("quarn7-fw-1.2.0.sha", goodList) })
                  entries.emplace_back (entry.name.toStdString(), entry.content);

              return HostilePackages::directoryInReverse (entries);
          },
          "1.2.0", "", 3 },
        { "13,000 images with a digest list of about 1 MiB", [] { return HostilePackages::manyImages (13000); },
          "1.0.0", "", 13000 },
        { "one space between digest and name", [=] { return quarn7 (linesEndingIn (" ", "\n")); }, "",
          "the digest line for quarn7-fw2-1.2.0.syx has 1 character between digest and name, not 2" },
        { "three spaces between digest and name", [=] { return quarn7 (linesEndingIn ("   ", "\n")); }, "",
          "the digest line for quarn7-fw2-1.2.0.syx has 3 characters between digest and name, not 2" },
        { "a bzip2 image",
          [=]
          {
              // PackageWriter's two compressions are stored and deflated, so the raw builder is
              // needed to label an entry with another method.
              HostilePackages::RawZip zip;
              zip.add (dsp.name.toStdString(), dsp.content, HostilePackages::RawZip::bzip2);
              // textEntry serves here just to turn the text into bytes; the name it is given is
              // dropped.
              zip.add ("quarn7-fw-1.2.0.sha", textEntry ("", line (dsp)).content);
              return zip.finish();
          },
          "", "quarn7-fw2-1.2.0.syx is compressed with method 12 (bzip2); only stored and deflated entries are read" },
        { "an encrypted image",
          [=]
          {
              HostilePackages::RawZip zip;
              // The last argument, 1, marks the entry as encrypted. In ZIP, bit 0 of an entry's
              // general flags has this meaning.
              zip.add (dsp.name.toStdString(), dsp.content, HostilePackages::RawZip::stored, 1);
              zip.add ("quarn7-fw-1.2.0.sha", textEntry ("", line (dsp)).content);
              return zip.finish();
          },
          "", "quarn7-fw2-1.2.0.syx is encrypted" },
        { "a NUL byte in the digest list",
          [=]
          {
              // Built through a stream because a juce::String ends at a NUL and could not hold one
              // in the middle. The text read back stops after the line for quarn7-fw2, so
              // quarn7-fw3 is the first image left without a line, although its line is present in
              // the bytes.
              juce::MemoryOutputStream list;
              list << line (dsp);
              list.writeByte (0);
              list << line (erase) << line (panel);
              return archive ({ dsp, erase, panel, { "quarn7-fw-1.2.0.sha", list.getMemoryBlock() } });
          },
          "", "no digest line for quarn7-fw3-1.2.0.syx (the digest list stops at a NUL byte)" },
        { "a digest list beyond the limit",
          [=]
          {
              // The padding alone is exactly 1 MiB, and the good lines in front push the list over
              // the limit. The lines themselves are right, so nothing but the size can cause the
              // rejection.
              const auto padded = goodList + juce::String::repeatedString (" ", 1024 * 1024);
              return archive ({ dsp, textEntry ("quarn7-fw-1.2.0.sha", padded) }, Compression::deflated);
          },
          "", "the digest list quarn7-fw-1.2.0.sha is larger than 1 MiB" },
    };
}

// Runs each case through both entry points and requires the same answer. For a rejection the
// version must be -1; for an accepted package the version and the image count must match.
// SCOPED_TRACE adds the name of the case to a failure, which is the way to find it in the table.
TEST (PackageVerification, AcceptsAndRejectsAsTheUpdaterMust)
{
    for (const auto& c : verificationCases())
    {
        SCOPED_TRACE (c.what);
        const auto bytes = c.package();
        const auto result = verifyBytes (bytes);

        EXPECT_EQ (result.problem, c.problem);

        if (c.version.isEmpty())
        {
            EXPECT_EQ (result.version, -1);
        }
        else
        {
            EXPECT_EQ (result.version, MIDIPortsSelector::stringVersionToInt (c.version));
            EXPECT_EQ (result.imageCount, c.imageCount);
        }

        // A new stream over the same bytes, because verification has already moved the first one.
        // The updater's number is compared with the verifier's result, so the two cannot drift
        // apart unnoticed.
        juce::MemoryInputStream stream (bytes, false);
        EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (stream), result.version);
    }
}

/** A stream of many gigabytes of zeros, ending in the given bytes, that holds no memory. */
class HugeStream : public juce::InputStream
{
public:
    explicit HugeStream (juce::MemoryBlock endBytes, juce::int64 totalLength = (juce::int64) 8 * 1024 * 1024 * 1024)
        : length (totalLength), end (std::move (endBytes))
    {
    }

    juce::int64 bytesRead = 0; ///< everything read so far

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length; }
    juce::int64 getPosition() override { return position; }

    // Positions outside the stream are clamped to its ends and still reported as reached. Seeking
    // to -5 goes to 0, and seeking past the end makes the stream exhausted.
    bool setPosition (juce::int64 newPosition) override
    {
        position = juce::jlimit ((juce::int64) 0, length, newPosition);
        return true;
    }

    // Makes the bytes up as they are asked for: zeros before endStart, then the stored end bytes.
    // With a length of 100 and 22 end bytes, position 77 yields 0 and position 78 the first stored
    // byte. Near the end fewer bytes are returned than requested, and at the end none.
    int read (void* buffer, int bytes) override
    {
        const auto count = (int) juce::jmin ((juce::int64) bytes, length - position);
        // Counts what readers ask for over the whole life of the stream and is not reset by
        // setPosition, so bytes read twice count twice.
        bytesRead += count;
        const auto endStart = length - (juce::int64) end.getSize();

        for (int i = 0; i < count; ++i, ++position)
            static_cast<char*> (buffer)[i] = position < endStart ? 0 : end[(size_t) (position - endStart)];

        return count;
    }

private:
    const juce::int64 length;
    juce::int64 position = 0;
    juce::MemoryBlock end;
};

TEST (PackageVerification, HugeFilesAreNotReadWhole)
{
    // juce::ZipFile reads everything from the directory's start to the end of the stream: from
    // the very start when it finds no directory at all.
    juce::MemoryOutputStream endRecord;
    // Writes a ZIP end record of 22 bytes by hand: the signature, two disk numbers, two entry
    // counts of 1, the directory's size, its offset and the comment length. The stream writes low
    // bytes first, as ZIP requires.
    endRecord.writeInt (0x06054b50);
    endRecord.writeShort (0);
    endRecord.writeShort (0);
    endRecord.writeShort (1);
    endRecord.writeShort (1);
    // 46 bytes is the length of a directory entry without its name, so the claimed size agrees
    // with the count of one entry. The record is believable by itself; what fails is that no
    // directory stands where it points.
    endRecord.writeInt (46);
    endRecord.writeInt (0); // the directory would start at the beginning
    endRecord.writeShort (0);

    // The first pass has no end record at all, the second the record above. Each stream claims 8
    // GiB, so a verifier that let the ZIP reader loose on it would show as a very long run or a
    // failed allocation.
    for (const auto& end : { juce::MemoryBlock(), endRecord.getMemoryBlock() })
    {
        HugeStream stream (end);
        EXPECT_EQ (FirmwarePackages::verify (stream).problem, "not a ZIP archive");
    }
}

TEST (PackageVerification, TwoEndRecordsDoNotSplitTheGuardAndTheReader)
{
    // The first record claims the whole stream as its directory, the second an empty one.
    constexpr juce::int64 size = 256 * 1024 * 1024;
    // Verification may stop early for many reasons, so a rejection alone proves little. The byte
    // count is the real evidence: less than 2 MiB of the 256 MiB may have been read, which rules
    // out that the first record was followed.
    HugeStream stream (HostilePackages::twoEndRecords (size), size);
    EXPECT_FALSE (FirmwarePackages::verify (stream).isAccepted());
    EXPECT_LT (stream.bytesRead, 2 * 1024 * 1024);

    // Asks the guard directly on an unread stream, to show that it is the guard that turns this
    // file away and not a later step of the verification.
    HugeStream guarded (HostilePackages::twoEndRecords (size), size);
    EXPECT_FALSE (FirmwarePackages::hasZipDirectory (guarded));
}

TEST (PackageVerification, FileFormRejectsFoldersAndMissingFiles)
{
    // The package written here is the control: it must be accepted by the same file overload that
    // returns -1 for the folder and for the missing file. The verifier is asked as well, because
    // -1 does not tell the two reasons apart.
    TestSupport::TemporaryFolder folder;
    auto package = folder / "p.tfw";
    ASSERT_EQ (PackageWriter::write (package, "quarn7-fw-1.2.0.sha", { dsp }), "");

    EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (package), MIDIPortsSelector::stringVersionToInt ("1.2.0"));
    EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (folder.get()), -1);
    EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (folder / "missing.tfw"), -1);
    EXPECT_EQ (FirmwarePackages::verify (folder.get()).problem, "a folder, not a package");
    EXPECT_EQ (FirmwarePackages::verify (folder / "missing.tfw").problem, "cannot be opened");
}

TEST (PackageNames, VersionsAndExtensionsFromNames)
{
    // What the three name functions should return for one name. A version of -1 means that the
    // name holds none.
    struct NameCase
    {
        juce::String name;
        juce::String baseName, extension;
        int version;
    };

    const auto v = [] (const char* text) { return MIDIPortsSelector::stringVersionToInt (text); };

    // The extension begins at the last dot of the last path component, so the dot in "dir.v2/list"
    // does not count. For "1.0.0p1" this cuts the version itself into "1.0" and ".0p1" and no
    // version is found, which is why a version needs a real extension after it. A name that is
    // nothing but ".sha" is both base name and extension.
    const std::vector<NameCase> cases {
        { "quarn7-fw-1.2.0.sha", "quarn7-fw-1.2.0", ".sha", v ("1.2.0") },
        { "quarn7-fw.1.2.0p3.sha", "quarn7-fw.1.2.0p3", ".sha", v ("1.2.0p3") },
        { "dist/aurln-fw-1.1.2.sha", "aurln-fw-1.1.2", ".sha", v ("1.1.2") },
        { "fw.2.0.1.sha", "fw.2.0.1", ".sha", v ("2.0.1") },
        { "digests.sha", "digests", ".sha", -1 },
        { "digests", "digests", "", -1 },
        { ".sha", ".sha", ".sha", -1 },
        { "dir.v2/list", "list", "", -1 },
        { "a-b-1.0.0p1.sha", "a-b-1.0.0p1", ".sha", v ("1.0.0p1") },
        { "1.0.0p1", "1.0", ".0p1", -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (getFileNameWithoutExtension (c.name), c.baseName);
        EXPECT_EQ (getFileExtension (c.name), c.extension);
        EXPECT_EQ (versionFromFileName (c.name), c.version);
    }
}

//==============================================================================
const char* const tinyDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
    <FirmwareUpdater deviceName="Packages" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="quarn7-fw-"
                     initialState="Idle" timeout="45" timeoutState="Idle">
        <State name="Idle" pollingMode="none"/>
    </FirmwareUpdater>
</FirmwareUpdaters>)";

/** Packages on disk and an engine that discovers them (its thread is never started). */
class Discovery : public ::testing::Test
{
protected:
    /** Writes a package of one image whose content tells which package it is. */
    juce::File writePackage (const juce::String& path, const juce::String& version, int seed)
    {
        // The path may name folders that do not exist yet; they are created here. Tests rely on
        // this when they put other files beside a package afterwards.
        auto file = folder.get().getChildFile (path);
        file.getParentDirectory().createDirectory();
        // The version appears in two places that must agree. Discovery takes it from the name of
        // the digest list, and an image is later looked up under a name that contains the chosen
        // version.
        const Entry image { imageName (version), imageBytes (seed) };
        EXPECT_EQ (PackageWriter::write (file, "quarn7-fw-" + version + ".sha", { image }), "");
        return file;
    }

    static juce::String imageName (const juce::String& version) { return "quarn7-fw2-" + version + ".syx"; }

    std::unique_ptr<FirmwareUpdater> discover (juce::StringArray paths)
    {
        // Discovery happens while the engine is constructed, so files must be in place before this
        // call, and what is written later is not discovered by this engine.
        return std::make_unique<FirmwareUpdater> (juce::String (tinyDocument), "Packages", false, nullptr, paths,
                                                  false);
    }

    juce::String path (const juce::String& relative) const
    {
        return folder.get().getChildFile (relative).getFullPathName();
    }

    /** The seed of the image that the chosen package of this version holds, or -1. */
    static int chosenSeed (FirmwareUpdater& engine, const juce::String& version)
    {
        // Finds out which package won by reading its image and comparing it with the images of
        // seeds 0 to 99. Packages meant for this check need a seed in that range. The version
        // stays selected in the engine afterwards.
        juce::String entryName, problem;
        juce::MemoryBlock image;

        // The engine replaces $(version) with the chosen version and adds ".syx", so for "1.2.0"
        // it reads quarn7-fw2-1.2.0.syx.
        if (! engine.selectFirmware (version)
            || ! engine.readSelectedFirmwareImage ("quarn7-fw2-$(version)", entryName, image, problem))
            return -1;

        for (int seed = 0; seed < 100; ++seed)
            if (image == imageBytes (seed))
                return seed;

        return -1;
    }

    // Each test gets a fixture of its own and so a folder of its own. Engines held in a test's
    // local variables are destroyed before it.
    TestSupport::TemporaryFolder folder;
};

// Offers the same version from two sources, once in two folders and once in two files of one
// folder. Of the folders the later path wins, giving seed 2; within the folder b.tfw wins over
// a.tfw, giving seed 4. Each version is listed once.
TEST_F (Discovery, LaterSourcesWin)
{
    writePackage ("dist/q.tfw", "1.2.0", 1);
    writePackage ("desktop/q.tfw", "1.2.0", 2);
    writePackage ("same/a.tfw", "1.3.0", 3);
    writePackage ("same/b.tfw", "1.3.0", 4);

    auto engine = discover ({ path ("dist"), path ("desktop"), path ("same") });

    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.2.0", "1.3.0" }));
    EXPECT_EQ (chosenSeed (*engine, "1.2.0"), 2);
    EXPECT_EQ (chosenSeed (*engine, "1.3.0"), 4);
}

// Gives each file a version of its own, so the resulting list shows which were taken. The search
// ignores the case of the extension and includes hidden files, but leaves out another extension
// (1.0.3), a subfolder (1.0.4) and a folder inside it that is named like a package (1.0.5). Broken
// files, a missing path and an empty one are passed over without spoiling the rest.
TEST_F (Discovery, WhatASearchedFolderOffers)
{
    writePackage ("search/upper.TFW", "1.0.1", 1);
    writePackage ("search/.hidden.tfw", "1.0.2", 2);
    writePackage ("search/not-tfw.zip", "1.0.3", 3);
    writePackage ("search/sub/deeper.tfw", "1.0.4", 4);
    writePackage ("search/folder.tfw/inside.tfw", "1.0.5", 5);
    writePackage ("dist.tfw/found.tfw", "1.0.6", 6);
    writePackage ("direct.zip", "1.0.7", 7);
    ASSERT_TRUE ((folder / "search/junk.tfw").replaceWithText ("not a package"));
    ASSERT_TRUE ((folder / "search/empty.tfw").create());

    auto engine = discover ({ path ("search"), path ("dist.tfw"), path ("direct.zip"), path ("missing"), "" });

    // A folder named like a package is searched; a file named directly counts whatever its name.
    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.0.1", "1.0.2", "1.0.6", "1.0.7" }));
}

TEST_F (Discovery, ManyFilesInAFolder)
{
    ASSERT_TRUE ((folder / "search").createDirectory());

    // Half of the files begin with "PK", the first two bytes of ZIP signatures, and the others
    // hold plain digits, so junk both with and without a ZIP-like start is covered.
    for (int i = 0; i < 2000; ++i)
    {
        const auto junk = folder / ("search/junk" + juce::String (i) + ".tfw");
        ASSERT_TRUE (junk.replaceWithText (i % 2 == 0 ? "PK" : juce::String (i)));
    }

    // The one sound package sorts after the 2000 junk files, so it is found only if discovery gets
    // through all of them.
    writePackage ("search/zz.tfw", "1.4.0", 8);

    auto engine = discover ({ path ("search") });
    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.4.0" }));
}

TEST_F (Discovery, PackagesInsideAnArchive)
{
    const auto packageBytes = [] (const juce::String& version, int seed)
    {
        const Entry image { imageName (version), imageBytes (seed) };
        return archive ({ image, textEntry ("quarn7-fw-" + version + ".sha", line (image)) });
    };

    // Two packages count, with the extension in either case. c.zip is a sound package under a name
    // that is not searched for, and d.tfw has the right name but is no package.
    const auto outer = archive ({ { "a.tfw", packageBytes ("1.0.0", 1) },
                                  { "b.TFW", packageBytes ("1.1.0", 2) },
                                  { "c.zip", packageBytes ("1.2.0", 3) },
                                  { "d.tfw", imageBytes (4) } },
                                Compression::deflated);

    // The ZIP reader refers to this stream and the stream to the bytes in outer, without copies.
    // Both must live as long as anything is read through them.
    juce::MemoryInputStream stream (outer, false);
    juce::ZipFile zip (stream);
    FirmwareUpdater::FirmwareStreams streams;
    FirmwareUpdater::findFirmwareStreams (zip, streams);

    ASSERT_EQ (streams.size(), 2u);
    // The map is ordered by version number, so begin() is the oldest package and rbegin() the
    // newest.
    EXPECT_EQ (streams.begin()->first, MIDIPortsSelector::stringVersionToInt ("1.0.0"));
    EXPECT_EQ (streams.rbegin()->first, MIDIPortsSelector::stringVersionToInt ("1.1.0"));
    // Opens the nested package again from its source and verifies it. The version from its content
    // must equal the key under which it was stored.
    EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (*streams.rbegin()->second->open()), streams.rbegin()->first);
}

// Versions with a p suffix sort before the same version without one, and the numbers after the p
// compare as numbers. So 1.2.0p3 comes before 1.2.0p10, and plain 1.2.0 is the latest of the four.
TEST_F (Discovery, ListingOrderAndLatest)
{
    writePackage ("dist/a.tfw", "1.2.0", 1);
    writePackage ("dist/b.tfw", "1.2.0p3", 2);
    writePackage ("dist/c.tfw", "1.1.9", 3);
    writePackage ("dist/d.tfw", "1.2.0p10", 4);

    auto engine = discover ({ path ("dist") });
    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.1.9", "1.2.0p3", "1.2.0p10", "1.2.0" }));
    EXPECT_EQ (engine->getLatestAvailableFirmware(), "1.2.0");

    auto empty = discover ({ path ("nothing") });
    EXPECT_TRUE (empty->getAvailableFirmwares().isEmpty());
    EXPECT_EQ (empty->getLatestAvailableFirmware(), "");
}

TEST_F (Discovery, ChoosingAVersion)
{
    writePackage ("dist/a.tfw", "1.2.0p3", 1);
    writePackage ("dist/b.tfw", "1.1.9", 2);
    auto engine = discover ({ path ("dist") });
    juce::String entryName, problem;
    juce::MemoryBlock image;

    EXPECT_EQ (engine->getSelectedFirmwareVersion(), "");
    // Before any choice, reading fails and the selected version is empty, even though packages
    // were found.
    EXPECT_FALSE (engine->readSelectedFirmwareImage ("quarn7-fw2-$(version)", entryName, image, problem));

    ASSERT_TRUE (engine->selectFirmware ("1.1.9"));
    // 1.2.0 is not on offer, since 1.2.0p3 is a different version. The failed choice must leave
    // the earlier one in force, which the next line checks.
    EXPECT_FALSE (engine->selectFirmware ("1.2.0"));
    EXPECT_EQ (engine->getSelectedFirmwareVersion(), "1.1.9");
    ASSERT_TRUE (engine->readSelectedFirmwareImage ("quarn7-fw2-$(version)", entryName, image, problem));
    EXPECT_EQ (entryName, "quarn7-fw2-1.1.9.syx");
    EXPECT_EQ (image, imageBytes (2));
    EXPECT_EQ (engine->getSelectedFirmwareImageSize ("quarn7-fw2-$(version)"), (juce::int64) image.getSize());
    EXPECT_EQ (engine->getSelectedFirmwareImageSize ("quarn7-fw3-$(version)"), -1);

    // The same number written otherwise is chosen, but names images that do not exist.
    ASSERT_TRUE (engine->selectFirmware ("1.2.0p03"));
    EXPECT_EQ (engine->getSelectedFirmwareVersion(), "1.2.0p03");
    EXPECT_FALSE (engine->readSelectedFirmwareImage ("quarn7-fw2-$(version)", entryName, image, problem));
    // The name that was looked for is reported even on failure, so a message can show it. The
    // block still held the image read earlier, so a size of 0 shows that a failed read empties it
    // and no old content is left to be sent.
    EXPECT_EQ (entryName, "quarn7-fw2-1.2.0p03.syx");
    EXPECT_EQ (image.getSize(), 0u);
}

TEST_F (Discovery, ImageLookup)
{
    auto file = folder / "dist/p.tfw";
    file.getParentDirectory().createDirectory();
    const Entry fixed { "boot.syx", imageBytes (5) };
    const Entry versioned { "quarn7-fw2-1.2.0.syx", imageBytes (6) };
    const Entry upper { "quarn7-fw4-1.2.0.SYX", imageBytes (7) };
    // Written with writeArchive and a list made by hand, because PackageWriter::checkNames refuses
    // an image name ending in ".SYX". The upper-case entry gets no digest line and the package is
    // still sound, since such an entry does not count as an image.
    ASSERT_EQ (PackageWriter::writeArchive (file,
                                            { fixed, versioned, upper,
                                              textEntry ("quarn7-fw-1.2.0.sha", line (fixed) + line (versioned)) },
                                            Compression::deflated),
               "");

    auto engine = discover ({ path ("dist") });
    ASSERT_TRUE (engine->selectFirmware ("1.2.0"));

    // One request to the engine. entryName is the name it must report whether or not it finds the
    // image, and a null expected means that it must not find it.
    struct Lookup
    {
        juce::String messageKind, entryName;
        const Entry* expected;
    };

    // Names are matched by case. quarn7-fw4 exists just with the extension ".SYX" and is not found
    // as ".syx", and the upper-case request misses the lower-case entry.
    const std::vector<Lookup> lookups {
        { "quarn7-fw2-$(version)", "quarn7-fw2-1.2.0.syx", &versioned },
        { "boot", "boot.syx", &fixed },
        { "quarn7-fw3-$(version)", "quarn7-fw3-1.2.0.syx", nullptr },
        { "quarn7-fw4-$(version)", "quarn7-fw4-1.2.0.syx", nullptr },
        { "QUARN7-FW2-$(version)", "QUARN7-FW2-1.2.0.syx", nullptr },
    };

    // The second pass repeats the lookups on the same engine, to show that neither a hit nor a
    // miss changes what later reads return.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (const auto& lookup : lookups)
        {
            SCOPED_TRACE (lookup.messageKind);
            juce::String entryName, problem;
            juce::MemoryBlock image;
            const bool found = engine->readSelectedFirmwareImage (lookup.messageKind, entryName, image, problem);
            EXPECT_EQ (found, lookup.expected != nullptr);
            EXPECT_EQ (entryName, lookup.entryName);

            if (lookup.expected != nullptr)
            {
                EXPECT_EQ (image, lookup.expected->content);
            }
        }
    }
}

/** Discovers on a thread of its own. A discovery that has not ended after a generous time is
    stuck opening a named pipe: the pipes are opened for writing until it ends, so that the test
    fails instead of hanging. */
std::unique_ptr<FirmwareUpdater> discoverUnblocking (std::function<std::unique_ptr<FirmwareUpdater>()> discover,
                                                     const juce::Array<juce::File>& pipes)
{
    // The launch policy forces a real thread; otherwise the work might be deferred until get() and
    // would block the test itself. Returning early is no way out of a hang, because the destructor
    // of such a future waits for its thread.
    auto discovery = std::async (std::launch::async, std::move (discover));

    if (discovery.wait_for (std::chrono::seconds (30)) != std::future_status::ready)
    {
        ADD_FAILURE() << "discovery blocked";

        // Opening a pipe for writing without blocking succeeds once a reader has it open or is
        // waiting to open it, and this releases the reader; closing it then gives the reader an
        // end of file. Without a reader the open fails at once and is skipped. The loop repeats
        // because the stuck thread may go on to the next pipe.
        while (discovery.wait_for (std::chrono::milliseconds (100)) != std::future_status::ready)
            for (const auto& pipe : pipes)
                if (const auto fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close (fd);
    }

    // Returns the engine and also rethrows an exception thrown on the discovery thread.
    return discovery.get();
}

TEST_F (Discovery, OnlyRegularFilesAreOpenedAndNoneBlocks)
{
    writePackage ("desk/good.tfw", "1.2.0", 1);
    writePackage ("elsewhere/linked.tfw", "1.3.0", 2);
    // One pipe lies in the searched folder itself and the other is reached through a link, so both
    // ways of blocking are covered. The helper needs the list to release a stuck open.
    const juce::Array<juce::File> pipes { folder / "desk/x.tfw", folder / "elsewhere/pipe" };

    for (const auto& pipe : pipes)
        ASSERT_TRUE (HostilePackages::makeFifo (pipe));

    // createSymbolicLink is called on the target and takes the link to create as its argument. A
    // link to a regular file is followed, which makes 1.3.0 available; links to a pipe, to a
    // device that never ends and to nothing must be skipped.
    ASSERT_TRUE ((folder / "elsewhere/linked.tfw").createSymbolicLink (folder / "desk/link.tfw", false));
    ASSERT_TRUE ((folder / "elsewhere/pipe").createSymbolicLink (folder / "desk/pipe-link.tfw", false));
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (folder / "desk/zero.tfw", false));
    ASSERT_TRUE ((folder / "elsewhere/missing").createSymbolicLink (folder / "desk/dangling.tfw", false));

    const auto desk = path ("desk");
    const auto pipePath = path ("desk/x.tfw");
    // The pipe is also given as a direct path, because files named directly do not pass the filter
    // on extensions. Capturing by reference is sound here, as the helper does not return before
    // the thread has finished.
    auto engine = discoverUnblocking ([&] { return discover ({ desk, pipePath }); }, pipes);
    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.2.0", "1.3.0" }));

    // The helper expects a function that returns an engine. This null pointer lets it guard plain
    // verification calls against hanging as well.
    std::unique_ptr<FirmwareUpdater> none;
    const auto verifyPipe = [&]
    {
        EXPECT_EQ (FirmwarePackages::verify (folder / "desk/x.tfw").problem, "not a regular file");
        EXPECT_EQ (FirmwarePackages::verify (folder / "desk/zero.tfw").problem, "not a regular file");
        return std::move (none);
    };
    discoverUnblocking (verifyPipe, pipes);
}

TEST_F (Discovery, EveryPackageCountsWhateverTheOpenFileLimit)
{
    constexpr int packageCount = 60;

    // Package i gets version 1.i.0 and seed i, so the latest must be 1.59.0 with seed 59. The
    // count must stay at or below 100, the range of seeds that chosenSeed can recognise.
    for (int i = 0; i < packageCount; ++i)
        writePackage ("many/p" + juce::String (i) + ".tfw", "1." + juce::String (i) + ".0", i);

    struct rlimit previous {};
    ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &previous), 0);
    // The limit applies to descriptor numbers of the whole process, so it is set relative to what
    // is open now. Twenty more are enough for normal work but far too few for 60 packages, so a
    // discovery that kept one file open per package would lose some of them.
    const auto openNow = juce::File ("/dev/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
    auto low = previous;
    // Just the soft limit is lowered. The hard limit stays as it was, which is what allows an
    // ordinary process to raise the soft one again.
    low.rlim_cur = (rlim_t) openNow + 20;
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &low), 0);
    auto engine = discover ({ path ("many") });
    // Restored directly after discovery, before any result is checked, so that neither a failed
    // expectation nor a later test runs under the low limit.
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &previous), 0);

    EXPECT_EQ (engine->getAvailableFirmwares().size(), packageCount);
    EXPECT_EQ (engine->getLatestAvailableFirmware(), "1." + juce::String (packageCount - 1) + ".0");
    EXPECT_EQ (chosenSeed (*engine, engine->getLatestAvailableFirmware()), packageCount - 1);
}

TEST_F (Discovery, AnImageIsSentOnlyAsItWasVerified)
{
    const auto file = writePackage ("dist/p.tfw", "1.2.0", 1);
    auto engine = discover ({ path ("dist") });
    ASSERT_TRUE (engine->selectFirmware ("1.2.0"));

    // Rewritten in place, as cp does, with another package that is sound in itself.
    juce::MemoryBlock replacement;
    // The replacement has the same version, the same image name and an image of the same size, and
    // its digest list matches its own image. Only a comparison with what was verified at discovery
    // can tell the two apart.
    ASSERT_TRUE (writePackage ("other/p.tfw", "1.2.0", 2).loadFileAsData (replacement));
    {
        // A juce::FileOutputStream opens an existing file at its end, hence the move to 0 and the
        // truncation before writing. The file on disk stays the same one and just its content
        // changes. The block closes the stream, so the data is flushed before the engine reads.
        juce::FileOutputStream output (file);
        ASSERT_TRUE (output.openedOk());
        ASSERT_TRUE (output.setPosition (0));
        ASSERT_TRUE (output.truncate().wasOk());
        ASSERT_TRUE (output.write (replacement.getData(), replacement.getSize()));
    }

    juce::String entryName, problem;
    juce::MemoryBlock image;
    EXPECT_FALSE (engine->readSelectedFirmwareImage ("quarn7-fw2-$(version)", entryName, image, problem));
    EXPECT_EQ (problem, "quarn7-fw2-1.2.0.syx has changed since the package was verified");
    EXPECT_EQ (image.getSize(), 0u);
}

TEST_F (Discovery, AStopRequestEndsDiscovery)
{
    writePackage ("dist/a.tfw", "1.2.0", 1);
    // The stop request is one setting for the whole process and not part of an engine. It must be
    // cleared before this test ends, so no ASSERT, which would leave early, may stand between the
    // two calls.
    FirmwarePackages::setStopRequested (true);
    auto stopped = discover ({ path ("dist") });
    const auto stoppedVerification = FirmwarePackages::verify (folder / "dist/a.tfw");
    FirmwarePackages::setStopRequested (false);

    EXPECT_TRUE (stopped->getAvailableFirmwares().isEmpty());
    EXPECT_EQ (stoppedVerification.problem, "verification stopped");
    // A new discovery finds the package again, so stopping leaves nothing behind once the request
    // is withdrawn.
    EXPECT_EQ (discover ({ path ("dist") })->getAvailableFirmwares(), juce::StringArray ({ "1.2.0" }));
}

TEST_F (Discovery, ADesktopOfHostileFilesStillOffersTheGoodPackage)
{
    writePackage ("desk/good.tfw", "1.2.0", 1);
    // An ASSERT inside a lambda leaves just the lambda. A file that cannot be written therefore
    // marks the test as failed, but the following files are still put in place.
    const auto put = [this] (const char* name, const juce::MemoryBlock& bytes)
    { ASSERT_TRUE ((folder / "desk").getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize())); };

    put ("name.tfw", HostilePackages::invalidName());
    put ("bom.tfw", HostilePackages::byteOrderMarkList());
    put ("bomb.tfw", HostilePackages::overlappingBomb());
    // This package is large but sound, and it is where the 1.0.0 in the expected list comes from.
    // The other unusual files must add nothing and must not stop the search.
    put ("many.tfw", HostilePackages::manyImages (13000));
    constexpr juce::int64 sparseSize = (juce::int64) 4 * 1024 * 1024 * 1024;
    // The file has a length of 4 GiB, written sparsely so that it need not take up that much disk
    // space. Its end records claim a directory as large as the file, so reading it whole would be
    // noticed.
    ASSERT_TRUE (HostilePackages::writeSparse (folder / "desk/sparse.tfw", sparseSize,
                                               HostilePackages::twoEndRecords (sparseSize)));
    ASSERT_TRUE (HostilePackages::makeFifo (folder / "desk/x.tfw"));

    const auto desk = path ("desk");
    auto engine = discoverUnblocking ([&] { return discover ({ desk }); }, { folder / "desk/x.tfw" });
    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.0.0", "1.2.0" }));
}

//==============================================================================
const char* const transferDocument = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareUpdaters>
    <FirmwareUpdater deviceName="Packages" communicationMode="MIDI" MIDIDeviceID="000C" fileNamePattern="img-"
                     initialState="A" timeout="45" timeoutState="A">
        <State name="A" pollingMode="none">
            <SendSysEx messageKind="img-$(version)"/>
        </State>
    </FirmwareUpdater>
</FirmwareUpdaters>)xml";

// Starts a real engine and waits for the line in its log that gives the reason. In the second case
// the package is sound when the engine is created and is replaced before the start, so the change
// is noticed when the image is needed.
TEST (PackageTransfers, TheLogSaysWhyAnImageIsNotSent)
{
    struct Case
    {
        const char* what;
        juce::String imageName;
        bool rewrite;
        // PACKAGE stands for the path of the package file, which is not known until the harness
        // has made its folder.
        juce::String logLine;
    };

    const std::vector<Case> cases {
        { "no such image", "other-1.2.0.syx", false,
          "Update stopped in State 'A' before anything was sent to the instrument: no firmware package is chosen" },
        { "the package changed since start-up", "img-1.2.0.syx", true,
          "Update stopped in State 'A' before anything was sent to the instrument: the package PACKAGE cannot be "
          "installed whole: img-1.2.0.syx has changed since the package was verified" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EngineHarness harness;
        harness.addPackage ("img-1.2.0.sha", { { c.imageName, imageBytes (1) } });
        harness.createEngine (transferDocument, "Packages");

        // This must come after createEngine, which discovers and verifies the package, and before
        // start. Any earlier, the engine would simply verify the new content and find nothing
        // changed.
        if (c.rewrite)
            harness.addPackage ("img-1.2.0.sha", { { c.imageName, imageBytes (2) } });

        harness.start();
        const auto line = c.logLine.replace ("PACKAGE", harness.getPackageFolder().getChildFile ("img-1.2.0.sha.tfw").getFullPathName());
        // The engine works on its own thread, so the log is polled while the message loop runs,
        // for at most 20 seconds. On failure the whole log is printed, as the line that did appear
        // usually explains the difference.
        EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return harness.getLogLines().contains (line); }, 20000))
            << harness.getLogLines().joinIntoString ("\n");
    }
}

//==============================================================================
TEST (PackageTools, PackRefusesNamesTheUpdaterWouldNotAccept)
{
    // As the framework's lax conversion makes it from bytes: E0 80 80 is an overlong NUL.
    const juce::String overlongNul (juce::CharPointer_UTF8 ("a\xe0\x80\x80.syx"));

    // An empty problem means that the names are acceptable, and the test then also builds a
    // package with them.
    struct NamesCase
    {
        juce::String digestList;
        juce::StringArray images;
        juce::String problem;
    };

    const std::vector<NamesCase> cases {
        { "quarn7-fw-1.2.0.sha", { "quarn7-fw2-1.2.0.syx", "quarn7-fw3-1.2.0.syx" }, "" },
        { "quarn7-fw-1.2.0.sha", { "quarn7-fw2-1.2.0.SYX" },
          "the image name \"quarn7-fw2-1.2.0.SYX\" does not end in \".syx\"" },
        { "quarn7-fw-1.2.0.sha", { "a.syx", "a.syx" }, "two images are named \"a.syx\"" },
        { "digests.sha", { "a.syx" }, "no version in the digest list name \"digests.sha\"" },
        { "quarn7-fw-1.2.0.txt", { "a.syx" }, "the digest list name \"quarn7-fw-1.2.0.txt\" does not end in \".sha\"" },
        { "quarn7-fw-1.2.0.sha", { overlongNul }, "the image name " + overlongNul.quoted() + " is not a name the updater reads (UTF-8 text)" },
        { "quarn7-fw-1.2.0.sha", { "a\nb.syx" },
          "the image name \"a\nb.syx\" holds a line break, which would end its digest line" },
        { "quarn7-fw-1.2.0.sha", { "fw.syx", " fw.syx" }, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.digestList + " " + c.images.joinIntoString (" "));
        EXPECT_EQ (PackageWriter::checkNames (c.digestList, c.images), c.problem);

        // What the writer takes, the updater accepts.
        if (c.problem.isEmpty())
        {
            std::vector<Entry> images;

            // The length of the name serves as the seed. "fw.syx" and " fw.syx" therefore get
            // different content, seeds 6 and 7, so mixing up their digest lines would be noticed.
            for (const auto& name : c.images)
                images.push_back ({ name, imageBytes (name.length()) });

            juce::MemoryOutputStream package;
            // Puts the digest list after the images and packs everything in memory with
            // writeArchive, which takes the entries as given. The names that checkNames let
            // through are thus tested against the verifier itself.
            ASSERT_EQ (PackageWriter::writeArchive (package, [&] {
                auto entries = images;
                const auto list = PackageWriter::makeDigestList (images);
                entries.push_back ({ c.digestList, juce::MemoryBlock (list.toRawUTF8(), list.getNumBytesAsUTF8()) });
                return entries;
            }()), "");
            EXPECT_EQ (FirmwarePackages::verify (package.getData(), package.getDataSize()).problem, "");
        }
    }

    TestSupport::TemporaryFolder folder;
    EXPECT_NE (PackageWriter::write (folder / "p.tfw", "digests.sha", { dsp }), "");
    // A refused package must not leave a file behind, not even an empty one.
    EXPECT_FALSE ((folder / "p.tfw").exists());
}

TEST (PackageTools, VersionsThatCanNeverInstall)
{
    // A problem is a reason to refuse the version, while a warning lets it pass. At most one of
    // the two is filled in for each case.
    struct VersionCase
    {
        juce::String digestList, problem, warning;
    };

    const auto notAsWritten = [] (const char* version, const char* offered)
    {
        return "the version \"" + juce::String (version)
               + "\" is not written as the updater writes it (such as 1.2.0 or 1.2.0p3): the updater would offer it as "
               + offered + " and look for images of that name";
    };

    // The part after the last dash is read as the version, so "1.2.0-beta" yields "beta", which
    // converts to 0.0.0. "1.2" converts to 1.2.0, but the text differs, and images would then be
    // sought under a name the package does not use. An ending of p0 is written correctly and gets
    // a warning alone.
    const std::vector<VersionCase> cases {
        { "quarn7-fw-1.2.0.sha", "", "" },
        { "quarn7-fw-1.2.0p3.sha", "", "" },
        { "quarn7-fw.1.2.0p3.sha", "", "" },
        { "quarn7-fw-1.3.0P3.sha", notAsWritten ("1.3.0P3", "1.3.0"), "" },
        { "quarn7-fw-1.2.0-beta.sha", notAsWritten ("beta", "0.0.0"), "" },
        { "quarn7-fw-abc.sha", notAsWritten ("abc", "0.0.0"), "" },
        { "quarn7-fw-1.2.sha", notAsWritten ("1.2", "1.2.0"), "" },
        { "quarn7-fw-1.2.0p0.sha", "",
          "the version 1.2.0p0 ends in p0, which the instrument reports as 1.2.0: the check after a successful "
          "installation fails" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.digestList);
        EXPECT_EQ (PackageAudit::checkVersion (c.digestList), c.problem);
        EXPECT_EQ (PackageAudit::warnAboutVersion (c.digestList), c.warning);
    }
}

TEST (PackageTools, ImagesThatAreNotSystemExclusiveData)
{
    struct SysExCase
    {
        const char* what;
        juce::MemoryBlock content;
        juce::String problem;
    };

    using HostilePackages::bytesOf;
    // Where the bytes include NULs the length is given explicitly, because a std::string made from
    // the literal alone would stop at the first NUL. The last two bytes of an image are not sent,
    // so in F0 F7 F0 01 the unfinished second message lies wholly within them and is no problem.
    // The byte positions in the messages count from 0.
    const std::vector<SysExCase> cases {
        { "one message and the two unsent bytes", bytesOf (std::string ("\xf0\x01\xf7\0\0", 5)), "" },
        { "two messages", bytesOf (std::string ("\xf0\x01\xf7\xf0\xf7\0\0", 7)), "" },
        { "a message without the unsent bytes", bytesOf ("\xf0\x01\xf7"), "" },
        { "a message and the first of another among the unsent bytes", bytesOf (std::string ("\xf0\xf7\xf0\x01", 4)),
          "" },
        { "a demo image", SimulatedFirmwareImage::make (SimulatedFirmwareImage::Phase::quarn7Dsp, "1.2.0"), "" },
        { "text", bytesOf ("hello"), "x.syx is not System Exclusive data (byte 0 is 0x68)" },
        { "a status byte inside a message", bytesOf (std::string ("\xf0\x80\xf7\0\0", 5)),
          "x.syx is not System Exclusive data (byte 1 is 0x80)" },
        { "bytes between messages", bytesOf (std::string ("\xf0\xf7\x01\xf0\xf7\0\0", 7)),
          "x.syx is not System Exclusive data (byte 2 is 0x01)" },
        { "a message cut short", bytesOf (std::string ("\xf0\x01\x02\0\0", 5)),
          "x.syx is not System Exclusive data (its last message has no end byte 0xF7)" },
        { "empty", {}, "x.syx is not System Exclusive data (it holds no message)" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (PackageAudit::checkSysEx ("x.syx", c.content), c.problem) << c.what;
}

TEST (PackageTools, ImagesAgainstTheTransfersOfAMachine)
{
    const auto loaded = tfu::loadDefinitions (EngineHarness::builtInDocument(), "Quarn 7", false);
    ASSERT_NE (loaded.updater, nullptr);
    // Works out from the state machine of the built-in definitions which images a transfer of
    // version 1.4.0 would ask for, so the comparison follows the real definitions and not a list
    // kept here.
    const auto requested = RequiredImages::find (*loaded.updater->getStatesMachine(), "1.4.0");
    const juce::StringArray sound { "quarn7-fw2-1.4.0.syx", "quarn7-fw3-1.4.0.syx", "quarn7-fw4-1.4.0.syx" };

    EXPECT_EQ (PackageAudit::checkAgainstMachine (sound, requested, "Quarn 7"), juce::StringArray());
    // One image of the wrong version gives two complaints: it is never asked for, and the transfer
    // that wants quarn7-fw2-1.4.0.syx finds nothing. The names asked for are listed in the order
    // 2, 4, 3, which is not the order of the images passed in.
    EXPECT_EQ (PackageAudit::checkAgainstMachine ({ "quarn7-fw2-1.3.0.syx", "quarn7-fw3-1.4.0.syx", "quarn7-fw4-1.4.0.syx" },
                                                  requested, "Quarn 7"),
               juce::StringArray ({ "quarn7-fw2-1.3.0.syx is never asked for by a transfer of 'Quarn 7' (they ask for "
                                    "quarn7-fw2-1.4.0.syx, quarn7-fw4-1.4.0.syx, quarn7-fw3-1.4.0.syx)",
                                    "the transfer 'quarn7-fw2-$(version)' of state 'DSP download' finds no "
                                    "quarn7-fw2-1.4.0.syx" }));
}

TEST (PackageTools, WrittenPackagesAreVerifiedAndDiscovered)
{
    TestSupport::TemporaryFolder folder;
    const std::vector<Entry> images { dsp, erase, panel };

    ASSERT_EQ (PackageWriter::write (folder / "stored.tfw", "quarn7-fw-1.2.0.sha", images), "");
    ASSERT_EQ (PackageWriter::write (folder / "deflated.tfw", "quarn7-fw-1.3.0p1.sha", images, Compression::deflated),
               "");

    const auto stored = FirmwarePackages::verify (folder / "stored.tfw");
    EXPECT_EQ (stored.problem, "");
    EXPECT_EQ (stored.version, MIDIPortsSelector::stringVersionToInt ("1.2.0"));
    EXPECT_EQ (stored.imageCount, 3);
    EXPECT_EQ (FirmwarePackages::verify (folder / "deflated.tfw").version,
               MIDIPortsSelector::stringVersionToInt ("1.3.0p1"));

    // The list has the form checksum tools print and check.
    juce::ZipFile zip (folder / "stored.tfw");
    // The caller owns the stream this returns. It is null when the entry does not exist, so it is
    // checked before it is read.
    std::unique_ptr<juce::InputStream> list (zip.createStreamForEntry (zip.getIndexOfFileName ("quarn7-fw-1.2.0.sha")));
    ASSERT_NE (list, nullptr);
    // An exact comparison, so the order of the lines, the two spaces and the newline at the end
    // are all part of what the writer promises.
    EXPECT_EQ (list->readEntireStreamAsString(), line (dsp) + line (erase) + line (panel));

    FirmwareUpdater::FirmwareStreams streams;
    FirmwareUpdater::findFirmwareStreams (juce::StringArray (folder.get().getFullPathName()), streams);
    ASSERT_EQ (streams.size(), 2u);
    // 1.2.0 is lower than 1.3.0p1, so the stored package comes first in the ordered map.
    EXPECT_EQ (streams.begin()->first, stored.version);
}

TEST (PackageTools, DemoPackagesCarryTheImagesTheMachinesAskFor)
{
    // A model and the message kinds its transfers use. Their number must also equal the number of
    // images in the demo package.
    struct DemoCase
    {
        SimulatedInstrument::Model model;
        juce::StringArray messageKinds;
    };

    const std::vector<DemoCase> cases {
        { SimulatedInstrument::Model::quarn7,
          { "quarn7-fw2-$(version)", "quarn7-fw3-$(version)", "quarn7-fw4-$(version)" } },
        { SimulatedInstrument::Model::aurelon, { "aurln-fw-$(version)" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.messageKinds[0]);
        // Each model gets a new folder, so the engine below cannot find the package of the
        // previous model, which has the same version.
        TestSupport::TemporaryFolder folder;
        ASSERT_EQ (DemoPackages::write (folder / "demo.tfw", c.model, "1.2.0p3"), "");

        const auto verification = FirmwarePackages::verify (folder / "demo.tfw");
        EXPECT_EQ (verification.problem, "");
        EXPECT_EQ (verification.imageCount, c.messageKinds.size());

        juce::StringArray paths (folder.get().getFullPathName());
        FirmwareUpdater engine (juce::String (tinyDocument), "Packages", false, nullptr, paths, false);
        ASSERT_TRUE (engine.selectFirmware ("1.2.0p3"));

        for (const auto& kind : c.messageKinds)
        {
            juce::String entryName, problem;
            juce::MemoryBlock image;
            // The problem text is added to the failure, because a false result alone does not say
            // whether the image is missing or was refused.
            EXPECT_TRUE (engine.readSelectedFirmwareImage (kind, entryName, image, problem)) << problem;
        }
    }

    TestSupport::TemporaryFolder folder;
    // "1.2" is not written in the full form with three numbers, so the demo writer has to refuse
    // it as well.
    EXPECT_NE (DemoPackages::write (folder / "demo.tfw", SimulatedInstrument::Model::quarn7, "1.2"), "");
}
} // namespace
