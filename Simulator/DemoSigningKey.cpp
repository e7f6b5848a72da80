#include "DemoSigningKey.h"

#include <cstring>

namespace
{
// A demo key, made with `minisign -G -W`; its secret is no secret (see the header).
const char* const demoSecretKey =
    "untrusted comment: quarn7-updater DEMO key: signs the simulator's demo packages, trusted only by --simulate\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIskhSMSMd4q23AjLdeBeUYudg36g3wVTwyLzY/"
    "g2pCCPL97o0SoyPVdRNq14S2pPM7u46UAGVePsi5yRYiR6aCwPTgwmA1g/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
} // namespace

namespace DemoSigningKey
{
std::unique_ptr<MinisignSecretKey> secretKey()
{
    juce::String problem;
    auto key = MinisignSecretKey::parse (
        demoSecretKey, std::strlen (demoSecretKey), [] { return std::optional<std::string>(); }, problem);
    jassert (key != nullptr);
    return key;
}

MinisignPublicKey publicKey()
{
    return secretKey()->getPublicKey();
}

juce::String trustIn (TrustedKeys& keys)
{
    return keys.add (name, publicKey(), "the demo key of --simulate");
}
} // namespace DemoSigningKey
