#pragma once

#include "packages/TrustedKeys.h"

#include <juce_core/juce_core.h>

class MinisignSecretKey;

/**
    The maker's signature of a firmware package: one entry beside the digest list, named after it
    with ".minisig" added, holding a minisign signature of the digest list's bytes. Its trusted
    comment binds what the signature vouches for, in one fixed form:

        quarn7-updater package device="Quarn 7" digest-list="quarn7-fw-1.2.0.sha"

    so that a package offered to another model, or a digest list renamed to another version, is
    refused. The digest list vouches for the images in turn.
*/
namespace PackageSignature
{
/** A signature entry is read no further than this. */
constexpr juce::int64 maxEntryBytes = 4096;

/** The name of the signature entry of a digest list. */
juce::String entryName (const juce::String& digestListName);

/** True for a name that stands for a signature entry (one ending in ".minisig"). */
bool isSignatureEntry (const juce::String& entryName);

enum class Status
{
    none,       ///< no signature: every package made before signatures were
    unknownKey, ///< signed, by a key that is not trusted here
    trusted,    ///< signed by a trusted key, for this device and this digest list
    bad         ///< a signature that does not hold: the package is refused
};

/** What a signature is checked against. */
struct Rules
{
    const TrustedKeys* keys = nullptr; ///< none trusted when null
    juce::String deviceName;           ///< the device the package must be for; any when empty
    bool required = false;             ///< a package no trusted key signed is refused
};

struct Result
{
    Status status = Status::none;
    juce::String keyName;    ///< the trusted key's name (trusted)
    juce::String keyId;      ///< the key ID, as minisign prints it (trusted, unknownKey)
    juce::String deviceName; ///< the device the signature names (trusted)
    juce::String problem;    ///< why the signature does not hold (bad)

    bool isTrusted() const { return status == Status::trusted; }

    /** For the owner: "signed by NAME (ID)", or "not signed by Trelvo" (with the unknown key's ID
        when there is one); for a bad signature, its reason. */
    juce::String describe() const;

    /** "signed", "unsigned", "unknown key" or "bad": for scripts. */
    juce::String statusName() const;
};

/** The trusted comment that binds a signature to the device and the digest list. */
juce::String trustedComment (const juce::String& deviceName, const juce::String& digestListName);

/** Reads a trusted comment of that form; false when it is not of it. */
bool readTrustedComment (const juce::String& comment, juce::String& deviceName, juce::String& digestListName);

/** Why a package of this device and digest list name cannot be signed (the comment's form
    cannot carry them); empty when it can. */
juce::String checkSignable (const juce::String& deviceName, const juce::String& digestListName);

/** Checks a package's signature entry against its digest list (bytes and entry name). */
Result check (const juce::MemoryBlock& digestList, const juce::String& digestListName,
              const juce::MemoryBlock& signatureEntry, const Rules& rules);

/** A signature that does not hold, for that reason. */
Result refused (const juce::String& problem);

/** The result for a package without a signature entry under the rules (refused when they
    require one). */
Result unsignedResult (const Rules& rules);

/** The signature entry's content for a digest list, signed with the key for the device. */
juce::String sign (const MinisignSecretKey& key, const juce::MemoryBlock& digestList,
                   const juce::String& digestListName, const juce::String& deviceName);
} // namespace PackageSignature
