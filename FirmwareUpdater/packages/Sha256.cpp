/*
 * Computes SHA-256 with OpenSSL's EVP calls. The context's valid flag carries a failure from
 * set-up or any update through to the finish, so callers learn of it only there, as an empty text.
 */
#include "packages/Sha256.h"

#include <openssl/evp.h>

struct Sha256::Context
{
    Context() : md (EVP_MD_CTX_new()) { valid = md != nullptr && EVP_DigestInit_ex (md, EVP_sha256(), nullptr) == 1; }

    // OpenSSL accepts null here, so a failed allocation needs no test.
    ~Context() { EVP_MD_CTX_free (md); }

    EVP_MD_CTX* md;
    bool valid = false;
};

Sha256::Sha256() : context (std::make_unique<Context>()) {}

Sha256::~Sha256() = default;

void Sha256::update (const void* data, size_t size)
{
    if (context->valid && size > 0)
        context->valid = EVP_DigestUpdate (context->md, data, size) == 1;
}

juce::String Sha256::finishAsHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    // A failed computation yields the empty text, which matches no digest.
    if (! context->valid || EVP_DigestFinal_ex (context->md, digest, &length) != 1 || length != 32)
    {
        context->valid = false;
        return {};
    }

    // The context is spent: later updates are ignored and another finish gives the empty text.
    context->valid = false;
    return juce::String::toHexString (digest, (int) length, 0);
}

juce::String Sha256::ofData (const void* data, size_t size)
{
    Sha256 sha;
    sha.update (data, size);
    return sha.finishAsHex();
}
