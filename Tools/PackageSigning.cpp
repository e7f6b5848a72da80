/*
 * Helpers for the package commands: they load a secret key, settle which device a set of images
 * belongs to, build the set of trusted keys and create a new file. The functions share no state
 * and do not call one another. Failure comes back as text, through a reference parameter or, from
 * writeNewFile, as the result, where an empty text means success.
 */
#include "PackageSigning.h"

#include "DefinitionReport.h"
#include "FirmwareTrust.h"
#include "PackageAudit.h"
#include "PasswordPrompt.h"
#include "packages/FirmwarePackages.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace PackageSigning
{
std::unique_ptr<MinisignSecretKey> loadKey (const juce::File& file, juce::String& problem)
{
    juce::String passwordProblem;
    auto key = MinisignSecretKey::load (
        file, [&] { return PasswordPrompt::read ("Password of " + file.getFileName() + ": ", false, passwordProblem); },
        problem);

    // The prompt's reason is the cause when no password could be had, so it replaces whatever load
    // put in problem.
    if (key == nullptr && passwordProblem.isNotEmpty())
        problem = passwordProblem;

    return key;
}

juce::String findDevice (const juce::String& documentText, const juce::String& deviceName,
                         const juce::StringArray& imageNames, const juce::String& digestListName, juce::String& problem)
{
    const auto version = versionTextFromFileName (digestListName);
    // A named device is the only candidate, but it still has to pass the same test as the
    // document's own devices.
    const auto candidates = deviceName.isNotEmpty() ? juce::StringArray (deviceName)
                                                    : FirmwareUpdater::getAvailableDeviceNames (documentText, false);
    juce::StringArray fitting, reasons;

    for (const auto& candidate : candidates)
    {
        const auto loaded = tfu::loadDefinitions (documentText, candidate, false);
        const auto* machine = loaded.updater != nullptr ? loaded.updater->getStatesMachine() : nullptr;

        if (machine == nullptr)
        {
            reasons.add ("no machine for device '" + candidate + "'");
            continue;
        }

        // The images a machine requires depend on the version taken from the digest list's file
        // name, so one device can fit for one version and not for another.
        const auto misfits = PackageAudit::checkAgainstMachine (
            imageNames, RequiredImages::find (*machine, version), candidate);

        if (misfits.isEmpty())
            fitting.add (candidate);
        else
            reasons.addArray (misfits);
    }

    // Exactly one fit decides. With none, the reasons gathered from the candidates explain why;
    // with two or more, guessing could sign for the wrong device, so the user has to name it.
    if (fitting.size() == 1)
        return fitting[0];

    problem =
        fitting.isEmpty()
            ? "the images fit no machine of the definition document: " + reasons.joinIntoString ("; ")
            : "the images fit the machines of " + fitting.joinIntoString (", ") + ": name the device with --device";
    return {};
}

std::shared_ptr<TrustedKeys> trustedKeys (const tfu::Arguments& arguments, const juce::String& command,
                                          juce::String& usageProblem)
{
    juce::StringArray notes;
    auto keys = FirmwareTrust::standardKeys (notes);

    for (const auto& note : notes)
        tfu::err ("tfu " + command + ": warning: " + note + "\n");

    if (arguments.has ("--trust-key"))
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (arguments.getValue ("--trust-key"));
        const auto said = FirmwareTrust::trustKeyFile (*keys, file, usageProblem);

        // The problem text, not the returned sentence, tells whether the file was taken.
        if (usageProblem.isNotEmpty())
        {
            usageProblem = "--trust-key: " + usageProblem;
            return nullptr;
        }

        tfu::err ("tfu " + command + ": " + said + "\n");
    }

    return keys;
}

juce::String writeNewFile (const juce::File& file, const juce::String& text, int mode)
{
    // O_EXCL makes the check for an existing file and its creation one step, so no other program
    // can slip a file in between. The process's umask may still take bits away from mode.
    const int descriptor =
        ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);

    if (descriptor < 0)
        return "cannot write " + file.getFullPathName() + ": " + juce::String (std::strerror (errno));

    const auto* bytes = text.toRawUTF8();
    auto left = text.getNumBytesAsUTF8();
    bool written = true;

    while (left > 0 && written)
    {
        const auto count = ::write (descriptor, bytes, left);

        if (count < 0 && errno == EINTR)
            continue;

        // A write may take only part of the bytes, so the loop goes on from where it stopped. A
        // count of 0 is a failure too, or the loop could spin for ever.
        written = count > 0;
        bytes += written ? count : 0;
        left -= written ? (size_t)count : 0;
    }

    // The calls stand left of && so that they run even after a failed write: the descriptor is
    // closed either way, and an earlier failure stays a failure.
    written = ::fsync (descriptor) == 0 && written;
    written = ::close (descriptor) == 0 && written;
    return written ? juce::String() : "cannot write " + file.getFullPathName();
}
} // namespace PackageSigning
