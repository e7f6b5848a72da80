/*
 * Gathers firmware packages from the application's own archive and from search paths, verifies
 * each one and keeps those the device can use in _firmwareStreams, ordered by version number.
 * Every candidate takes the same path: verify, PackageFilter::check, then enter, while a refused
 * one goes to PackageFilter::skip with its reason. What is kept is a Package with an opener that
 * reads the source again on demand, not the content itself. Selecting stores a plain pointer into
 * that map, so collecting has to come before selecting; _lock guards the pointer and its version
 * text as a pair.
 */
#include "engine/FirmwareUpdater.h"

#include "engine/RequiredImages.h"
#include "packages/FirmwarePackages.h"
#include "packages/RegularFileStream.h"
#include "support/FolderListing.h"
#include "support/Logging.h"

#include <map>

namespace
{
// An entry of the application's own archive is read whole before it is verified.
constexpr juce::int64 maxPackageBytes = FirmwarePackages::maxInflatedBytes + FirmwarePackages::maxDirectoryBytes;

/** Enters a verified package under its version, replacing an earlier one of that version unless
    only the earlier one is signed by a trusted key. */
void enter (FirmwareUpdater::FirmwareStreams& streams, int version, std::unique_ptr<FirmwarePackages::Package> package)
{
    // Indexing creates an empty slot for a new version; the null test below then fills it, so no
    // null package stays in the map.
    auto& entered = streams[version];

    // With equal trust the later package wins: untrusted after untrusted replaces, trusted after
    // trusted replaces, and only untrusted after trusted is dropped.
    if (entered == nullptr || package->getSignature().isTrusted() || !entered->getSignature().isTrusted())
        entered = std::move (package);
}

/** Where a package was found, for the log: as it is when it is printable ASCII. */
juce::String shownOrigin (const juce::String& origin)
{
    return MinisignText::isPrintableAscii (origin) ? origin : "(a name that is not printable ASCII)";
}

/** Logs who signed a package that is offered. */
void logSignature (const juce::String& origin, const FirmwarePackages::Verification& verification)
{
    tfu_log ("Firmware package " + shownOrigin (origin) + ": version " +
             MIDIPortsSelector::intVersionToString (verification.version) + ", " + verification.signature.describe());
}

/** Verifies a file and, when it is a package the filter admits, enters what it takes to read it
    again. */
bool enterPackageFile (const juce::File& file, FirmwareUpdater::FirmwareStreams& streams,
                       const PackageSignature::Rules& rules, const FirmwareUpdater::PackageFilter& filter)
{
    auto verification = FirmwarePackages::verify (file, rules);

    if (auto problem = filter.check (verification); problem.isNotEmpty())
    {
        filter.skip (file.getFullPathName(), problem);
        return false;
    }

    // Logged before the Package is built, because the signature is moved out of the verification
    // there.
    logSignature (file.getFullPathName(), verification);

    // The file is captured by value, so the opener still works after this function returns. Each
    // call opens the file anew; on failure the caller gets the null stream and the problem text is
    // dropped.
    const auto opener = [file]() -> std::unique_ptr<juce::InputStream>
    {
        juce::String problem;
        return RegularFileStream::open (file, problem);
    };

    enter (streams, verification.version,
           std::make_unique<FirmwarePackages::Package> (file.getFullPathName(), opener, std::move (verification.images),
                                                        std::move (verification.signature)));
    return true;
}

/** An entry of an archive as a stream over its content in memory, or null. */
std::unique_ptr<juce::InputStream> readArchiveEntry (juce::ZipFile& archive, int index)
{
    std::unique_ptr<juce::InputStream> entry (archive.createStreamForEntry (index));
    juce::MemoryBlock bytes;

    if (entry == nullptr || ! FirmwarePackages::readAtMost (*entry, maxPackageBytes, bytes))
        return nullptr;

    // The stream keeps its own copy (second argument true), since bytes ends with this function.
    return std::make_unique<juce::MemoryInputStream> (bytes, true);
}

/** A search path as a file; a relative one is taken from the working folder. */
juce::File fileForPath (const juce::String& path)
{
    // getChildFile returns an absolute path unchanged, so only relative ones depend on the working
    // folder.
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}
} // namespace

//==============================================================================
juce::String FirmwareUpdater::PackageFilter::check (const FirmwarePackages::Verification& verification) const
{
    // An empty result means the package is admitted. Verification comes first, so the images of a
    // package that was not accepted are never compared with the machine's needs.
    if (! verification.isAccepted())
        return verification.problem;

    // Without a states machine there is nothing to compare with, and verification alone decides.
    if (machine == nullptr)
        return {};

    return RequiredImages::checkPackage (*machine, deviceName, MIDIPortsSelector::intVersionToString (verification.version),
                                         verification.images);
}

