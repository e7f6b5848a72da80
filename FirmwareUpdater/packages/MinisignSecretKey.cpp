/*
 * Creates, reads, writes and uses minisign secret keys through libsodium. parse decodes the key
 * line into a buffer, undoes the password encryption in place, and then checks the checksum and
 * the key pair before it fills a key object; toText builds the same layout in the opposite order.
 * A password enters through applyPassword in both directions. The fields' offsets and the checksum
 * are shared by reading and writing, so a change to either must suit both.
 */
#include "packages/MinisignSecretKey.h"

#include "packages/RegularFileStream.h"

#include <sodium.h>

#include <cstring>

namespace
{
constexpr const char* commentPrefix = "untrusted comment: ";

// The fields of the decoded key, in order.
constexpr size_t algorithmAt = 0, passwordHashingAt = 2, checksumAlgorithmAt = 4, saltAt = 6, operationsAt = 38,
                 memoryAt = 46, keyNumberAt = 54;
// The key number is the key ID (8), the secret key (64) and the checksum (32), 104 bytes in all,
// so the whole is 54 + 104 = 158 bytes. It is also exactly the part that a password encrypts.
constexpr size_t saltBytes = 32, keyNumberBytes = 8 + 64 + 32, totalBytes = keyNumberAt + keyNumberBytes;
constexpr size_t checksumBytes = 32;

// A key that asks for more than this would make the tool that reads it stall or run out of memory.
constexpr std::uint64_t maxOperations = 4ull * crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr std::uint64_t maxMemoryBytes = 2ull * crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

std::uint64_t readLittleEndian (const unsigned char* bytes)
{
    std::uint64_t value = 0;

    // Starts at the last byte, the most significant one: the bytes 0, 1 and six zeros give 256.
    // Going byte by byte makes the result independent of the machine's byte order.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];

    return value;
}

void writeLittleEndian (unsigned char* bytes, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i, value >>= 8)
        bytes[i] = (unsigned char)(value & 0xff);
}

/** BLAKE2b-256 over the signature algorithm, the key ID and the secret key. */
void checksum (const unsigned char* algorithm, const unsigned char* keyNumber, unsigned char* out)
{
    crypto_generichash_state state;
    crypto_generichash_init (&state, nullptr, 0, checksumBytes);
    crypto_generichash_update (&state, algorithm, 2);
    crypto_generichash_update (&state, keyNumber, 8 + 64);
    crypto_generichash_final (&state, out, checksumBytes);
    // The hash state has taken in the secret key, so it is wiped before its stack memory is
    // reused.
    sodium_memzero (&state, sizeof (state));
}

/** XORs the key number with scrypt's output for the password; false when scrypt fails. */
bool applyPassword (unsigned char* keyNumber, const std::string& password, const unsigned char* salt,
                    std::uint64_t operations, std::uint64_t memoryBytes)
{
    // As long as the key number, so the checksum is covered too. XOR undoes itself: the same call
    // encrypts in toText and decrypts in parse, given the same password, salt and limits.
    Sodium::SecretBytes stream (keyNumberBytes);

    if (!stream.isValid() ||
        crypto_pwhash_scryptsalsa208sha256 (stream.data(), stream.size(), password.data(), password.size(), salt,
                                            operations, (size_t)memoryBytes) != 0)
        return false;

    for (size_t i = 0; i < keyNumberBytes; ++i)
        keyNumber[i] ^= stream.data()[i];

    return true;
}
} // namespace

