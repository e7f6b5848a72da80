#include "SimulatedAurelon.h"

namespace
{
using Bytes = std::vector<juce::uint8>;

const Bytes identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
const Bytes eraseCommand { 0xF0, 0x04, 0x0B, 0x11, 0xF7 };
const Bytes bootloaderIdentityReply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xF7 };
} // namespace

SimulatedAurelon::SimulatedAurelon (VirtualMidiServices& servicesToUse, Mode mode, juce::String initialVersion)
    : Base (servicesToUse, "Aurelon", std::move (initialVersion))
{
    inBootloader = mode == Mode::bootloader;
    plugIn();
}

SimulatedAurelon::~SimulatedAurelon()
{
    shutdown();
}

SimulatedInstrument::Mode SimulatedAurelon::getMode() const
{
    const juce::ScopedLock sl (lock);
    return inBootloader ? Mode::bootloader : Mode::application;
}

bool SimulatedAurelon::hasApplication() const
{
    const juce::ScopedLock sl (lock);
    return applicationPresent;
}

void SimulatedAurelon::handleMessage (const Bytes& message)
{
    if (message == identityRequest)
    {
        if (inBootloader)
        {
            reply (bootloaderIdentityReply);
            return;
        }

        reply (applicationIdentityReply (0x0B));
        return;
    }

    if (message == eraseCommand && inBootloader)
    {
        applicationPresent = false;
        restartAfter (eraseMs, [this] { inBootloader = true; });
    }
}

juce::String SimulatedAurelon::imageReceived (const SimulatedFirmwareImage::Received& image)
{
    if (! image.valid)
        return image.problem;

    if (image.phase != SimulatedFirmwareImage::Phase::aurelon)
        return "an image for another model";

    if (! inBootloader)
        return "the image needs the bootloader";

    if (applicationPresent)
        return "the application is not erased";

    juce::uint8 numbers[4];

    if (! versionBytes (image.version, numbers))
        return "the version " + image.version + " cannot be reported";

    const auto newVersion = image.version;
    restartAfter (busyBeforeRestartMs, [this, newVersion] {
        inBootloader = false;
        applicationPresent = true;
        version = newVersion;
    });
    return {};
}

void SimulatedAurelon::poweredOn (Mode mode)
{
    inBootloader = mode == Mode::bootloader || ! applicationPresent;
}
