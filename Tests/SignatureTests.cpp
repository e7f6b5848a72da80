/*
 * Checks the signing of firmware packages from the key files up to what the updater offers. Keys
 * are generated afresh, sign the digest list of a tiny package in memory, and the resulting
 * archive goes through FirmwarePackages::verify under rules that name the trusted keys, the device
 * and whether a signature is required. Malformed or altered variants are made by editing a good
 * text or entry in one place, so that the reason given can be compared as well as the refusal.
 * Several tests run the minisign program in a temporary folder to compare its verdict with the
 * code's own; they fail where it is not installed.
 */
#include "BuiltInKeys.h"
#include "TestSupport.h"
#include "engine/FirmwareUpdater.h"
#include "packages/FirmwarePackages.h"
#include "packages/MinisignPublicKey.h"
#include "packages/MinisignSecretKey.h"
#include "packages/MinisignSignature.h"
#include "packages/PackageSignature.h"
#include "packages/PackageWriter.h"
#include "packages/TrustedKeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/wait.h>

namespace
{
using Entry = PackageWriter::Entry;
using Status = PackageSignature::Status;

/** Cheap password hashing for keys that only tests read. */
const MinisignSecretKey::PasswordHashing quickHashing{524288, 16 * 1024 * 1024};

// UTF-8 without the closing null byte, so the size is that of the text and a digest or signature
// covers nothing more.
juce::MemoryBlock bytesOf (const juce::String& text)
{
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Each call makes a different key. EXPECT is used because ASSERT leaves with a plain return, which
// a function with a result cannot do.
std::unique_ptr<MinisignSecretKey> newKey()
{
    juce::String problem;
    auto key = MinisignSecretKey::generate (problem);
    EXPECT_NE (key, nullptr) << problem;
    return key;
}

// Within single quotes the shell takes everything literally except the quote itself. So a quote
// closes the text, adds an escaped one and opens it again: it's becomes 'it'\''s'.
juce::String shellQuoted (const juce::String& text)
{
    return "'" + text.replace ("'", "'\\''") + "'";
}

// The status is the exit code, or -1 if the shell did not exit by itself. A program that is not
// found gives the shell's 127, so a test for 0 also tells whether it is installed.
struct CommandRun
{
    int status = -1;
    juce::String output;
};

/** Runs a shell command line with its standard input from a text; both output streams together. */
CommandRun run (const juce::String& commandLine, const juce::String& input = {})
{
    TestSupport::TemporaryFolder streams;
    EXPECT_TRUE ((streams / "in").replaceWithText (input));
    const auto command = commandLine + " <" + shellQuoted ((streams / "in").getFullPathName()) + " >" +
                         shellQuoted ((streams / "out").getFullPathName()) + " 2>&1";
    const auto status = std::system (command.toRawUTF8());
    return {WIFEXITED (status) ? WEXITSTATUS (status) : -1, (streams / "out").loadFileAsString()};
}

/** The images and the digest list of a small Quarn 7 package of version 1.2.0. */
struct UnsignedPackage
{
    // Each entry copies its bytes, so the two arrays may go with the constructor. The digest list
    // is computed last because it covers the images as they stand; whoever changes an image later
    // has to make a new list.
    UnsignedPackage()
    {
        const juce::uint8 dsp[] = {0xF0, 0x00, 0x20, 0x32, 0x01, 0xF7};
        const juce::uint8 panel[] = {0xF0, 0x00, 0x20, 0x32, 0x02, 0x10, 0xF7};
        images = {{"quarn7-fw2-1.2.0.syx", {dsp, sizeof (dsp)}}, {"quarn7-fw3-1.2.0.syx", {panel, sizeof (panel)}}};
        digestList = bytesOf (PackageWriter::makeDigestList (images));
    }

    // Puts the images first, then the list, then the extras in the order given, and leaves the
    // package itself unchanged. With one signature that makes 2 + 1 + 1 = 4 entries.
    std::vector<Entry> entriesWith (std::vector<Entry> extra) const
    {
        auto entries = images;
        entries.push_back ({listName, digestList});

        for (auto& entry : extra)
            entries.push_back (std::move (entry));

        return entries;
    }

    juce::String listName{"quarn7-fw-1.2.0.sha"};
    std::vector<Entry> images;
    juce::MemoryBlock digestList;
};

/** The file's text with the bytes of its base64 line (its second) changed by change. */
juce::String withBytesChanged (const juce::String& text, const std::function<void (juce::MemoryBlock&)>& change)
{
    // Trimming the end keeps the closing line break from counting as another empty line; one break
    // is put back at the end. The other lines stay as they were, so a signature or checksum over
    // the changed bytes is not renewed.
    auto lines = juce::StringArray::fromLines (text.trimEnd());
    juce::MemoryOutputStream decoded;
    juce::Base64::convertFromBase64 (decoded, lines[1]);
    auto bytes = decoded.getMemoryBlock();
    change (bytes);
    lines.set (1, juce::Base64::toBase64 (bytes.getData(), bytes.getSize()));
    return lines.joinIntoString ("\n") + "\n";
}

/** The file's text with bytes of the base64 line changed, from index on. */
juce::String changedBytes (const juce::String& text, int index, const std::vector<juce::uint8>& values)
{
    // The decoded bytes have to reach at least to index + values.size(), as the block's operator[]
    // does not check the range. The length stays the same, so a reader gets past its length check
    // to the bytes that were changed.
    return withBytesChanged (text,
                             [&] (juce::MemoryBlock& bytes)
                             {
                                 for (size_t i = 0; i < values.size(); ++i)
                                     bytes[(size_t)index + i] = (char)values[i];
                             });
}

/** The file's text with one bit of the byte at index of its base64 line flipped: unlike a value
    written there, never the byte it already was. */
juce::String flippedBit (const juce::String& text, int index)
{
    return withBytesChanged (text, [&] (juce::MemoryBlock& bytes) { bytes[(size_t)index] = (char)(bytes[(size_t)index] ^ 0x01); });
}

juce::MemoryBlock archive (const std::vector<Entry>& entries)
{
    // writeArchive returns the problem as text, so an empty one is success. A failure is noted
    // here, and the caller still gets whatever was written.
    juce::MemoryOutputStream output;
    EXPECT_EQ (PackageWriter::writeArchive (output, entries), "");
    return output.getMemoryBlock();
}

FirmwarePackages::Verification verifyBytes (const juce::MemoryBlock& bytes, const PackageSignature::Rules& rules)
{
    return FirmwarePackages::verify (bytes.getData(), bytes.getSize(), rules);
}
} // namespace

//==============================================================================
TEST (MinisignFormats, KeysAndSignaturesReadBackWhatTheyWrite)
{
    // Writes a public key, a signature and both forms of a secret key as text and reads them back.
    // Equal IDs alone would not prove equal keys, so the key bytes are compared too, and
    // signatures are verified across the copies.
    auto key = newKey();
    const auto publicKey = key->getPublicKey();
    const auto publicText = publicKey.toText();
    EXPECT_TRUE (publicText.startsWith ("untrusted comment: minisign public key " + publicKey.getKeyIdText() + "\n"));

    juce::String problem;
    const auto readPublic = MinisignPublicKey::parse (publicText.toRawUTF8(), publicText.getNumBytesAsUTF8(), problem);
    ASSERT_TRUE (readPublic.has_value()) << problem;
    EXPECT_EQ (readPublic->getKeyId(), publicKey.getKeyId());
    EXPECT_EQ (readPublic->getKey(), publicKey.getKey());

    const auto message = bytesOf ("a digest list");
    const auto signature = key->sign (message.getData(), message.getSize(), "trusted words", "untrusted words");
    const auto signatureText = signature.toText();
    const auto readSignature =
        MinisignSignature::parse (signatureText.toRawUTF8(), signatureText.getNumBytesAsUTF8(), problem);
    ASSERT_TRUE (readSignature.has_value()) << problem;
    EXPECT_EQ (readSignature->trustedComment, "trusted words");
    // Checked with the public key that was read back, so this line depends on both parsers having
    // kept every byte.
    EXPECT_EQ (readSignature->verify (*readPublic, message.getData(), message.getSize()), "");

    // Each secret key file form reads back as the same key: the signatures it makes verify.
    const std::string password ("correct horse");

    // The null pointer writes the key without a password, the other one encrypts it with the cheap
    // hashing. The callback offers the password in both rounds; an unencrypted key has no use for
    // it.
    for (const auto* protection : {(const std::string*)nullptr, &password})
    {
        const auto secretText = key->toText (protection, quickHashing);
        const auto readSecret = MinisignSecretKey::parse (
            secretText.toRawUTF8(), secretText.getNumBytesAsUTF8(),
            [&] { return std::optional<std::string> (password); }, problem);
        ASSERT_NE (readSecret, nullptr) << problem;
        EXPECT_EQ (readSecret->getPublicKey().getKeyId(), publicKey.getKeyId());
        const auto again = readSecret->sign (message.getData(), message.getSize(), "t", "u");
        // The copy signs and the original public key verifies, which can succeed only if the
        // secret part came back unchanged.
        EXPECT_EQ (again.verify (publicKey, message.getData(), message.getSize()), "");
    }
}

// Tells three answers apart: a wrong password, none given, and a key that needs none. The
// callbacks use the comma operator to note that they were called before they return their answer.
TEST (MinisignFormats, AnEncryptedKeyNeedsItsPassword)
{
    auto key = newKey();
    const std::string password ("correct horse");
    const auto text = key->toText (&password, quickHashing);
    juce::String problem;
    bool asked = false;

    EXPECT_EQ (MinisignSecretKey::parse (
                   text.toRawUTF8(), text.getNumBytesAsUTF8(),
                   [&] { return asked = true, std::optional<std::string> ("battery staple"); }, problem),
               nullptr);
    // Shows that the refusal came after the question, so it was the password that failed and not
    // the file's form. The message leaves both causes open.
    EXPECT_TRUE (asked);
    EXPECT_EQ (problem, "wrong password (or a damaged key)");

    EXPECT_EQ (MinisignSecretKey::parse (
                   text.toRawUTF8(), text.getNumBytesAsUTF8(), [] { return std::optional<std::string>(); }, problem),
               nullptr);
    EXPECT_EQ (problem, "the key is encrypted and no password was given");

    // A key without password is read without asking.
    asked = false;
    // The callback would give no password, so the parse can succeed only if the key is readable
    // without one; asked then confirms that the callback was not used.
    const auto plain = key->toText (nullptr);
    EXPECT_NE (MinisignSecretKey::parse (
                   plain.toRawUTF8(), plain.getNumBytesAsUTF8(),
                   [&] { return asked = true, std::optional<std::string>(); }, problem),
               nullptr);
    EXPECT_FALSE (asked);
}

TEST (MinisignFormats, MalformedFilesAreRefusedWithAReason)
{
    auto key = newKey();
    const auto message = bytesOf ("list");
    const auto good = key->sign (message.getData(), message.getSize(), "trusted", "untrusted").toText();
    const auto lines = juce::StringArray::fromLines (good.trimEnd());
    const auto publicText = key->getPublicKey().toText();
    const auto publicLines = juce::StringArray::fromLines (publicText.trimEnd());

    // Replaces one of the four lines and keeps the other three good, so a refusal comes from that
    // line. The lines count from 0: the untrusted comment, the signature, the trusted comment and
    // the signature over that comment.
    auto signatureWith = [&] (int index, const juce::String& replacement)
    {
        auto changed = lines;
        changed.set (index, replacement);
        return changed.joinIntoString ("\n") + "\n";
    };

    // The first two decoded bytes name the algorithm. Only they change, so length and base64 stay
    // right and the check of the algorithm is what has to refuse the text.
    auto withAlgorithm = [] (const juce::String& text, const char* algorithm)
    {
        auto changed = juce::StringArray::fromLines (text.trimEnd());
        juce::MemoryOutputStream decoded;
        juce::Base64::convertFromBase64 (decoded, changed[1]);
        auto bytes = decoded.getMemoryBlock();
        bytes[0] = algorithm[0];
        bytes[1] = algorithm[1];
        changed.set (1, juce::Base64::toBase64 (bytes.getData(), bytes.getSize()));
        return changed.joinIntoString ("\n") + "\n";
    };

    struct Case
    {
        const char* what;
        juce::String text;
        const char* reason;
    };

    // Several entries are good base64 of the wrong length. The first 40 characters of the
    // signature line decode to 30 bytes where 2 + 8 + 64 = 74 are needed, and the last line
    // without its first 4 characters gives 61 instead of 64. The control characters would change
    // the title of a terminal that prints the comment. In the last entry the added blank lines are
    // harmless in themselves, as the check after the loop shows, so the size alone is at fault.
    const Case signatureCases[] = {
        {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", "not a minisign signature"},
        {"no untrusted comment", signatureWith (0, "comment: x"), "the first line is not an untrusted comment"},
        {"no trusted comment", signatureWith (2, "trusted: x"), "the third line is not a trusted comment"},
        {"a comment over 1024 bytes", signatureWith (2, "trusted comment: " + juce::String::repeatedString ("x", 1025)),
         "the third line is not a trusted comment"},
        {"base64 with a bad character", signatureWith (1, lines[1].replaceSection (5, 1, "*")), "not the base64"},
        {"base64 without its padding", signatureWith (1, lines[1].trimCharactersAtEnd ("=")), "not the base64"},
        {"base64 of fewer bytes", signatureWith (1, lines[1].substring (0, 40)), "not the base64"},
        {"base64 with text after it", signatureWith (1, lines[1] + " x"), "not the base64"},
        {"base64 with a space inside", signatureWith (1, lines[1].replaceSection (8, 0, " ")), "not the base64"},
        {"a global signature of other length", signatureWith (3, lines[3].substring (4)),
         "the trusted comment's signature is not the base64"},
        {"minisign's legacy algorithm", withAlgorithm (good, "Ed"), "legacy kind"},
        {"an unknown algorithm", withAlgorithm (good, "XY"), "unknown algorithm"},
        {"a control character", signatureWith (2, "trusted comment: a\x1b]0;title\x07"), "not printable ASCII"},
        {"a tab", signatureWith (2, "trusted comment: a\tb"), "not printable ASCII"},
        {"a byte over 127", signatureWith (2, juce::String::fromUTF8 ("trusted comment: caf\xc3\xa9")),
         "not printable ASCII"},
        {"a lone carriage return", signatureWith (2, "trusted comment: a\rb"), "not printable ASCII"},
        {"more than 4096 bytes", good + juce::String::repeatedString ("\n", 4096), "no larger than 4096 bytes"},
    };

    for (const auto& c : signatureCases)
    {
        juce::String problem;
        EXPECT_FALSE (MinisignSignature::parse (c.text.toRawUTF8(), c.text.getNumBytesAsUTF8(), problem).has_value())
            << c.what;
        // The reason has to match as well; otherwise a text refused for another cause would pass
        // unnoticed.
        EXPECT_TRUE (problem.contains (c.reason)) << c.what << ": " << problem;
    }

    // Windows line ends and blank lines at the end are no fault.
    juce::String problem;
    // Each line end becomes a carriage return and a line feed, and two blank lines follow, one of
    // each kind. A carriage return within a comment, as in the table above, is still refused.
    const auto crlf = good.replace ("\n", "\r\n") + "\r\n\n";
    EXPECT_TRUE (MinisignSignature::parse (crlf.toRawUTF8(), crlf.getNumBytesAsUTF8(), problem).has_value()) << problem;

    // The algorithm names differ between the two kinds of file: the letters ED, refused here, are
    // not among the names refused for signatures above. In the short case 4 characters less leave
    // 39 of the 42 bytes, 2 + 8 + 32, that a public key takes.
    const Case keyCases[] = {
        {"one line", publicLines[1], "not a minisign public key"},
        {"no comment", "comment\n" + publicLines[1], "not a minisign public key"},
        {"short base64", publicLines[0] + "\n" + publicLines[1].substring (4), "not the base64"},
        {"an unknown algorithm", withAlgorithm (publicText, "ED"), "unknown algorithm"},
        {"a control character", publicLines[0] + "\x01\n" + publicLines[1], "not printable ASCII"},
    };

    for (const auto& c : keyCases)
    {
        EXPECT_FALSE (MinisignPublicKey::parse (c.text.toRawUTF8(), c.text.getNumBytesAsUTF8(), problem).has_value())
            << c.what;
        EXPECT_TRUE (problem.contains (c.reason)) << c.what << ": " << problem;
    }
}

TEST (MinisignFormats, HostileSecretKeysAreRefusedBeforeAnyWork)
{
    // A key that asks scrypt for 2^40 operations and bytes (the limits sit at bytes 38 and 46).
    auto key = newKey();
    const std::string password ("pw");
    // The two numbers are little-endian and 8 bytes long. In each the sixth byte is 1, which is
    // worth 256 to the power of 5, or 2^40. Two bytes each for three algorithm names and 32 of
    // salt come before them, which makes 38. The password is right and the rest of the key
    // unchanged, so the limits are all that can be refused.
    const auto text =
        changedBytes (key->toText (&password, quickHashing), 38, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0});
    juce::String problem;
    bool asked = false;

    EXPECT_EQ (MinisignSecretKey::parse (
                   text.toRawUTF8(), text.getNumBytesAsUTF8(),
                   [&] { return asked = true, std::optional<std::string> (password); }, problem),
               nullptr);
    // The limits are judged before the password is asked for, so no hashing with them can have
    // begun.
    EXPECT_FALSE (asked);
    EXPECT_EQ (problem, "the key's password hashing asks for more work or memory than minisign's own keys");
}

//==============================================================================
TEST (TrustedKeys, TheBuildCarriesTheKeysItIsGivenUnderTheirFilesNames)
{
    // The list is compiled into the program. Its one entry takes its name from the key file
    // without the extension, test-maker.pub giving test-maker.
    const auto& builtIn = BuiltInKeys::list();
    ASSERT_EQ (builtIn.size(), 1u);
    EXPECT_STREQ (builtIn[0].name, "test-maker");

    juce::String problem;
    // The text ends with a null byte, which strlen leaves out, as the parser takes a pointer and a
    // length.
    const auto key = MinisignPublicKey::parse (builtIn[0].text, std::strlen (builtIn[0].text), problem);
    ASSERT_TRUE (key.has_value()) << problem;
    const auto file = juce::File (TFU_TEST_KEYS_FOLDER).getChildFile ("test-maker.pub");
    EXPECT_EQ (key->getKeyId(), MinisignPublicKey::load (file, problem)->getKeyId());
}

// The order of the calls matters: the second file holds the same key as the first, so it is
// refused only because that one was added before, and the message gives the name under which the
// key is known.
TEST (TrustedKeys, NamesComeFromTheFilesAndKeysAreNotTrustedTwice)
{
    TestSupport::TemporaryFolder folder;
    auto key = newKey();
    EXPECT_TRUE ((folder / "trelvo-2026.pub").replaceWithText (key->getPublicKey().toText()));
    EXPECT_TRUE ((folder / "again.pub").replaceWithText (key->getPublicKey().toText()));
    // A key of its own, so that the file can be refused for its name alone and not as a key that
    // is trusted already.
    EXPECT_TRUE ((folder / "bad name!.pub").replaceWithText (newKey()->getPublicKey().toText()));

    TrustedKeys keys;
    EXPECT_EQ (keys.addFile (folder / "trelvo-2026.pub", "test"), "");
    ASSERT_NE (keys.find (key->getPublicKey().getKeyId()), nullptr);
    EXPECT_EQ (keys.find (key->getPublicKey().getKeyId())->name, "trelvo-2026");
    EXPECT_TRUE (keys.addFile (folder / "again.pub", "test").contains ("trusted already, as trelvo-2026"));
    EXPECT_TRUE (keys.addFile (folder / "bad name!.pub", "test").contains ("letters, digits"));
    EXPECT_EQ (keys.addFile (folder / "missing.pub", "test"), "cannot be opened");
    // The three refused files have left nothing behind in the list.
    EXPECT_EQ (keys.getKeys().size(), 1u);
}

TEST (TrustedKeys, OnlyAFolderThatOnlyRootCanChangeIsTrusted)
{
    // Root owns what it writes: the other half of the rule (a folder the user may change) is
    // what every test run as another user shows. Under the working folder (the build tree), not
    // the temporary folder, which everyone may write.
    struct Scratch
    {
        // The random part of the name keeps test runs in the same working folder apart, and the
        // destructor removes the folder on every way out of the test, a failed ASSERT included.
        juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile ("keys-" + juce::Uuid().toString());
        ~Scratch() { folder.deleteRecursively(); }
    } temporary;
    // The variable root is the parent folder of the keys, not the user of that name. It is there
    // so that its mode can be changed while the key folder keeps its own.
    const auto root = temporary.folder.getChildFile ("share");
    const auto folder = root.getChildFile ("keys");
    ASSERT_TRUE (folder.createDirectory());
    ::chmod (temporary.folder.getFullPathName().toRawUTF8(), 0755);
    ::chmod (root.getFullPathName().toRawUTF8(), 0755);
    ::chmod (folder.getFullPathName().toRawUTF8(), 0755);

    auto key = newKey();
    const auto file = folder.getChildFile ("trelvo.pub");
    ASSERT_TRUE (file.replaceWithText (key->getPublicKey().toText()));
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    // Who runs the test and where decides which half is checked. The probe adds the scratch
    // folder, which holds no key file: an empty answer means that neither it nor the folders above
    // it were objected to. Only then can the refusals below be put down to the single change each
    // step makes.
    const bool rootRuns = ::geteuid() == 0;
    const bool chainIsSafe = TrustedKeys().addSystemFolder (temporary.folder).isEmpty();

    if (rootRuns && chainIsSafe)
    {
        TrustedKeys keys;
        EXPECT_EQ (keys.addSystemFolder (folder), juce::StringArray());
        EXPECT_NE (keys.find (key->getPublicKey().getKeyId()), nullptr);

        // A key file others may write, a link, and a folder others may write are each left out.
        ::chmod (file.getFullPathName().toRawUTF8(), 0666);
        // The file was good a moment ago and only its mode changed to 0666. The mode is put back
        // right after, as the next step needs this key to be accepted again.
        EXPECT_TRUE (TrustedKeys().addSystemFolder (folder).joinIntoString ("\n").contains (
            "trelvo.pub is not trusted: may be changed by others than root"));
        ::chmod (file.getFullPathName().toRawUTF8(), 0644);

        const auto elsewhere = temporary.folder.getChildFile ("elsewhere.pub");
        ASSERT_TRUE (elsewhere.replaceWithText (newKey()->getPublicKey().toText()));
        // The target is a regular key file written by root in a folder that passed the probe, so
        // the link itself is the only thing left to object to.
        ASSERT_TRUE (elsewhere.createSymbolicLink (folder.getChildFile ("linked.pub"), true));
        TrustedKeys withLink;
        EXPECT_TRUE (withLink.addSystemFolder (folder).joinIntoString ("\n").contains (
            "linked.pub is not trusted: is not a regular file"));
        // One refused file does not spoil the others: the key beside the link is still taken.
        EXPECT_EQ (withLink.getKeys().size(), 1u);

        ::chmod (root.getFullPathName().toRawUTF8(), 0777);
        TrustedKeys underWritable;
        // The key folder itself is still 0755, but whoever may write its parent could rename it
        // and put another in its place. So the whole folder is refused and not even the good key
        // is taken.
        EXPECT_TRUE (underWritable.addSystemFolder (folder).joinIntoString ("\n").contains (
            root.getFullPathName() + " may be changed by others than root"));
        EXPECT_TRUE (underWritable.isEmpty());
    }
    else
    {
        TrustedKeys keys;
        // Here the folder or one above it can be changed by another user than root, so there has
        // to be a complaint and no key.
        EXPECT_FALSE (keys.addSystemFolder (folder).isEmpty());
        EXPECT_TRUE (keys.isEmpty());
    }

    // A folder that does not exist is no fault: there is nothing to add and nothing to complain
    // about.
    EXPECT_EQ (TrustedKeys().addSystemFolder (temporary.folder.getChildFile ("none")), juce::StringArray());
}

//==============================================================================
namespace
{
/** A signed package and the variants of it an attacker would make. */
class TamperFixture
{
public:
    // The members are initialised before this body runs, so the keys exist when they are added.
    // The third one, stranger, is left out on purpose: its signatures are sound, but its key is
    // unknown to the rules.
    TamperFixture()
    {
        keys.add ("trelvo", key->getPublicKey(), "test");
        keys.add ("trelvo-old", otherTrusted->getPublicKey(), "test");
    }

