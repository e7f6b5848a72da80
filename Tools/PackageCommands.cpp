/*
 * Builds, verifies and lists firmware packages from the command line, and writes demo packages for
 * the simulated instrument. Each command parses its arguments, answers a call for help and turns
 * down usage errors before it opens a package or writes one. Packing and verifying put the images
 * through one shared audit, so what stops the first shows up as a warning in the second. Verifying
 * and listing judge signatures by the same kind of rules, made of the trusted keys, the device
 * name and whether a signature is required. Naming a device loads its machine, whose transfers say
 * which images are needed.
 */
#include "Commands.h"

#include "DefinitionReport.h"
#include "DemoPackages.h"
#include "PackageAudit.h"
#include "PackageSigning.h"
#include "engine/FirmwareUpdater.h"
#include "midi/DeviceProfiles.h"
#include "packages/FirmwarePackages.h"
#include "packages/PackageWriter.h"
#include "packages/RegularFileStream.h"
#include "support/TerminalText.h"
#include "support/NumberText.h"

#include <vector>

namespace
{
// Relative paths are taken from the working directory. JUCE's getChildFile() returns an absolute
// path as it is, so both kinds can be passed.
juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// Prints the usage text and returns true when help was asked for; the commands then return 0. They
// call it before they look at the parse error, so help wins over a wrong option.
bool helpRequested (const tfu::Arguments& arguments, const char* usage)
{
    if (arguments.wantsHelp())
        tfu::out (usage);

    return arguments.wantsHelp();
}

const char* const packUsage =
    "usage: tfu pack OUTPUT.tfw --digest-list NAME.sha [--deflate] [--device NAME [--definitions FILE]]\n"
    "                [--sign KEYFILE] IMAGE.syx...\n\n"
    "Writes a firmware package: the images under their file names and the digest\n"
    "list NAME.sha, whose name carries the package's version (quarn7-fw-1.2.0.sha).\n"
    "Entries are stored, or deflated with --deflate. Refuses a version the updater\n"
    "would not give back as written and images that are not System Exclusive data;\n"
    "with --device, also images that the transfers of that machine (in FILE, else\n"
    "the built-in document) never ask for, or that they ask for and miss. Warns about\n"
    "a version ending in p0. With --sign, signs the package with that secret key as\n"
    "tfu sign does (for the --device, else the machine the images are for).\n";

// The exit statuses described here are worked out in the last line of verify(), so the two must
// change together.
const char* const verifyUsage =
    "usage: tfu verify [--device NAME [--definitions FILE]] [--trust-key FILE] [--require-signature] [--json]\n"
    "                  PACKAGE...\n\n"
    "Verifies each package as the updater does and prints one line for it:\n"
    "  PATH: version V (N images)    or    PATH: rejected: REASON\n"
    "then, for an accepted one, PATH: signed by KEY (ID) or PATH: not signed by Trelvo,\n"
    "and a line PATH: warning: REASON for each thing that would make an accepted\n"
    "package fail to install (as tfu pack checks, --device included). A signature\n"
    "that does not hold (for another device with --device, another digest list, a\n"
    "changed list) rejects the package. The keys trusted are the updater's (built in,\n"
    "and <prefix>/share/quarn7-updater/keys/) and the one of --trust-key; with\n"
    "--require-signature a package no trusted key signed is rejected.\n"
    "Exits with 0 when every package is accepted, signed by a trusted key and without\n"
    "warnings, 3 when they are all accepted without warnings but one is not signed by\n"
    "Trelvo, 1 when one is rejected or has warnings.\n"
    "--json prints {\"packages\": [{\"path\", \"version\", \"images\", \"rejected\",\n"
    "\"signature\", \"warnings\"}...]}, with version, images and signature null and\n"
    "rejected a reason when refused; signature is {\"status\": \"signed\", \"unsigned\" or\n"
    "\"unknown key\", \"key\", \"keyId\", \"device\", \"text\"}.\n";

const char* const listUsage =
    "usage: tfu list [--device NAME [--definitions FILE]] [--trust-key FILE] [--require-signature] [--json] PATH...\n\n"
    "Searches the paths (package files, or folders searched one level deep for\n"
    "*.tfw files) as the updater does, later paths winning (unless only the\n"
    "earlier is signed by a trusted key), and prints the versions it would offer,\n"
    "oldest first: version, a tab, the package file, a tab, and who signed it\n"
    "(signed by KEY (ID), or not signed by Trelvo). Keys as for tfu verify.\n"
    "With --device, only packages that hold every image the transfers of that\n"
    "machine (in FILE, else the built-in document) ask for, as the updater offers\n"
    "them. Each package left out is named on standard error with the reason.\n"
    "--json prints {\"versions\": [{\"version\", \"package\", \"signature\"}...],\n"
    "\"skipped\": [{\"package\", \"reason\"}...]}, or {\"error\"}.\n";

/** The transfers of the machine named by --device, in the document of --definitions (else the
    built-in one); without --device, none are checked. Returns a usage error's text or, in
    fault, the loader's reason. */
struct MachineArgument
{
    // Owns what machine() points into, so a pointer from there is good only while this object
    // lives. It is set only when the document has a machine for the device.
    std::unique_ptr<FirmwareUpdater> updater;
    // At most one of the two problems is set. The commands answer usageProblem as a usage error
    // and documentProblem as a failure of the document itself.
    juce::String deviceName, usageProblem, documentProblem;

