#pragma once

#include "packages/MinisignSecretKey.h"
#include "packages/TrustedKeys.h"

#include <memory>

/**
    The demo key: it signs the demo packages of the simulated instruments, and only a run with a
    simulated instrument (--simulate) trusts it. Its secret is published here on purpose, for
    the demos and the tests: no release build trusts this key, so a package it signed is "not
    signed by Trelvo" to every updater that talks to a real instrument.
*/
namespace DemoSigningKey
{
/** The name the owner is shown for it. */
inline constexpr const char* name = "demo";

std::unique_ptr<MinisignSecretKey> secretKey();
MinisignPublicKey publicKey();

/** Trusts the demo key too; the reason when it cannot be added, empty when added. */
juce::String trustIn (TrustedKeys& keys);
} // namespace DemoSigningKey
