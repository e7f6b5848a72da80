/*
 * Implements two subcommands: one makes a signing key pair, the other signs a firmware package in
 * place. Both check the command line first and leave writing to the end, so an early failure
 * leaves the files on disk as they were. Helpers report through a shared problem string, and each
 * step returns at once when it fails. The signing command takes the package apart into entries in
 * memory, verifies them without the old signature, and writes the same entries back with a new
 * one.
 */
#include "Commands.h"

#include "DefinitionReport.h"
#include "PackageSigning.h"
#include "PasswordPrompt.h"
#include "packages/FirmwarePackages.h"
#include "packages/PackageSignature.h"
#include "packages/PackageWriter.h"
#include "packages/RegularFileStream.h"

#include <sodium.h>

#include <vector>

namespace
{
// A relative path is resolved against the working directory; getChildFile() returns an absolute
// path as it is.
juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

const char* const keygenUsage =
    "usage: tfu keygen NAME [--no-password]\n\n"
    "Makes a new Ed25519 key pair in minisign's formats: NAME.pub, the public key that\n"
    "updaters are to trust (built in with the CMake option TFU_TRUSTED_KEYS, or put into\n"
    "<prefix>/share/quarn7-updater/keys/), and NAME.key, the secret key, encrypted with a\n"
    "password as minisign does it (scrypt) unless --no-password. The key's name, shown to\n"
    "owners, is NAME's last part (letters, digits, '.', '_', '-'). The password comes from\n"
    "TFU_KEY_PASSWORD when it is set, else it is typed twice on the terminal, without echo;\n"
    "never from the command line. Refuses to replace a file. Keep NAME.key offline.\n";

const char* const signUsage =
    "usage: tfu sign PACKAGE --key KEYFILE [--device NAME [--definitions FILE]]\n\n"
    "Signs a firmware package with a secret key (of tfu keygen or minisign -G): adds the\n"
    "entry DIGESTLIST.minisig, a minisign signature of the digest list whose trusted comment\n"
    "names the device and the digest list, or replaces the package's signature. The device\n"
    "is the one whose machine (in FILE, else the built-in document) asks for exactly the\n"
    "package's images, or NAME. An encrypted key's password comes from TFU_KEY_PASSWORD or\n"
    "the terminal. Prints PACKAGE: signed with the key ID for DEVICE.\n";
} // namespace