    // Null without --device and also after a problem. Since the commands stop on a problem first,
    // null later on simply means that no machine is to be checked.
    const FirmwareUpdater::StatesMachine* machine() const
    {
        return updater != nullptr ? updater->getStatesMachine() : nullptr;
    }
};

// Without --device the result is empty and counts as success. Otherwise the document is read and
// loaded for that device, and the first thing to go wrong fills one of the problem texts.
MachineArgument readMachineArgument (const tfu::Arguments& arguments)
{
    MachineArgument result;

    if (! arguments.has ("--device"))
    {
        // A document is of use here only for looking up a device's machine, so giving one alone is
        // refused.
        if (arguments.has ("--definitions"))
            result.usageProblem = "--definitions needs --device";

        return result;
    }

    // Kept even if a later step fails. It also goes into the signature rules, where it is empty
    // without --device.
    result.deviceName = arguments.getValue ("--device");
    juce::StringArray documentArgument;

    if (arguments.has ("--definitions"))
        documentArgument.add (arguments.getValue ("--definitions"));

    const auto document = tfu::readDocumentArgument (documentArgument);

    if (document.error.isNotEmpty())
    {
        result.usageProblem = document.error;
        return result;
    }

    auto loaded = tfu::loadDefinitions (document.text, result.deviceName, false);

    // The updater is handed over in the last branch alone, so a result with an updater has a
    // machine as well.
    if (loaded.updater == nullptr)
        result.documentProblem = loaded.reason;
    else if (loaded.updater->getStatesMachine() == nullptr)
        result.usageProblem = "no machine for device '" + result.deviceName + "'";
    else
        result.updater = std::move (loaded.updater);

    return result;
}

/** What would make a package of these images fail to install: problems, then warnings. */
struct Audit
{
    // pack() stops on problems and merely prints warnings, while verify() reports both as
    // warnings.
    juce::StringArray problems, warnings;
};

// Collects what it finds instead of stopping at the first, so one run shows the user the whole
// list. The order is the version, the images as given, the machine's transfers, then the p0
// warning.
Audit auditPackage (const juce::String& digestListName, const std::vector<PackageWriter::Entry>& images,
                    const MachineArgument& machine)
{
    Audit audit;
    juce::StringArray names;

    if (auto problem = PackageAudit::checkVersion (digestListName); problem.isNotEmpty())
        audit.problems.add (problem);

    for (const auto& image : images)
    {
        names.add (image.name);

        if (auto problem = PackageAudit::checkSysEx (image.name, image.content); problem.isNotEmpty())
            audit.problems.add (problem);
    }

    // Skipped without a machine. The version from the digest list's name is passed along because
    // the image names that the transfers ask for depend on it.
    if (const auto* states = machine.machine())
        audit.problems.addArray (PackageAudit::checkAgainstMachine (
            names, RequiredImages::find (*states, versionTextFromFileName (digestListName)),
            machine.deviceName));

    if (auto warning = PackageAudit::warnAboutVersion (digestListName); warning.isNotEmpty())
        audit.warnings.add (warning);

    return audit;
}

/** The images of an accepted package, read again and checked against their digests. */
juce::String readImages (const juce::File& file, const FirmwarePackages::Verification& verification,
                         std::vector<PackageWriter::Entry>& images)
{
    // Built from the image list that the verification produced, so the second reading is held to
    // the digests accepted in the first. The lambda captures the file by value and opens a new
    // stream whenever it is called.
    const FirmwarePackages::Package package (
        file.getFullPathName(),
        [file]() -> std::unique_ptr<juce::InputStream>
        {
            juce::String problem;
            return RegularFileStream::open (file, problem);
        },
        verification.images);

    // Images are appended as they are read, so after a failure the vector may be partly filled.
    // Use it only when the returned text is empty.
    return package.readImages ([&images] (const juce::String& name, const juce::MemoryBlock& content)
                               { images.push_back ({ name, content }); });
}

juce::var signatureJson (const PackageSignature::Result& signature)
{
    // Texts that are empty, such as the key of an unsigned package, become null in JSON. The
    // status and the description are written as they are.
    const auto orNull = [] (const juce::String& text) { return text.isEmpty() ? juce::var() : juce::var (text); };
    return tfu::jsonObject ({{"status", signature.statusName()},
                             {"key", orNull (signature.keyName)},
                             {"keyId", orNull (signature.keyId)},
                             {"device", orNull (signature.deviceName)},
                             {"text", signature.describe()}});
}

const char* const demoUsage = "usage: tfu demo-package OUTPUT.tfw --model quarn7|aurelon --version V [--payload-bytes N]\n\n"
                              "Writes a package of images that the simulated instrument accepts, each carrying N bytes\n"
                              "of firmware (default 4096, at most 1048576).\n";
} // namespace

