#pragma once

#include "packages/TrustedKeys.h"

#include <memory>

/**
    What the engine believes of the makers' signatures: the keys it trusts, and what becomes of a
    package that no trusted key signed (every package made before signatures were).
*/
struct SignaturePolicy
{
    enum class Unsigned
    {
        install, ///< offered and installed as any other: an engine without a front end's policy
        ask,     ///< offered, and the owner is asked once before the update's first command
        refuse   ///< left out when the packages are found
    };

    std::shared_ptr<const TrustedKeys> keys;
    Unsigned unsignedPackages = Unsigned::install;
};