namespace tfu
{
int keygen (const juce::StringArray& args)
{
    const Arguments arguments (args, {}, {"--no-password"});

    // Help is answered before errors are looked at, so it is shown even beside a mistaken option.
    if (arguments.wantsHelp())
    {
        out (keygenUsage);
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("keygen", arguments.getError());

    if (arguments.getPositional().size() != 1)
        return usageError ("keygen", "needs the key's NAME");

    const auto base = fileFromArgument (arguments.getPositional()[0]);

    if (auto problem = TrustedKeys::checkName (base.getFileName()); problem.isNotEmpty())
        return usageError ("keygen", problem);

    // The suffix is appended to the full name. Replacing the extension instead would turn
    // "studio.v2" into "studio.pub" and lose part of the key's name.
    const auto publicFile = base.getSiblingFile (base.getFileName() + ".pub");
    const auto secretFile = base.getSiblingFile (base.getFileName() + ".key");

    // exists() follows links and is false for a link whose target is missing, hence the second
    // test. Checking both files now also spares the user typing a password for a key that could
    // not be saved.
    for (const auto& file : {publicFile, secretFile})
        if (file.exists() || file.isSymbolicLink())
            return failure ("keygen", file.getFullPathName() + " exists already: it is not replaced");

    juce::String problem;
    const auto key = MinisignSecretKey::generate (problem);

    if (key == nullptr)
        return failure ("keygen", problem);

    // No value means a key without a password, which toText() is told by a null pointer.
    std::optional<std::string> password;

    if (!arguments.has ("--no-password"))
    {
        password = PasswordPrompt::read ("Password for the new key: ", true, problem);

        if (!password.has_value())
            return failure ("keygen", problem + " (or --no-password for a key without one)");
    }

    const auto secretText = key->toText (password.has_value() ? &*password : nullptr);

    // Wiped right after its last use, ahead of the returns below. sodium_memzero() is used because
    // a compiler may drop a plain memset on memory that is not read again.
    if (password.has_value())
        sodium_memzero (password->data(), password->size());

    // Empty text is how toText() reports failure; it must not reach the file.
    if (secretText.isEmpty())
        return failure ("keygen", "the key could not be encrypted (not enough memory for scrypt?)");

    // The secret file goes first, with mode 0600, so only its owner can read or write it. This
    // assigns the outer problem variable and declares no new one.
    if (problem = PackageSigning::writeNewFile (secretFile, secretText, 0600); problem.isNotEmpty())
        return failure ("keygen", problem);

    const auto publicKey = key->getPublicKey();

    if (problem = PackageSigning::writeNewFile (publicFile, publicKey.toText(), 0644); problem.isNotEmpty())
    {
        // Without its public half the secret file would be left alone, and the exists check above
        // would refuse the same name on the next try.
        secretFile.deleteFile();
        return failure ("keygen", problem);
    }

    out ("key " + base.getFileName() + " (" + publicKey.getKeyIdText() + "): " + publicFile.getFullPathName() + ", " +
         secretFile.getFullPathName() + "\n");
    return 0;
}

// Order matters here: the package is read, checked and matched to a device before the key is
// loaded, so a password is not asked for a package that cannot be signed. The file is written only
// after the signature has been made.
int sign (const juce::StringArray& args)
{
    const Arguments arguments (args, {"--key", "--device", "--definitions"}, {});

    if (arguments.wantsHelp())
    {
        out (signUsage);
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("sign", arguments.getError());

    if (arguments.getPositional().size() != 1)
        return usageError ("sign", "needs exactly one package");

    if (!arguments.has ("--key"))
        return usageError ("sign", "needs --key KEYFILE");

    if (arguments.has ("--definitions") && !arguments.has ("--device"))
        return usageError ("sign", "--definitions needs --device");

    juce::StringArray documentArgument;

    if (arguments.has ("--definitions"))
        documentArgument.add (arguments.getValue ("--definitions"));

    const auto document = readDocumentArgument (documentArgument);

    if (document.error.isNotEmpty())
        return usageError ("sign", document.error);

    const auto path = arguments.getPositional()[0];
    const auto file = fileFromArgument (path);
    juce::String problem;
    // When this returns null the reason is in problem. Reading is then skipped, and the one check
    // below covers failures of opening and of reading.
    auto stream = RegularFileStream::open (file, problem);

    // Every entry but the old signature, each as it was stored.
    std::vector<PackageWriter::Entry> entries;

    if (stream != nullptr)
        problem = FirmwarePackages::readEntries (
            *stream,
            [&entries] (const juce::String& name, bool deflated, juce::MemoryBlock& content)
            {
                // Dropping the old signature here is what makes signing again a replacement: the
                // new one is appended later, so the package does not gather several. The other
                // entries keep their compression, and their content is moved, not copied.
                if (!PackageSignature::isSignatureEntry (name))
                    entries.push_back (
                        {name, std::move (content),
                         deflated ? PackageWriter::Compression::deflated : PackageWriter::Compression::stored});
            });

    // Closed before the same path is written at the end; some systems do not let an open file be
    // replaced.
    stream.reset();

    if (problem.isNotEmpty())
        return failure ("sign", path + ": " + problem);

    // The archive is rebuilt in memory from the collected entries, so what gets verified is the
    // content that will be written, without the old signature.
    juce::MemoryOutputStream unsignedPackage;

    if (problem = PackageWriter::writeArchive (unsignedPackage, entries); problem.isNotEmpty())
        return failure ("sign", path + ": " + problem);

    const auto verification = FirmwarePackages::verify (unsignedPackage.getData(), unsignedPackage.getDataSize());

    // A package that fails verification is not signed, and the file stays untouched.
    if (!verification.isAccepted())
        return failure ("sign", path + ": not a package the updater accepts: " + verification.problem);

    juce::StringArray imageNames;

    for (const auto& image : verification.images)
        imageNames.add (image.name);

    // An empty name means that no device was settled on, with the reason in problem. The image
    // names come from the verified package.
    const auto device = PackageSigning::findDevice (document.text, arguments.getValue ("--device"), imageNames,
                                                    verification.digestListName, problem);

    if (device.isEmpty())
        return failure ("sign", path + ": " + problem);

    const auto key = PackageSigning::loadKey (fileFromArgument (arguments.getValue ("--key")), problem);

    if (key == nullptr)
        return failure ("sign", arguments.getValue ("--key") + ": " + problem);

    const PackageWriter::Signing signing{*key, device};
    auto signature =
        PackageWriter::makeSignature (verification.digestList, verification.digestListName, signing, problem);

    if (!signature.has_value())
        return failure ("sign", path + ": " + problem);

    // Added only now, because the signature covers the digest list that verification returned. It
    // becomes the archive's last entry.
    entries.push_back (std::move (*signature));

    // Overwrites the package that was read. Its entries are all in memory by now, so nothing more
    // is needed from the old file.
    if (problem = PackageWriter::writeArchive (file, entries); problem.isNotEmpty())
        return failure ("sign", problem);

    out (path + ": signed with the key " + key->getPublicKey().getKeyIdText() + " for the " + device + "\n");
    return 0;
}
} // namespace tfu