    // The list name is used twice, in the entry's own name and in the trusted comment that the
    // signature covers. A test can therefore take the content from one call and put it under
    // another name to make the two disagree.
    Entry signatureFor (const MinisignSecretKey& signer, const juce::MemoryBlock& list, const juce::String& listName,
                        const juce::String& device = "Quarn 7") const
    {
        return {PackageSignature::entryName (listName),
                bytesOf (PackageSignature::sign (signer, list, listName, device))};
    }

    Entry genuineSignature() const { return signatureFor (*key, package.digestList, package.listName); }

    // The rules hold a pointer to the fixture's keys, so the fixture has to outlive them. The last
    // value says whether a signature is required; here it is not.
    PackageSignature::Rules rules (const juce::String& device = "Quarn 7") const { return {&keys, device, false}; }

    std::unique_ptr<MinisignSecretKey> key = newKey();
    std::unique_ptr<MinisignSecretKey> otherTrusted = newKey();
    std::unique_ptr<MinisignSecretKey> stranger = newKey();
    TrustedKeys keys;
    UnsignedPackage package;
};

} // namespace

TEST (PackageSignatures, AGenuinePackageIsSignedByItsKey)
{
    // Puts the three results that are accepted side by side: signed by a trusted key, signed by an
    // unknown one, and not signed at all. Acceptance alone therefore says nothing about a
    // signature; the status does.
    TamperFixture f;
    const auto verification = verifyBytes (archive (f.package.entriesWith ({f.genuineSignature()})), f.rules());
    ASSERT_TRUE (verification.isAccepted()) << verification.problem;
    EXPECT_EQ (verification.signature.status, Status::trusted);
    EXPECT_EQ (verification.signature.describe(), "signed by trelvo (" + f.key->getPublicKey().getKeyIdText() + ")");
    EXPECT_EQ (verification.signature.deviceName, "Quarn 7");

    // Without the key trusted the same package is one of an unknown key: offered, not signed.
    const auto unknown = verifyBytes (archive (f.package.entriesWith ({f.genuineSignature()})), {});
    ASSERT_TRUE (unknown.isAccepted()) << unknown.problem;
    EXPECT_EQ (unknown.signature.status, Status::unknownKey);
    EXPECT_EQ (unknown.signature.describe(),
               "not signed by Trelvo (signed by an unknown key, " + f.key->getPublicKey().getKeyIdText() + ")");

    // A package made before signatures is still a package, marked as not signed.
    const auto old = verifyBytes (archive (f.package.entriesWith ({})), f.rules());
    ASSERT_TRUE (old.isAccepted()) << old.problem;
    EXPECT_EQ (old.signature.status, Status::none);
    EXPECT_EQ (old.signature.describe(), "not signed by Trelvo");
}

TEST (PackageSignatures, TamperedPackagesAreNeverTakenForSigned)
{
    // Runs first so that a machine without the program fails with a clear message instead of at
    // each case of the table.
    ASSERT_EQ (run ("minisign -v").status, 0) << "minisign is missing: scripts/setup installs it";
    TamperFixture f;
    TestSupport::TemporaryFolder folder;
    ASSERT_TRUE ((folder / "trelvo.pub").replaceWithText (f.key->getPublicKey().toText()));
    const auto& p = f.package;
    const auto genuineText = f.genuineSignature().content.toString();

    // An image changed and the digest list written anew for it.
    auto changedImages = p.images;
    // One byte more changes the image's digest. With the new list the package agrees with itself
    // again, so the old signature is the only thing that can show the change.
    changedImages[0].content.append ("\x01", 1);
    const auto changedList = bytesOf (PackageWriter::makeDigestList (changedImages));

    // The digest list renamed to a higher version, its images with it.
    const juce::String higher ("quarn7-fw-9.9.0.sha");
    // The version stands in the names of the images and in that of the list. The names are part of
    // the list's text, so the bytes change although the images do not.
    auto renamedImages = p.images;
    for (auto& image : renamedImages)
        image.name = image.name.replace ("1.2.0", "9.9.0");
    const auto renamedList = bytesOf (PackageWriter::makeDigestList (renamedImages));

    // Works like entriesWith but takes any images, list and name, so that parts of different
    // packages can be combined. Images and list are taken by value, which leaves the originals
    // whole for the next case.
    auto entries =
        [&] (std::vector<Entry> images, juce::MemoryBlock list, const juce::String& listName, std::vector<Entry> extra)
    {
        images.push_back ({listName, std::move (list)});
        for (auto& entry : extra)
            images.push_back (std::move (entry));
        return images;
    };

    // Puts any text where the genuine signature would be, under the name that belongs to the
    // digest list, so the name is not what gets refused.
    auto signatureText = [&] (const juce::String& text) {
        return Entry{PackageSignature::entryName (p.listName), bytesOf (text)};
    };

    // What the real minisign makes of the package's digest list and signature entry, with the
    // trusted key: where it verifies, the package fails a rule of ours (the comment's binding,
    // ASCII, one entry); where it refuses, so do we.
    enum Minisign
    {
        verifies,
        refuses,
        notRun
    };

    struct Case
    {
        const char* what;
        std::vector<Entry> entries;
        Status status;
        const char* reason;
        Minisign minisign;
    };

    // An untrusted comment of Latin-1 text: minisign reads past it, we refuse what is not ASCII.
    auto nonAscii = bytesOf ("untrusted comment: caf");
    // A single byte of 0xe9, added raw: passing it through a string would turn it into the two
    // bytes of UTF-8. The rest of the genuine text follows from its first line break on, so only
    // the untrusted comment differs, which no signature covers.
    nonAscii.append ("\xe9", 1);
    // Both temporary strings live until the whole statement ends, so the pointer is valid while
    // append copies from it.
    nonAscii.append (genuineText.fromFirstOccurrenceOf ("\n", true, false).toRawUTF8(),
                     genuineText.fromFirstOccurrenceOf ("\n", true, false).getNumBytesAsUTF8());

    const auto otherKeyId = f.otherTrusted->getPublicKey().getKeyId();

    // Bytes 0 and 1 of the decoded signature line are the algorithm, 2 to 9 the key ID and the
    // rest the signature, so index 20 lies in the signature itself. The ID decides which key is
    // tried: that of the other trusted key makes the check fail, which is bad, while one that
    // nobody trusts leaves no key to try, which is unknownKey. Turning over all bits of the ID's
    // first byte gives a value that surely differs. The reason is empty where the status is not
    // bad, as it is not compared there.
    const Case cases[] = {
        {"an image changed and its digest updated",
         entries (changedImages, changedList, p.listName, {f.genuineSignature()}), Status::bad,
         "the signature does not match the digest list", refuses},
        {"the digest list renamed to a higher version, the signature with it",
         entries (renamedImages, renamedList, higher,
                  {Entry{PackageSignature::entryName (higher), f.genuineSignature().content}}),
         Status::bad, "the signature does not match the digest list", refuses},
        {"the digest list renamed and signed as the old one",
         entries (
             renamedImages, renamedList, higher,
             {Entry{PackageSignature::entryName (higher), f.signatureFor (*f.key, renamedList, p.listName).content}}),
         Status::bad, "it is for the digest list quarn7-fw-1.2.0.sha, not this package's", verifies},
        {"the digest list renamed, the signature left behind",
         entries (renamedImages, renamedList, higher, {f.genuineSignature()}), Status::bad,
         "the signature entry is not named after the digest list", refuses},
        {"the trusted comment of another device",
         entries (p.images, p.digestList, p.listName, {f.signatureFor (*f.key, p.digestList, p.listName, "Aurelon")}),
         Status::bad, "it is for the Aurelon, not the Quarn 7", verifies},
        {"a truncated signature",
         entries (p.images, p.digestList, p.listName, {signatureText (genuineText.substring (0, 150))}), Status::bad,
         "not a minisign signature", refuses},
        {"a bit flipped in the signature",
         entries (p.images, p.digestList, p.listName, {signatureText (flippedBit (genuineText, 20))}),
         Status::bad, "the signature does not match the digest list", refuses},
        {"a trusted comment changed",
         entries (p.images, p.digestList, p.listName,
                  {signatureText (genuineText.replace ("device=\"Quarn 7\"", "device=\"Quarn 8\""))}),
         Status::bad, "the trusted comment does not match its signature", refuses},
        {"the key ID of another trusted key",
         entries (p.images, p.digestList, p.listName,
                  {signatureText (changedBytes (genuineText, 2, {otherKeyId.begin(), otherKeyId.end()}))}),
         Status::bad, "the signature does not match the digest list", refuses},
        {"a key ID no one trusts",
         entries (p.images, p.digestList, p.listName,
                  {signatureText (
                      changedBytes (genuineText, 2, {(juce::uint8) (f.key->getPublicKey().getKeyId()[0] ^ 0xff)}))}),
         Status::unknownKey, "", refuses},
        {"signed by a stranger",
         entries (p.images, p.digestList, p.listName, {f.signatureFor (*f.stranger, p.digestList, p.listName)}),
         Status::unknownKey, "", refuses},
        {"an oversized signature entry",
         entries (p.images, p.digestList, p.listName,
                  {signatureText (genuineText + juce::String::repeatedString ("\n", 5000))}),
         Status::bad, "the entry is larger than 4096 bytes", notRun},
        {"a signature entry that is not ASCII",
         entries (p.images, p.digestList, p.listName, {Entry{PackageSignature::entryName (p.listName), nonAscii}}),
         Status::bad, "not printable ASCII", verifies},
        {"two signature entries",
         entries (p.images, p.digestList, p.listName, {f.genuineSignature(), f.genuineSignature()}), Status::bad,
         "2 signature entries; a package has one", notRun},
        {"a second signature under another name",
         entries (p.images, p.digestList, p.listName,
                  {f.genuineSignature(), Entry{"extra.minisig", f.genuineSignature().content}}),
         Status::bad, "2 signature entries; a package has one", notRun},
    };

    for (const auto& c : cases)
    {
        const auto verification = verifyBytes (archive (c.entries), f.rules());
        EXPECT_NE (verification.signature.status, Status::trusted) << c.what;
        EXPECT_EQ (verification.signature.status, c.status) << c.what << ": " << verification.signature.describe();
        // A bad signature refuses the package, while an unknown key lets it through without
        // calling it signed. Treating the two alike would fail either here or at the status above.
        EXPECT_EQ (verification.isAccepted(), c.status != Status::bad) << c.what;

        if (c.status == Status::bad)
        {
            EXPECT_TRUE (verification.problem.startsWith ("signature: ") && verification.problem.contains (c.reason))
                << c.what << ": " << verification.problem;
        }

        // Where signatures are required, none of them is offered at all.
        EXPECT_FALSE (verifyBytes (archive (c.entries), {&f.keys, "Quarn 7", true}).isAccepted()) << c.what;

        // The updater's discovery never offers one of them as signed, nor a bad one at all.
        const auto file = folder / "tampered.tfw";
        // The same file is written anew for each case, so that discovery also reads the package
        // from the disk and not only from memory.
        ASSERT_EQ (PackageWriter::writeArchive (file, c.entries), "");
        FirmwareUpdater::FirmwareStreams offered;
        FirmwareUpdater::findFirmwareStreams (file, offered, f.rules());
        EXPECT_EQ (offered.empty(), c.status == Status::bad) << c.what;

        // Runs only for cases with an unknown key; for a bad signature the list was just found to
        // be empty.
        for (const auto& [version, package] : offered)
            EXPECT_FALSE (package->getSignature().isTrusted()) << c.what;

        // With two signature entries the second would overwrite the first in the folder, so the
        // program would judge another package than the code did.
        if (c.minisign == notRun)
            continue;

        // The files get fixed names, whatever the entries were called, because minisign looks for
        // the signature under the list's name with .minisig added. Each case that comes this far
        // has one list and one signature, so both files of the case before are replaced.
        for (const auto& entry : c.entries)
        {
            if (entry.name.endsWith (".sha") || PackageSignature::isSignatureEntry (entry.name))
            {
                ASSERT_TRUE ((folder / (entry.name.endsWith (".sha") ? "list.sha" : "list.sha.minisig"))
                                 .replaceWithData (entry.content.getData(), entry.content.getSize()));
            }
        }

        const auto checked = run ("minisign -V -p " + shellQuoted ((folder / "trelvo.pub").getFullPathName()) + " -m " +
                                  shellQuoted ((folder / "list.sha").getFullPathName()));
        // The comparison works both ways: a case marked verifies has to pass in minisign too,
        // which proves that it was one of the package rules, and not a broken signature, that
        // refused it.
        EXPECT_EQ (checked.status == 0, c.minisign == verifies) << c.what << ": " << checked.output;
    }
}

// The same three packages that pass without the requirement are split by it: the genuine one is
// still accepted, while the unsigned one and the stranger's are refused, each with its own reason.
TEST (PackageSignatures, RequiredSignaturesRefuseEveryPackageNoTrustedKeySigned)
{
    TamperFixture f;
    const auto required = PackageSignature::Rules{&f.keys, "Quarn 7", true};
    EXPECT_TRUE (verifyBytes (archive (f.package.entriesWith ({f.genuineSignature()})), required).isAccepted());

    const auto old = verifyBytes (archive (f.package.entriesWith ({})), required);
    EXPECT_EQ (old.problem, "signature: none, and packages not signed by Trelvo are refused");

    const auto stranger = verifyBytes (
        archive (f.package.entriesWith ({f.signatureFor (*f.stranger, f.package.digestList, f.package.listName)})),
        required);
    EXPECT_TRUE (stranger.problem.contains ("by an unknown key")) << stranger.problem;
}

// Reads the comment that ties a signature to a device and a digest list. A null device in the
// table means that the text must not be read at all.
TEST (PackageSignatures, ATrustedCommentIsReadOnlyInItsOneForm)
{
    struct Case
    {
        juce::String comment;
        const char* device;
        const char* list;
    };

    // Each refused text departs from the good one in a small way: a value given twice, an empty
    // device, a space at the end, no list, or a character beyond ASCII. The one with a timestamp
    // is of another form altogether, so a signature that carries it names no device.
    const Case cases[] = {
        {"quarn7-updater package device=\"Quarn 7\" digest-list=\"quarn7-fw-1.2.0.sha\"", "Quarn 7",
         "quarn7-fw-1.2.0.sha"},
        {"quarn7-updater package device=\"Quarn 7\" digest-list=\"a\" digest-list=\"b.sha\"", nullptr, nullptr},
        {"quarn7-updater package device=\"\" digest-list=\"quarn7-fw-1.2.0.sha\"", nullptr, nullptr},
        {"quarn7-updater package device=\"Quarn 7\" digest-list=\"quarn7-fw-1.2.0.sha\" ", nullptr, nullptr},
        {"quarn7-updater package device=\"Quarn 7\"", nullptr, nullptr},
        {"timestamp:1700000000\tfile:quarn7-fw-1.2.0.sha", nullptr, nullptr},
        {juce::String::fromUTF8 ("quarn7-updater package device=\"Quarn \xc3\xa9\" digest-list=\"x.sha\""), nullptr,
         nullptr},
    };

    for (const auto& c : cases)
    {
        juce::String device, list;
        const bool read = PackageSignature::readTrustedComment (c.comment, device, list);
        EXPECT_EQ (read, c.device != nullptr) << c.comment;

        if (read)
        {
            EXPECT_EQ (device, c.device);
            EXPECT_EQ (list, c.list);
            // Writing the comment again from the values read has to give the same text, character
            // by character. This is what leaves a single spelling for each pair of device and
            // list.
            EXPECT_EQ (PackageSignature::trustedComment (device, list), c.comment);
        }
    }
}

TEST (PackageSignatures, TheWriterSignsOnlyNamesTheCommentCanCarry)
{
    TamperFixture f;
    juce::String problem;
    // The device stands between double quotes in the comment, so a quote within the name would end
    // it early and the rest could be read as something else. The writer has to refuse it instead
    // of signing it.
    const PackageWriter::Signing quoted{*f.key, "Quarn \"7\""};
    EXPECT_FALSE (PackageWriter::makeSignature (f.package.digestList, f.package.listName, quoted, problem).has_value());
    EXPECT_TRUE (problem.contains ("printable ASCII without '\"' only")) << problem;

    TestSupport::TemporaryFolder folder;
    const PackageWriter::Signing signing{*f.key, "Quarn 7"};
    // The same key with a plain name goes the whole way through a compressed file on the disk,
    // which shows that it was the name that was refused above. An empty result is success.
    ASSERT_EQ (PackageWriter::write (folder / "signed.tfw", f.package.listName, f.package.images,
                                     PackageWriter::Compression::deflated, &signing),
               "");
    const auto verification = FirmwarePackages::verify (folder / "signed.tfw", f.rules());
    EXPECT_EQ (verification.signature.status, Status::trusted) << verification.problem;
}

//==============================================================================
// The real minisign: what we sign it verifies, and what it signs we accept.
TEST (RealMinisign, VerifiesWhatTheUpdaterSigns)
{
    ASSERT_EQ (run ("minisign -v").status, 0) << "minisign is missing: scripts/setup installs it";

    TestSupport::TemporaryFolder folder;
    TamperFixture f;
    ASSERT_TRUE ((folder / "trelvo.pub").replaceWithText (f.key->getPublicKey().toText()));
    ASSERT_TRUE (
        (folder / f.package.listName).replaceWithData (f.package.digestList.getData(), f.package.digestList.getSize()));
    const auto signature = f.genuineSignature();
    // The signature is stored beside the list under its own entry name. minisign is given only the
    // list and finds the signature by that name, so this also checks how the entry is named.
    ASSERT_TRUE ((folder / signature.name).replaceWithData (signature.content.getData(), signature.content.getSize()));

    const auto verified = run ("minisign -V -p " + shellQuoted ((folder / "trelvo.pub").getFullPathName()) + " -m " +
                               shellQuoted ((folder / f.package.listName).getFullPathName()));
    EXPECT_EQ (verified.status, 0) << verified.output;
    EXPECT_TRUE (verified.output.contains ("Signature and comment signature verified")) << verified.output;
    // The program prints the trusted comment it has verified, so the exact text is compared and
    // not just the exit code.
    EXPECT_TRUE (verified.output.contains (
        "Trusted comment: quarn7-updater package device=\"Quarn 7\" digest-list=\"quarn7-fw-1.2.0.sha\""))
        << verified.output;

    // minisign refuses it too once the list is changed.
    ASSERT_TRUE ((folder / f.package.listName).appendText ("\n"));
    EXPECT_NE (run ("minisign -V -p " + shellQuoted ((folder / "trelvo.pub").getFullPathName()) + " -m " +
                    shellQuoted ((folder / f.package.listName).getFullPathName()))
                   .status,
               0);

    // A secret key of ours without password is one minisign signs with.
    const auto secretText = f.key->toText (nullptr);
    // The file is written without a password, which is why minisign gets -W below and asks for
    // none.
    ASSERT_TRUE ((folder / "trelvo.key").replaceWithText (secretText));
    ASSERT_TRUE ((folder / "other.txt").replaceWithText ("other"));
    const auto signedByMinisign = run ("minisign -S -W -s " + shellQuoted ((folder / "trelvo.key").getFullPathName()) +
                                       " -m " + shellQuoted ((folder / "other.txt").getFullPathName()));
    EXPECT_EQ (signedByMinisign.status, 0) << signedByMinisign.output;
    // The signature is the file minisign left beside other.txt. It is checked with the public key
    // written at the start, so the secret key has to be the matching half.
    EXPECT_EQ (run ("minisign -V -p " + shellQuoted ((folder / "trelvo.pub").getFullPathName()) + " -m " +
                    shellQuoted ((folder / "other.txt").getFullPathName()))
                   .status,
               0);
}

TEST (RealMinisign, APackageSignedByMinisignIsAccepted)
{
    ASSERT_EQ (run ("minisign -v").status, 0) << "minisign is missing: scripts/setup installs it";

    TestSupport::TemporaryFolder folder;
    // The name of the public key file matters: without its extension it becomes the key's name, so
    // the description at the end has to say signed by maker.
    const auto pub = folder / "maker.pub", secret = folder / "maker.key";
    const auto generated = run ("minisign -G -W -p " + shellQuoted (pub.getFullPathName()) + " -s " +
                                shellQuoted (secret.getFullPathName()));
    ASSERT_EQ (generated.status, 0) << generated.output;

    UnsignedPackage package;
    const auto list = folder / package.listName;
    ASSERT_TRUE (list.replaceWithData (package.digestList.getData(), package.digestList.getSize()));
    // The comment comes from the code's own function and is handed to minisign with -t. With the
    // program's default comment the signature would name neither device nor list. It contains
    // double quotes and spaces, hence the quoting for the shell.
    const auto comment = PackageSignature::trustedComment ("Quarn 7", package.listName);
    const auto signedList = run ("minisign -S -W -s " + shellQuoted (secret.getFullPathName()) + " -m " +
                                 shellQuoted (list.getFullPathName()) + " -t " + shellQuoted (comment));
    ASSERT_EQ (signedList.status, 0) << signedList.output;

    juce::MemoryBlock signature;
    // minisign writes the signature beside the list, under the list's name with .minisig added,
    // which is also the entry name used in the archive below.
    ASSERT_TRUE ((folder / (package.listName + ".minisig")).loadFileAsData (signature));

    TrustedKeys keys;
    ASSERT_EQ (keys.addFile (pub, "test"), "");
    // The strictest rules are used: a signature is required, the device has to match and maker is
    // the only trusted key, so being accepted here means that every check was met.
    const auto verification = verifyBytes (archive (package.entriesWith ({{package.listName + ".minisig", signature}})),
                                           {&keys, "Quarn 7", true});
    ASSERT_TRUE (verification.isAccepted()) << verification.problem;
    EXPECT_EQ (verification.signature.describe(),
               "signed by maker (" + keys.getKeys().front().key.getKeyIdText() + ")");

    // minisign's own secret key reads as ours.
    juce::String problem;
    // The callback has no password to give, so the file has to be readable without one, as -W made
    // it. The ID is compared with that of the public key file, which ties the two halves together.
    const auto loaded = MinisignSecretKey::load (
        secret, [] { return std::optional<std::string>(); }, problem);
    ASSERT_NE (loaded, nullptr) << problem;
    EXPECT_EQ (loaded->getPublicKey().getKeyId(), keys.getKeys().front().key.getKeyId());
}
