/*
 * Binds a package's digest list to a device through a minisign signature, and judges such
 * signatures. sign puts the device and list names into the trusted comment; check parses the
 * signature, looks up its key, verifies it, and only then reads the names back and compares them.
 * The outcome is a Result whose status decides which fields describe uses. Writer and reader share
 * the comment's fixed parts, so a change to those makes signatures already issued unreadable.
 */
#include "packages/PackageSignature.h"

#include "packages/MinisignSecretKey.h"
#include "packages/MinisignSignature.h"

namespace
{
constexpr const char* commentStart = "quarn7-updater package device=\"";
constexpr const char* commentMiddle = "\" digest-list=\"";
constexpr const char* signatureExtension = ".minisig";

// A quote inside a value would blur where it ends, so values with one are refused, as are empty
// ones.
bool fitsTheComment (const juce::String& value)
{
    return value.isNotEmpty() && MinisignText::isPrintableAscii (value) && !value.containsChar ('"');
}
} // namespace

namespace PackageSignature
{
juce::String entryName (const juce::String& digestListName)
{
    return digestListName + signatureExtension;
}

// The callers' reasons are worded to follow this prefix, as in "signature: none, and packages
// ...".
Result refused (const juce::String& problem)
{
    Result result;
    result.status = Status::bad;
    result.problem = "signature: " + problem;
    return result;
}

// Looks at the ending alone, in exact case; whether the name belongs to the package's digest list
// is for entryName to tell.
bool isSignatureEntry (const juce::String& name)
{
    return name.endsWith (signatureExtension);
}

juce::String Result::describe() const
{
    switch (status)
    {
    case Status::trusted:
        return "signed by " + keyName + " (" + keyId + ")";
    case Status::unknownKey:
        return "not signed by Trelvo (signed by an unknown key, " + keyId + ")";
    case Status::bad:
        return problem;
    case Status::none:
        break;
    }

    return "not signed by Trelvo";
}

juce::String Result::statusName() const
{
    switch (status)
    {
    case Status::trusted:
        return "signed";
    case Status::unknownKey:
        return "unknown key";
    case Status::bad:
        return "bad";
    case Status::none:
        break;
    }

    return "unsigned";
}

// Neither checks nor escapes the values; checkSignable tells beforehand whether they can be read
// back.
juce::String trustedComment (const juce::String& deviceName, const juce::String& digestListName)
{
    return commentStart + deviceName + commentMiddle + digestListName + "\"";
}

bool readTrustedComment (const juce::String& comment, juce::String& deviceName, juce::String& digestListName)
{
    if (!MinisignText::isPrintableAscii (comment) || !comment.startsWith (commentStart) || !comment.endsWithChar ('"'))
        return false;

    // What is left for the names X1 and a.sha is X1" digest-list="a.sha, with the middle part at
    // 2. A comment that is nothing but the start leaves no text here, so the middle is not found.
    const auto values = comment.substring (juce::String (commentStart).length(), comment.length() - 1);
    const auto middle = values.indexOf (commentMiddle);

    if (middle < 0)
        return false;

    // The outputs are written before they are checked, so they mean something only when the result
    // is true. A second middle part would leave quotes in the list name, which is then refused.
    deviceName = values.substring (0, middle);
    digestListName = values.substring (middle + juce::String (commentMiddle).length());
    return fitsTheComment (deviceName) && fitsTheComment (digestListName);
}

juce::String checkSignable (const juce::String& deviceName, const juce::String& digestListName)
{
    if (!fitsTheComment (deviceName))
        return "the device name " + deviceName.quoted() + " cannot be signed: printable ASCII without '\"' only";

    if (!fitsTheComment (digestListName))
        return "the digest list name cannot be signed: printable ASCII without '\"' only";

    return {};
}

Result unsignedResult (const Rules& rules)
{
    if (rules.required)
        return refused ("none, and packages not signed by Trelvo are refused");

    return {};
}

Result check (const juce::MemoryBlock& digestList, const juce::String& digestListName,
              const juce::MemoryBlock& signatureEntry, const Rules& rules)
{
    juce::String problem;
    const auto signature = MinisignSignature::parse (signatureEntry.getData(), signatureEntry.getSize(), problem);

    if (!signature.has_value())
        return refused (problem);

    const auto* key = rules.keys != nullptr ? rules.keys->find (signature->keyId) : nullptr;

    // Without the key there is nothing to verify with, so unknownKey says nothing about whether
    // the signature matches. A missing key list ends here too.
    if (key == nullptr)
    {
        if (rules.required)
            return refused ("by an unknown key (" + MinisignText::keyIdText (signature->keyId) +
                            "), and packages not signed by Trelvo are refused");

        Result result;
        result.status = Status::unknownKey;
        result.keyId = MinisignText::keyIdText (signature->keyId);
        return result;
    }

    // Has to come before the trusted comment is used: until then its names are unproven text.
    if (auto failure = signature->verify (key->key, digestList.getData(), digestList.getSize()); failure.isNotEmpty())
        return refused (failure);

    juce::String deviceName, signedListName;

    if (!readTrustedComment (signature->trustedComment, deviceName, signedListName))
        return refused ("its trusted comment is not of the form " + trustedComment ("DEVICE", "NAME.sha"));

    // Keeps a valid signature from being used beside a digest list of another name.
    if (signedListName != digestListName)
        return refused ("it is for the digest list " + signedListName + ", not this package's");

    // With no device name in the rules, any device is accepted and the caller finds the signed one
    // in the result.
    if (rules.deviceName.isNotEmpty() && deviceName != rules.deviceName)
        return refused ("it is for the " + deviceName + ", not the " + rules.deviceName);

    Result result;
    result.status = Status::trusted;
    result.keyName = key->name;
    result.keyId = key->key.getKeyIdText();
    result.deviceName = deviceName;
    return result;
}

// The list name comes before the device name here but after it in trustedComment; both are
// strings, so the compiler would not notice a swap. The digest list's bytes are signed as they
// are, and check needs exactly the same ones.
juce::String sign (const MinisignSecretKey& key, const juce::MemoryBlock& digestList,
                   const juce::String& digestListName, const juce::String& deviceName)
{
    const auto signature = key.sign (digestList.getData(), digestList.getSize(),
                                     trustedComment (deviceName, digestListName), "quarn7-updater package signature");
    return signature.toText();
}
} // namespace PackageSignature