void FirmwareUpdater::PackageFilter::skip (const juce::String& origin, const juce::String& reason) const
{
    // The callback is optional: checkPackageForMachine passes null because it returns the reason
    // instead.
    if (skipped != nullptr)
        skipped (origin, reason);
}

juce::String FirmwareUpdater::checkPackageForMachine (const FirmwarePackages::Verification& verification) const
{
    return PackageFilter { getStatesMachine(), _deviceName, nullptr }.check (verification);
}

int FirmwareUpdater::checkFirmwareFile (const juce::File& file)
{
    // Verifies without this updater's signature rules and without the machine check, so the number
    // does not tell whether the package fits the device.
    return FirmwarePackages::verify (file).version;
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream)
{
    return FirmwarePackages::verify (stream).version;
}

void FirmwareUpdater::collectAvailableFirmwares (const juce::StringArray& searchPaths)
{
    // The rules hold a plain pointer to the keys of _signaturePolicy, which must therefore stay in
    // place until both searches below are done.
    const PackageSignature::Rules rules{_signaturePolicy.keys.get(), _deviceName,
                                        _signaturePolicy.unsignedPackages == SignaturePolicy::Unsigned::refuse};
    const auto applicationFile = juce::File::getSpecialLocation (juce::File::currentApplicationFile);

    // An application file can be a folder, as a macOS bundle is; it then has no archive to probe.
    if (! applicationFile.isDirectory())
    {
        juce::String problem;
        auto probe = RegularFileStream::open (applicationFile, problem);

        // Only an application file that is an archive is held, so that an ordinary executable
        // is never read whole.
        if (probe != nullptr && FirmwarePackages::hasZipDirectory (*probe))
        {
            // Held as a member because the openers of its packages refer to this archive and use
            // it long after the search.
            _applicationArchive = std::make_unique<juce::ZipFile> (applicationFile);
            findFirmwareStreams (*_applicationArchive, _firmwareStreams, rules, filterForMachine());
        }
    }

    // Searched after the archive, so a package found here replaces the application's own of the
    // same version, unless only the application's own is trusted.
    findFirmwareStreams (searchPaths, _firmwareStreams, rules, filterForMachine());
}

FirmwareUpdater::PackageFilter FirmwareUpdater::filterForMachine()
{
    return { getStatesMachine(), _deviceName,
             [this] (const juce::String& origin, const juce::String& reason)
             {
                 // The list keeps the origin as it was found; only the log line gets the printable
                 // form.
                 _skippedFirmwares.add (origin + ": " + reason);
                 tfu_log ("Firmware package " + shownOrigin (origin) + " refused: " + reason);
             } };
}

void FirmwareUpdater::findFirmwareStreams (juce::ZipFile& archive, FirmwareStreams& streams,
                                           const PackageSignature::Rules& rules, const PackageFilter& filter)
{
    // Stopping ends the search early but keeps the packages entered so far.
    for (int i = 0; i < archive.getNumEntries() && ! FirmwarePackages::shouldStop(); ++i)
    {
        const auto name = archive.getEntry (i)->filename;

        if (getFileExtension (name).toLowerCase() != ".tfw")
            continue;

        // The inflated content lives only for this pass of the loop; an entered package inflates
        // its entry again whenever it is opened.
        auto stream = readArchiveEntry (archive, i);

        if (stream == nullptr)
        {
            filter.skip (name, "it cannot be read from the application's archive");
            continue;
        }

        auto verification = FirmwarePackages::verify (*stream, rules);

        if (auto problem = filter.check (verification); problem.isNotEmpty())
        {
            filter.skip (name, problem);
            continue;
        }

        logSignature (name, verification);
        // The opener holds the archive by reference and the index by value, so the archive must
        // outlive every package entered from it.
        enter (streams, verification.version,
                   std::make_unique<FirmwarePackages::Package> (
                       name, [&archive, i] { return readArchiveEntry (archive, i); }, std::move (verification.images),
                       std::move (verification.signature)));
    }
}

void FirmwareUpdater::findFirmwareStreams (const juce::File& file, FirmwareStreams& streams,
                                           const PackageSignature::Rules& rules, const PackageFilter& filter)
{
    // A path that names a file is taken as a package whatever its extension; one that names
    // nothing is no package to tell of.
    if (! file.isDirectory())
    {
        if (file.exists())
            enterPackageFile (file, streams, rules, filter);

        return;
    }

    // Hidden files count; subfolders are not searched. Sorting by name makes the later of two
    // packages of one version the same on every system.
    const auto listing = FolderListing::list (file);

    // These names are only reported, never opened.
    for (const auto& name : listing.notText)
        if (name.endsWithIgnoreCase (".tfw"))
            filter.skip (file.getFullPathName() + "/" + name, "its name is not UTF-8 text");

    for (const auto& child : listing.entries)
    {
        if (FirmwarePackages::shouldStop())
            return;

        // The extension matters only for files found in a folder, and a folder named like a
        // package is passed over.
        if (! child.isFolder && child.file.getFileName().endsWithIgnoreCase (".tfw"))
            enterPackageFile (child.file, streams, rules, filter);
    }
}