namespace tfu
{
// The first positional argument is the output and the rest are images. The file is written in the
// last step, after the names, the machine, the contents and the signing key have passed, so a
// refusal before that leaves an existing output untouched.
int pack (const juce::StringArray& args)
{
    const Arguments arguments (args, {"--digest-list", "--device", "--definitions", "--sign"}, {"--deflate"});

    if (helpRequested (arguments, packUsage))
        return 0;

    if (arguments.getError().isNotEmpty())
        return usageError ("pack", arguments.getError());

    const auto& positional = arguments.getPositional();

    if (positional.size() < 2)
        return usageError ("pack", "needs an output file and at least one image");

    if (! arguments.has ("--digest-list"))
        return usageError ("pack", "needs --digest-list NAME.sha");

    const auto digestListName = arguments.getValue ("--digest-list");
    juce::StringArray imageNames;

    // Entries carry the bare file name, so images/a.syx is stored as a.syx. The names are gathered
    // before a file is opened, and a bad one is reported without reading the images.
    for (int i = 1; i < positional.size(); ++i)
        imageNames.add (fileFromArgument (positional[i]).getFileName());

    if (auto problem = PackageWriter::checkNames (digestListName, imageNames); problem.isNotEmpty())
        return usageError ("pack", problem);

    // Loaded before the images, so a wrong device or document is reported before possibly large
    // files are read.
    const auto machine = readMachineArgument (arguments);

    if (machine.usageProblem.isNotEmpty())
        return usageError ("pack", machine.usageProblem);

    if (machine.documentProblem.isNotEmpty())
    {
        err ("tfu pack: " + machine.documentProblem + "\n");
        return 1;
    }

    std::vector<PackageWriter::Entry> images;

    for (int i = 1; i < positional.size(); ++i)
    {
        const auto file = fileFromArgument (positional[i]);
        juce::FileInputStream input (file);
        PackageWriter::Entry image{ file.getFileName(), {} };

        // On POSIX systems a directory can be opened for reading, so a successful open alone would
        // not rule one out.
        if (file.isDirectory() || ! input.openedOk())
        {
            err ("tfu pack: cannot read " + positional[i] + "\n");
            return 1;
        }

        // Reads into the entry, up to the limit that belongs to the updater's own package code. An
        // image above it stops the packing instead of being cut short.
        if (! FirmwarePackages::readAtMost (input, FirmwarePackages::maxImageBytes, image.content))
        {
            err ("tfu pack: " + positional[i] + " is larger than the updater accepts\n");
            return 1;
        }

        images.push_back (std::move (image));
    }

    const auto audit = auditPackage (digestListName, images, machine);

    // Every problem is printed before the command gives up, so the user can mend them in one go.
    // Warnings are printed only when there are no problems, and they do not stop the packing.
    for (const auto& problem : audit.problems)
        err ("tfu pack: " + problem + "\n");

    if (! audit.problems.isEmpty())
        return 1;

    for (const auto& warning : audit.warnings)
        err ("tfu pack: warning: " + warning + "\n");

    const auto compression =
        arguments.has ("--deflate") ? PackageWriter::Compression::deflated : PackageWriter::Compression::stored;
    // Both are declared outside the block below because write() uses them after it. The signing
    // data is made from the key, and being declared later it is also destroyed first.
    std::unique_ptr<MinisignSecretKey> key;
    std::unique_ptr<PackageWriter::Signing> signing;

    if (arguments.has ("--sign"))
    {
        juce::String problem;
        // Read here again because the machine argument keeps the loaded updater but not the
        // document's text. Reaching this point with --definitions means --device was given too, as
        // readMachineArgument() refuses one without the other.
        const auto document = tfu::readDocumentArgument (arguments.has ("--definitions")
                                                             ? juce::StringArray (arguments.getValue ("--definitions"))
                                                             : juce::StringArray());
        // The device name is empty without --device, and the device is then worked out from the
        // images. The signature needs a device, so finding none ends the command.
        const auto device =
            PackageSigning::findDevice (document.text, machine.deviceName, imageNames, digestListName, problem);

        if (device.isEmpty())
            return failure ("pack", problem);

        key = PackageSigning::loadKey (fileFromArgument (arguments.getValue ("--sign")), problem);

        if (key == nullptr)
            return failure ("pack", arguments.getValue ("--sign") + ": " + problem);

        signing = std::make_unique<PackageWriter::Signing> (PackageWriter::Signing{*key, device});
    }

    // Without --sign the signing pointer is null and the package is written unsigned.
    if (auto problem =
            PackageWriter::write (fileFromArgument (positional[0]), digestListName, images, compression, signing.get());
        problem.isNotEmpty())
    {
        err ("tfu pack: " + problem + "\n");
        return 1;
    }

    return 0;
}

// Handles each package on its own: a rejected one is reported and the loop goes on, so there is a
// line or a JSON entry for every path. The exit status is settled at the end from two flags
// gathered on the way.
int verify (const juce::StringArray& args)
{
    const Arguments arguments (args, {"--device", "--definitions", "--trust-key"}, {"--json", "--require-signature"});
    const bool json = arguments.has ("--json");

    if (helpRequested (arguments, verifyUsage))
        return 0;

    if (arguments.getError().isNotEmpty())
        return usageError ("verify", arguments.getError());

    if (arguments.getPositional().isEmpty())
        return usageError ("verify", "needs at least one package");

    const auto machine = readMachineArgument (arguments);

    if (machine.usageProblem.isNotEmpty())
        return usageError ("verify", machine.usageProblem);

    if (machine.documentProblem.isNotEmpty())
    {
        if (json)
            return failure ("verify", machine.documentProblem, true);

        err ("tfu verify: " + machine.documentProblem + "\n");
        return 1;
    }

    juce::String keysProblem;
    const auto keys = PackageSigning::trustedKeys (arguments, "verify", keysProblem);

    if (keys == nullptr)
        return usageError ("verify", keysProblem);

    // One set of rules serves the whole run. It points to the keys without owning them, so they
    // have to stay alive until the loop is over.
    const PackageSignature::Rules rules{keys.get(), machine.deviceName, arguments.has ("--require-signature")};
    bool allSound = true, allSigned = true;
    juce::Array<juce::var> packages;

    for (const auto& path : arguments.getPositional())
    {
        const auto file = fileFromArgument (path);
        const auto verification = FirmwarePackages::verify (file, rules);

        if (! verification.isAccepted())
        {
            // A rejected package gets the same keys as an accepted one, with null for what is not
            // known and an empty list of warnings, so readers need not handle two shapes.
            if (json)
                packages.add (jsonObject ({{"path", path},
                                           {"version", {}},
                                           {"images", {}},
                                           {"rejected", verification.problem},
                                           {"signature", {}},
                                           {"warnings", juce::Array<juce::var>()}}));
            else
                out (TerminalText::escape (path + ": rejected: " + verification.problem) + "\n");

            allSound = false;
            // allSigned is left alone for a rejected package. That does no harm, because allSound
            // is now false and decides the exit status first.
            continue;
        }

        const auto version = MIDIPortsSelector::intVersionToString (verification.version);
        const auto imageCount =
            juce::String (verification.imageCount) + (verification.imageCount == 1 ? " image" : " images");

        if (! json)
            out (TerminalText::escape (path + ": version " + version + " (" + imageCount + ")") + "\n"
                 + TerminalText::escape (path + ": " + verification.signature.describe()) + "\n");

        allSigned = allSigned && verification.signature.isTrusted();

        std::vector<PackageWriter::Entry> images;
        juce::StringArray warnings;

        // The verification hands over a list of images, not their contents, so they are read a
        // second time for the audit. If that fails the reason becomes a warning and the audit is
        // skipped, since it would judge an incomplete set.
        if (auto problem = readImages (file, verification, images); problem.isNotEmpty())
        {
            warnings.add (problem);
        }
        else
        {
            const auto audit = auditPackage (verification.digestListName, images, machine);
            // The package has been accepted by now, so even what pack() would refuse is given as a
            // warning. A version ending in p0 therefore leaves pack() with status 0 but verify()
            // with 1.
            warnings.addArray (audit.problems);
            warnings.addArray (audit.warnings);
        }

        if (json)
            packages.add (jsonObject ({{"path", path},
                                       {"version", version},
                                       {"images", verification.imageCount},
                                       {"rejected", {}},
                                       {"signature", signatureJson (verification.signature)},
                                       {"warnings", jsonArray (warnings)}}));
        else
            for (const auto& warning : warnings)
                out (TerminalText::escape (path + ": warning: " + warning) + "\n");

        allSound = allSound && warnings.isEmpty();
    }

    if (json)
        outJson (jsonObject ({ { "packages", packages } }));

    // Unsoundness outranks a missing signature. Two accepted packages without warnings, one of
    // them unsigned, give 3; if the other one has a warning, the result is 1.
    return !allSound ? 1 : allSigned ? 0 : 3;
}

// Leaves the search to FirmwareUpdater and prints what it found. Packages that are left out reach
// this function through the filter's callback, with a reason.
int list (const juce::StringArray& args)
{
    const Arguments arguments (args, {"--device", "--definitions", "--trust-key"}, {"--json", "--require-signature"});
    const bool json = arguments.has ("--json");

    if (helpRequested (arguments, listUsage))
        return 0;

    if (arguments.getError().isNotEmpty())
        return usageError ("list", arguments.getError());

    if (arguments.getPositional().isEmpty())
        return usageError ("list", "needs at least one path");

    juce::String keysProblem;
    const auto keys = PackageSigning::trustedKeys (arguments, "list", keysProblem);

    if (keys == nullptr)
        return usageError ("list", keysProblem);

    const auto machine = readMachineArgument (arguments);

    if (machine.usageProblem.isNotEmpty())
        return usageError ("list", machine.usageProblem);

    if (machine.documentProblem.isNotEmpty())
        return failure ("list", machine.documentProblem, json);

    juce::Array<juce::var> skipped;
    // The callback writes into the skipped list by reference, so that list is declared before the
    // filter and has to outlive the search. In text mode each reason goes straight to standard
    // error, which keeps standard output to the versions.
    const FirmwareUpdater::PackageFilter filter {
        machine.machine(), machine.deviceName,
        [json, &skipped] (const juce::String& origin, const juce::String& reason)
        {
            if (json)
                skipped.add (jsonObject ({ { "package", origin }, { "reason", reason } }));
            else
                err (TerminalText::escape ("tfu list: " + origin + " skipped: " + reason) + "\n");
        }
    };

    FirmwareUpdater::FirmwareStreams streams;
    // The last two arguments do different work: the rules judge signatures, and the filter holds
    // the machine whose images a package must have. The device name goes into both.
    FirmwareUpdater::findFirmwareStreams (arguments.getPositional(), streams,
                                          {keys.get(), machine.deviceName, arguments.has ("--require-signature")}, filter);

    if (streams.empty())
        return failure ("list", "no package found", json);

    juce::Array<juce::var> versions;

    // Printed in the order of the container, whose key is the version as a number; it is turned
    // back into text for the reader.
    for (const auto& [version, package] : streams)
    {
        const auto versionText = MIDIPortsSelector::intVersionToString (version);

        if (json)
            versions.add (jsonObject ({{"version", versionText},
                                       {"package", package->getOrigin()},
                                       {"signature", signatureJson (package->getSignature())}}));
        else
            out (versionText + "\t" + TerminalText::escape (package->getOrigin()) + "\t"
                 + TerminalText::escape (package->getSignature().describe()) + "\n");
    }

    if (json)
        outJson (jsonObject ({ { "versions", versions }, { "skipped", skipped } }));

    return 0;
}

// Turns the arguments into a model, a version and a size, and has DemoPackages write the file.
// Each value is checked before that, so a usage error leaves no output behind.
int demoPackage (const juce::StringArray& args)
{
    const Arguments arguments (args, { "--model", "--version", "--payload-bytes" }, {});

    if (helpRequested (arguments, demoUsage))
        return 0;

    if (arguments.getError().isNotEmpty())
        return usageError ("demo-package", arguments.getError());

    if (arguments.getPositional().size() != 1)
        return usageError ("demo-package", "needs exactly one output file");

    if (! arguments.has ("--model") || ! arguments.has ("--version"))
        return usageError ("demo-package", "needs --model and --version");

    // Set by the call below. The model returned is meaningful only if this comes back true, so it
    // must be tested before the model is used.
    bool known = false;
    const auto model = SimulatedInstrument::modelFromName (arguments.getValue ("--model"), known);

    if (! known)
        return usageError ("demo-package",
                           "unknown model " + arguments.getValue ("--model").quoted() + " ("
                               + DeviceProfiles::shortNamesText() + ")");

    const auto version = arguments.getValue ("--version");

    if (auto problem = DemoPackages::checkVersion (version); problem.isNotEmpty())
        return usageError ("demo-package", problem);

    // The default is turned into text so that it takes the same way through the range check as a
    // number typed by the user. 0, or a number above the maximum, gives no value.
    const auto payloadBytes = NumberText::toWhole (
        arguments.getValue ("--payload-bytes", juce::String (DemoPackages::defaultPayloadBytes)), 1,
        DemoPackages::maximumPayloadBytes);

    // The limit is written out in this message and in the usage text, so both must follow if
    // DemoPackages::maximumPayloadBytes changes.
    if (! payloadBytes.has_value())
        return usageError ("demo-package", "--payload-bytes takes a number from 1 to 1048576");

    if (auto problem = DemoPackages::write (fileFromArgument (arguments.getPositional()[0]), model, version, *payloadBytes);
        problem.isNotEmpty())
    {
        err ("tfu demo-package: " + problem + "\n");
        return 1;
    }

    // As tfu pack warns: the version the digest list's name would carry.
    if (auto warning = PackageAudit::warnAboutVersion ("demo-fw-" + version + ".sha"); warning.isNotEmpty())
        err ("tfu demo-package: warning: " + warning + "\n");

    // Reached after a warning as well, because the package has been written by then and the
    // warning concerns a later installation.
    return 0;
}
} // namespace tfu
