/*
 * Plays the instrument's side of an update: it answers inquiries and moves on as images arrive or
 * the power is cycled. The mode is not stored but derived from inBootloader and panelState, while
 * applicationPresent decides whether the application can start at all. A full update sends the DSP
 * image in the bootloader, then the panel erase image, then the panel image, each needing the
 * state that the one before leaves behind.
 */
#include "SimulatedQuarn7.h"

namespace
{
using Bytes = std::vector<juce::uint8>;
using RequestKind = DeviceProtocol::Request::Kind;

/** The device byte before the updater's first inquiry, which it still sends a panel inquiry with. */
constexpr juce::uint8 anyDeviceByte = 0x7F;
} // namespace

SimulatedQuarn7::SimulatedQuarn7 (VirtualMidiServices& servicesToUse, Mode mode, juce::String initialVersion,
                                  juce::String ownPortName)
    : Base (servicesToUse, profileOf (Model::quarn7), initialVersion, std::move (ownPortName)),
      panelVersion (initialVersion)
{
    inBootloader = mode == Mode::bootloader;
    panelState = mode == Mode::panelUpdate ? panelErased : panelUpToDate;
    // Mode and panel state are settled before the instrument is plugged in, so that no message
    // meets the default values.
    plugIn();
}

SimulatedQuarn7::~SimulatedQuarn7()
{
    // Must happen here: once this destructor has ended, the overrides and the fields they use are
    // gone, and no late message or delayed action may reach them.
    shutdown();
}

SimulatedInstrument::Mode SimulatedQuarn7::getMode() const
{
    const juce::ScopedLock sl (lock);

    if (inBootloader)
        return Mode::bootloader;

    // A panel that is receiving its image counts as panel-update mode too, not only an erased one.
    return panelState == panelUpToDate ? Mode::application : Mode::panelUpdate;
}

bool SimulatedQuarn7::holdsWhole (const juce::String& wanted) const
{
    const juce::ScopedLock sl (lock);
    return ! inBootloader && applicationPresent && panelState == panelUpToDate && version == wanted
           && panelVersion == wanted;
}

bool SimulatedQuarn7::storesWhole (const juce::String& wanted) const
{
    const juce::ScopedLock sl (lock);
    // Unlike holdsWhole(), this ignores inBootloader: an instrument waiting in its bootloader with
    // both firmwares at 1.1.2 stores 1.1.2 whole but does not hold it.
    return applicationPresent && panelState == panelUpToDate && version == wanted && panelVersion == wanted;
}

juce::String SimulatedQuarn7::describeContents() const
{
    const juce::ScopedLock sl (lock);

    if (inBootloader)
        return applicationPresent ? "bootloader, application " + version : "bootloader, application erased";

    // Indexed by panelState, so the order must follow the values 0, 1 and 2 of PanelState.
    const char* const panelStates[] { "", " (erased)", " (receiving its image)" };
    return "application " + version + ", panel " + panelVersion + panelStates[panelState];
}

juce::String SimulatedQuarn7::getPanelVersion() const
{
    const juce::ScopedLock sl (lock);
    return panelVersion;
}

int SimulatedQuarn7::getPanelState() const
{
    const juce::ScopedLock sl (lock);
    return panelState;
}

bool SimulatedQuarn7::hasApplication() const
{
    const juce::ScopedLock sl (lock);
    return applicationPresent;
}

void SimulatedQuarn7::setPanelEraseTime (int milliseconds)
{
    const juce::ScopedLock sl (lock);
    panelEraseMs = juce::jmax (0, milliseconds);
}