MinisignSecretKey::PasswordHashing MinisignSecretKey::PasswordHashing::sensitive()
{
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
            crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

MinisignSecretKey::MinisignSecretKey() = default;

std::unique_ptr<MinisignSecretKey> MinisignSecretKey::generate (juce::String& problem)
{
    // The constructor is not public, so std::make_unique could not call it.
    std::unique_ptr<MinisignSecretKey> key (new MinisignSecretKey());

    if (!Sodium::ready() || !key->secret.isValid())
    {
        problem = "libsodium does not start";
        return nullptr;
    }

    std::array<unsigned char, 32> publicKey{};
    crypto_sign_keypair (publicKey.data(), key->secret.data());
    // The key ID is random and not derived from the key; it only tells which key made a signature.
    randombytes_buf (key->keyId.data(), key->keyId.size());
    return key;
}

std::unique_ptr<MinisignSecretKey> MinisignSecretKey::parse (const void* data, size_t size,
                                                             const PasswordSource& password, juce::String& problem)
{
    if (size > maxFileBytes)
    {
        problem = "a secret key file is no larger than " + juce::String ((int)maxFileBytes) + " bytes";
        return nullptr;
    }

    const auto lines = MinisignText::readLines (data, size, problem);

    if (!lines.has_value())
        return nullptr;

    if (lines->size() != 2 || !MinisignText::readComment ((*lines)[0], commentPrefix).has_value())
    {
        problem = "not a minisign secret key (a line \"untrusted comment: ...\", then the key)";
        return nullptr;
    }

    // Holds the decoded key, in the clear once the password is applied, so it lives in a
    // SecretBytes and not in a plain array.
    Sodium::SecretBytes decoded (totalBytes);
    std::unique_ptr<MinisignSecretKey> key (new MinisignSecretKey());

    if (!decoded.isValid() || !key->secret.isValid())
    {
        problem = "libsodium does not start";
        return nullptr;
    }

    if (!Sodium::decodeBase64 ((*lines)[1], decoded.data(), decoded.size()))
    {
        problem = "the key is not the base64 of a minisign secret key";
        return nullptr;
    }

    auto* bytes = decoded.data();

    if (std::memcmp (bytes + algorithmAt, "Ed", 2) != 0 || std::memcmp (bytes + checksumAlgorithmAt, "B2", 2) != 0)
    {
        problem = "the key is for unknown algorithms (only Ed25519, \"Ed\", with a BLAKE2b checksum, \"B2\")";
        return nullptr;
    }

    const bool encrypted = std::memcmp (bytes + passwordHashingAt, "Sc", 2) == 0;

    // Two zero bytes mean no password. Anything else that is not "Sc" is refused here, as it would
    // otherwise be read as an unencrypted key.
    if (!encrypted && (bytes[passwordHashingAt] != 0 || bytes[passwordHashingAt + 1] != 0))
    {
        problem = "the key is protected by an unknown password hashing (only scrypt, \"Sc\", is known)";
        return nullptr;
    }

    auto* keyNumber = bytes + keyNumberAt;

    if (encrypted)
    {
        const auto operations = readLittleEndian (bytes + operationsAt);
        const auto memoryBytes = readLittleEndian (bytes + memoryAt);

        // These numbers come from the file, so they are bounded before scrypt runs with them, and
        // before the user is asked for a password.
        if (operations > maxOperations || memoryBytes > maxMemoryBytes)
        {
            problem = "the key's password hashing asks for more work or memory than minisign's own keys";
            return nullptr;
        }

        // A null source counts as no password given. It is called only for an encrypted key.
        auto given = password != nullptr ? password() : std::nullopt;

        if (!given.has_value())
        {
            problem = "the key is encrypted and no password was given";
            return nullptr;
        }

        const bool applied = applyPassword (keyNumber, *given, bytes + saltAt, operations, memoryBytes);
        // Wiped before the result is looked at, so the password is cleared whether the hashing
        // worked or not.
        sodium_memzero (given->data(), given->size());

        if (!applied)
        {
            problem = "the password hashing failed (not enough memory?)";
            return nullptr;
        }
    }

    // minisign leaves the checksum of a key without password empty; one that is there must match.
    std::array<unsigned char, checksumBytes> expected{}, none{};
    // Computed after decryption, because it covers the plain key ID and secret key. A wrong
    // password yields a wrong key number without any error, and shows only in this comparison.
    checksum (bytes + algorithmAt, keyNumber, expected.data());
    const auto* stored = keyNumber + 8 + 64;
    const bool checksumMatches = sodium_memcmp (stored, expected.data(), checksumBytes) == 0;

    // An all-zero checksum is accepted only for a key without password. For an encrypted one it
    // must match, or a wrong password could go unnoticed.
    if (!checksumMatches && (encrypted || sodium_memcmp (stored, none.data(), checksumBytes) != 0))
    {
        problem = encrypted ? "wrong password (or a damaged key)" : "the key is damaged (its checksum does not match)";
        return nullptr;
    }

    // The secret key holds its seed and its public key: both must belong together.
    Sodium::SecretBytes regenerated (64);
    std::array<unsigned char, 32> publicKey{};

    // The first 32 of the 64 bytes are the seed. Generating the pair from it again must give the
    // same 64 bytes, so a stored public half that belongs to another seed is found here.
    if (!regenerated.isValid() || crypto_sign_seed_keypair (publicKey.data(), regenerated.data(), keyNumber + 8) != 0 ||
        sodium_memcmp (regenerated.data(), keyNumber + 8, 64) != 0)
    {
        problem = "the key is damaged (its two halves do not belong together)";
        return nullptr;
    }

    // Filled only now, so no caller gets a key that failed a check.
    std::memcpy (key->keyId.data(), keyNumber, 8);
    std::memcpy (key->secret.data(), keyNumber + 8, 64);
    return key;
}

std::unique_ptr<MinisignSecretKey> MinisignSecretKey::load (const juce::File& file, const PasswordSource& password,
                                                            juce::String& problem)
{
    auto stream = RegularFileStream::open (file, problem);

    if (stream == nullptr)
        return nullptr;

    juce::MemoryBlock bytes;

    // Reading one byte past the limit detects a file that is longer than its reported length.
    if (stream->getTotalLength() > (juce::int64)maxFileBytes ||
        stream->readIntoMemoryBlock (bytes, (ssize_t)maxFileBytes + 1) > maxFileBytes)
    {
        problem = "a secret key file is no larger than " + juce::String ((int)maxFileBytes) + " bytes";
        return nullptr;
    }

    auto key = parse (bytes.getData(), bytes.getSize(), password, problem);
    // The file's text can hold the secret key unencrypted, so it is wiped whether parse succeeded
    // or not.
    sodium_memzero (bytes.getData(), bytes.getSize());
    return key;
}

MinisignPublicKey MinisignSecretKey::getPublicKey() const
{
    MinisignPublicKey::Key publicKey{};
    // Copies the public half stored in the secret key, so no password or key file is needed.
    crypto_sign_ed25519_sk_to_pk (publicKey.data(), secret.data());
    return MinisignPublicKey (keyId, publicKey);
}

juce::String MinisignSecretKey::toText (const std::string* password, const PasswordHashing& hashing) const
{
    Sodium::SecretBytes encoded (totalBytes);

    // An empty text means failure, here or in the password hashing below; callers must test for it
    // before they write a file.
    if (!encoded.isValid())
        return {};

    auto* bytes = encoded.data();
    std::memcpy (bytes + algorithmAt, "Ed", 2);
    std::memcpy (bytes + checksumAlgorithmAt, "B2", 2);

    auto* keyNumber = bytes + keyNumberAt;
    std::memcpy (keyNumber, keyId.data(), 8);
    std::memcpy (keyNumber + 8, secret.data(), 64);
    // Must come before applyPassword, which encrypts the key number in place: parse compares the
    // checksum with the decrypted bytes.
    checksum (bytes + algorithmAt, keyNumber, keyNumber + 8 + 64);

    if (password != nullptr)
    {
        std::memcpy (bytes + passwordHashingAt, "Sc", 2);
        // A fresh salt for each call, so writing the same key with the same password twice gives
        // different texts.
        randombytes_buf (bytes + saltAt, saltBytes);
        writeLittleEndian (bytes + operationsAt, hashing.operations);
        writeLittleEndian (bytes + memoryAt, hashing.memoryBytes);

        // The limits passed here must be those written above, since parse takes them from the text
        // to derive the same stream.
        if (!applyPassword (keyNumber, *password, bytes + saltAt, hashing.operations, hashing.memoryBytes))
            return {};
    }

    const auto comment = password != nullptr ? "minisign encrypted secret key" : "minisign secret key, not encrypted";
    return juce::String (commentPrefix) + comment + "\n" + Sodium::encodeBase64 (bytes, totalBytes) + "\n";
}

MinisignSignature MinisignSecretKey::sign (const void* message, size_t size, const juce::String& trustedComment,
                                           const juce::String& untrustedComment) const
{
    MinisignSignature result;
    result.keyId = keyId;
    result.trustedComment = trustedComment;
    result.untrustedComment = untrustedComment;

    // What is signed is the hash of the message, so a verifier must hash it the same way first.
    const auto hash = MinisignSignature::prehash (message, size);
    crypto_sign_detached (result.signature.data(), nullptr, hash.data(), hash.size(), secret.data());

    // Needs the trusted comment and the first signature to be in place, as minisign's global
    // signature covers both. Changing either afterwards makes it invalid; the untrusted comment is
    // not covered.
    const auto signedComment = result.globallySigned();
    crypto_sign_detached (result.globalSignature.data(), nullptr,
                          static_cast<const unsigned char*> (signedComment.getData()), signedComment.getSize(),
                          secret.data());
    return result;
}
