/*
 * Plays an Aurelon as a small state machine over four fields: the mode, whether an application is
 * present, whether an erase is running and how erases behave. The base class delivers complete
 * messages to handleMessage and finished images to imageReceived, and carries out restarts through
 * callbacks that set the new state at power-on. An image is accepted only after an erase, so the
 * path to a new version is bootloader, erase command, image, restart.
 */
#include "SimulatedAurelon.h"

namespace
{
using Bytes = std::vector<juce::uint8>;
using RequestKind = DeviceProtocol::Request::Kind;
} // namespace

SimulatedAurelon::SimulatedAurelon (VirtualMidiServices& servicesToUse, Mode mode, juce::String initialVersion,
                                    juce::String ownPortName)
    : Base (servicesToUse, profileOf (Model::aurelon), std::move (initialVersion), std::move (ownPortName))
{
    // The mode is set before plugging in, because plugIn asks getMode for the port name and
    // requests may arrive as soon as the port exists.
    inBootloader = mode == Mode::bootloader;
    plugIn();
}

SimulatedAurelon::~SimulatedAurelon()
{
    // Must happen here and not only in the base destructor: delayed actions and incoming messages
    // use this class's fields and overrides, which are gone by then.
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

// Unlike storesWhole, needs the application to be running: after a power cycle into the bootloader
// this is false while storesWhole stays true.
bool SimulatedAurelon::holdsWhole (const juce::String& wanted) const
{
    const juce::ScopedLock sl (lock);
    return ! inBootloader && applicationPresent && version == wanted;
}

bool SimulatedAurelon::storesWhole (const juce::String& wanted) const
{
    const juce::ScopedLock sl (lock);
    return applicationPresent && version == wanted;
}

juce::String SimulatedAurelon::describeContents() const
{
    const juce::ScopedLock sl (lock);

    if (! applicationPresent)
        return "bootloader, application erased";

    return (inBootloader ? "bootloader, application " : "application ") + version;
}

void SimulatedAurelon::handleMessage (const Bytes& message)
{
    const auto request = DeviceProtocol::readRequest (message.data(), message.size());

    if (request.kind == RequestKind::identityRequest)
    {
        reply (inBootloader ? bootloaderIdentityReply() : applicationIdentityReply());
        return;
    }

    const bool eraseForMe = request.kind == RequestKind::eraseCommand
                            && request.deviceByte == DeviceProtocol::deviceByte (profile.deviceID);

    if (! eraseForMe || ! inBootloader)
        return;

    // Cleared at the start of the erase, so a power cut in the middle of it comes back in the
    // bootloader.
    applicationPresent = false;

    if (eraseInPlaceMs < 0)
    {
        restartAfter (eraseMs, [this] { inBootloader = true; });
        return;
    }

    erasing = true;
    afterUnlessPoweredOff (eraseInPlaceMs, [this] { erasing = false; });
}

void SimulatedAurelon::setEraseInPlace (int milliseconds)
{
    const juce::ScopedLock sl (lock);
    eraseInPlaceMs = juce::jmax (0, milliseconds);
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

    if (erasing)
        return "the application is still being erased";

    juce::uint8 numbers[4];

    // The bytes are only a test here: a version that does not fit the Identity Reply would later
    // be reported as zeros.
    if (! versionBytes (image.version, numbers))
        return "the version " + image.version + " cannot be reported";

    // Copied, since the image is gone when the callback runs after the restart.
    const auto newVersion = image.version;
    restartAfterImage ([this, newVersion] {
        inBootloader = false;
        applicationPresent = true;
        version = newVersion;
    });
    return {};
}

// The action that would clear the flag is dropped when the power goes, so without this line every
// later image would be refused as still being erased.
void SimulatedAurelon::poweredOff()
{
    // An interrupted erase leaves the application erased all the same.
    erasing = false;
}

void SimulatedAurelon::poweredOn (Mode mode)
{
    inBootloader = mode == Mode::bootloader || ! applicationPresent;
}