void FirmwareUpdater::findFirmwareStreams (const juce::Array<juce::File>& files, FirmwareStreams& streams,
                                           const PackageSignature::Rules& rules, const PackageFilter& filter)
{
    for (const auto& file : files)
        findFirmwareStreams (file, streams, rules, filter);
}

void FirmwareUpdater::findFirmwareStreams (const juce::StringArray& paths, FirmwareStreams& streams,
                                           const PackageSignature::Rules& rules, const PackageFilter& filter)
{
    // An empty path would resolve to the working folder itself and have it searched, so it is left
    // out.
    for (const auto& path : paths)
        if (path.isNotEmpty())
            findFirmwareStreams (fileForPath (path), streams, rules, filter);
}

//==============================================================================
juce::StringArray FirmwareUpdater::getAvailableFirmwares() const
{
    juce::StringArray versions;

    // The map's order makes the list ascend by version number.
    for (const auto& [version, package] : _firmwareStreams)
        versions.add (MIDIPortsSelector::intVersionToString (version));

    return versions;
}

PackageSignature::Result FirmwareUpdater::getFirmwareSignature (const juce::String& version) const
{
    const auto found = _firmwareStreams.find (MIDIPortsSelector::stringVersionToInt (version));
    // An unknown version yields a default Result rather than an error.
    return found != _firmwareStreams.end() ? found->second->getSignature() : PackageSignature::Result();
}

juce::String FirmwareUpdater::getLatestAvailableFirmware() const
{
    if (_firmwareStreams.empty())
        return {};

    // The last key of the ordered map is the highest version number.
    return MIDIPortsSelector::intVersionToString (_firmwareStreams.rbegin()->first);
}

bool FirmwareUpdater::selectFirmware (juce::String version)
{
    const auto found = _firmwareStreams.find (MIDIPortsSelector::stringVersionToInt (version));

    // An unknown version leaves the earlier selection as it was.
    if (found == _firmwareStreams.end())
        return false;

    // Pointer and version change under one lock, so a reader never pairs one package with
    // another's version.
    const juce::ScopedLock lock (_lock);
    _selectedFirmwareStream = found->second.get();
    // The caller's spelling is kept as it is, and it later becomes part of the image names looked
    // up in the package.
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
    const FirmwarePackages::Package* package = nullptr;
    juce::String version;

    {
        // The lock covers only the copying, not the work on the package that follows.
        const juce::ScopedLock lock (_lock);
        package = _selectedFirmwareStream;
        version = _selectedFirmwareVersion;
    }

    // For version "1.2.3" the kind "main $(version)" asks for "main 1.2.3.syx". Without a
    // selection the size is -1.
    return package != nullptr ? package->getImageSize (messageKind.replace ("$(version)", version) + ".syx") : -1;
}

bool FirmwareUpdater::readSelectedFirmwareImage (const juce::String& messageKind, juce::String& entryName,
                                                 juce::MemoryBlock& image, juce::String& problem)
{
    const FirmwarePackages::Package* package = nullptr;
    juce::String version;

    {
        const juce::ScopedLock lock (_lock);
        package = _selectedFirmwareStream;
        version = _selectedFirmwareVersion;
    }

    // Set before reading, so the caller can name the entry even when reading fails.
    entryName = messageKind.replace ("$(version)", version) + ".syx";
    // Emptied first, so that without a selection no earlier image is left in it.
    image.reset();
    problem = package != nullptr ? package->readImage (entryName, image) : "no firmware package is chosen";
    return problem.isEmpty();
}

juce::String FirmwareUpdater::checkChosenPackage()
{
    const FirmwarePackages::Package* package = nullptr;
    juce::String version;

    {
        const juce::ScopedLock lock (_lock);
        package = _selectedFirmwareStream;
        version = _selectedFirmwareVersion;
    }

    if (package == nullptr)
        return "no firmware package is chosen";

    // The reason from checkPackage begins with "it "; cutting that off lets the package's origin
    // become the subject: "it is no package for..." turns into "the package X is no package
    // for...".
    if (const auto* machine = getStatesMachine())
        if (auto problem = RequiredImages::checkPackage (*machine, _deviceName, version, package->getImages());
            problem.isNotEmpty())
            return "the package " + package->getOrigin() + " " + problem.fromFirstOccurrenceOf ("it ", false, false);

    // The images are read and thrown away; what counts is whether reading all of them reports a
    // problem.
    if (auto problem = package->readImages ([] (const juce::String&, const juce::MemoryBlock&) {}); problem.isNotEmpty())
        return "the package " + package->getOrigin() + " cannot be installed whole: " + problem;

    return {};
}