void SimulatedQuarn7::handleMessage (const Bytes& message)
{
    const auto request = DeviceProtocol::readRequest (message.data(), message.size());
    const auto ownDeviceByte = DeviceProtocol::deviceByte (profile.deviceID);

    if (request.kind == RequestKind::identityRequest)
    {
        reply (inBootloader ? bootloaderIdentityReply() : applicationIdentityReply());
        return;
    }

    if (inBootloader)
    {
        // Only the flag changes now; the loss shows at the next poweredOn(), which then stays in
        // the bootloader.
        if (request.kind == RequestKind::eraseCommand && request.deviceByte == ownDeviceByte)
            applicationPresent = false;

        return;
    }

    const bool forMe = request.deviceByte == ownDeviceByte;
    const bool panelQuery =
        request.kind == RequestKind::panelStateInquiry || request.kind == RequestKind::panelUpdateStateCommand;

    if (request.kind == RequestKind::alternativeInquiry && forMe)
        reply (DeviceProtocol::alternativeReplyMessage (profile.deviceID));
    else if (panelQuery && (forMe || request.deviceByte == anyDeviceByte))
        reply (DeviceProtocol::panelStateResponseMessage (profile.deviceID, (juce::uint8) panelState));
}

void SimulatedQuarn7::transferStarted (const Bytes& firstMessage)
{
    auto phase = SimulatedFirmwareImage::Phase::quarn7Dsp;

    // phase is read only after phaseOfHeader() has succeeded, so its initial value never decides
    // anything. A panel that is up to date keeps its state here, and imageReceived() refuses the
    // image at the end.
    if (! inBootloader && panelState == panelErased
        && SimulatedFirmwareImage::phaseOfHeader (firstMessage.data(), firstMessage.size(), phase)
        && phase == SimulatedFirmwareImage::Phase::quarn7Panel)
        panelState = panelReceiving;
}

// An empty result means that the image was accepted; otherwise the text is the reason for refusing
// it.
juce::String SimulatedQuarn7::imageReceived (const SimulatedFirmwareImage::Received& image)
{
    using Phase = SimulatedFirmwareImage::Phase;

    // Whatever comes of it, the panel is no longer being sent its image.
    if (panelState == panelReceiving)
        panelState = panelErased;

    if (! image.valid)
        return image.problem;

    juce::uint8 numbers[4];

    // The bytes themselves are not used: the call only makes sure that a version installed below
    // can be put into an identity reply.
    if (! versionBytes (image.version, numbers))
        return "the version " + image.version + " cannot be reported";

    const auto newVersion = image.version;

    switch (image.phase)
    {
        case Phase::quarn7Dsp:
            if (! inBootloader)
                return "the DSP image needs the bootloader";

            // The panel state is left alone, so an instrument whose panel was erased comes back in
            // panel-update mode.
            restartAfterImage ([this, newVersion] {
                inBootloader = false;
                applicationPresent = true;
                version = newVersion;
            });
            return {};

        case Phase::quarn7PanelErase:
            if (inBootloader)
                return "the panel erase image needs the application";

            panelErasing = true;
            // The flag is tested again when the time is up: poweredOff(), or the timer of an
            // earlier erase image, may already have finished the erase.
            afterUnlessPoweredOff (panelEraseMs, [this] {
                if (panelErasing)
                {
                    panelErasing = false;
                    panelState = panelErased;
                }
            });
            return {};

        case Phase::quarn7Panel:
            if (inBootloader)
                return "the panel image needs the application";

            // A transfer that began on an erased panel passes, because the state was set back from
            // receiving to erased above.
            if (panelState != panelErased)
                return "the panel is not erased";

            restartAfterImage ([this, newVersion] {
                inBootloader = false;
                panelState = panelUpToDate;
                panelVersion = newVersion;
                // The application takes the panel image's version as well, so that holdsWhole()
                // finds both equal.
                version = newVersion;
            });
            return {};

        case Phase::aurelon:
            break;
    }

    return "an image for another model";
}

void SimulatedQuarn7::poweredOff()
{
    // An interrupted panel erase leaves the panel erased all the same.
    if (panelErasing)
    {
        panelErasing = false;
        panelState = panelErased;
    }
}

void SimulatedQuarn7::poweredOn (Mode mode)
{
    // Without an application the bootloader starts whatever mode was asked for, until a DSP image
    // sets applicationPresent again.
    inBootloader = mode == Mode::bootloader || ! applicationPresent;

    if (mode == Mode::panelUpdate)
        panelState = panelErased;
}
