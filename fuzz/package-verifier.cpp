// Fuzzes the firmware package verifier with a package file's bytes. Whatever the bytes, it must
// answer with a verification: accepted with a version, or rejected with a reason.

#include "packages/FirmwarePackages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    juce::MemoryInputStream package (data, size, false);
    const auto verification = FirmwarePackages::verify (package);

    if (verification.isAccepted() == (verification.version < 0))
        __builtin_trap(); // an accepted package always has a version, a rejected one never

    return 0;
}
