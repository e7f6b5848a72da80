#include "SimulatedQuarn7.h"

namespace
{
using Bytes = std::vector<juce::uint8>;

const Bytes identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
const Bytes alternativeInquiry { 0xF0, 0x04, 0x0C, 0x16, 0x01, 0xF7 };
const Bytes alternativeReply { 0xF0, 0x04, 0x0C, 0x16, 0x02, 0xF7 };
const Bytes eraseCommand { 0xF0, 0x04, 0x0C, 0x11, 0xF7 };
const Bytes bootloaderIdentityReply { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xF7 };

/** The 17-byte panel state inquiry or its 6-byte form, the "panel update state" command. */
bool isPanelStateQuery (const Bytes& message)
{
    if ((message.size() != 6 && message.size() != 17) || message[1] != 0x04 || (message[2] != 0x0C && message[2] != 0x7F)
        || message[3] != 0x31)
        return false;

    for (size_t i = 4; i + 1 < message.size(); ++i)
        if (message[i] != 0x00)
            return false;

    return true;
}
} // namespace

SimulatedQuarn7::SimulatedQuarn7 (VirtualMidiServices& servicesToUse, Mode mode, juce::String initialVersion)
    : Base (servicesToUse, "Quarn 7", std::move (initialVersion))
{
    inBootloader = mode == Mode::bootloader;
    panelState = mode == Mode::panelUpdate ? panelErased : panelUpToDate;
    plugIn();
}

SimulatedQuarn7::~SimulatedQuarn7()
{
    shutdown();
}

SimulatedInstrument::Mode SimulatedQuarn7::getMode() const
{
    const juce::ScopedLock sl (lock);

    if (inBootloader)
        return Mode::bootloader;

    return panelState == panelUpToDate ? Mode::application : Mode::panelUpdate;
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
    if (message == identityRequest)
    {
        replyIdentity();
        return;
    }

    if (inBootloader)
    {
        if (message == eraseCommand)
            applicationPresent = false;

        return;
    }

    if (message == alternativeInquiry)
        reply (alternativeReply);
    else if (isPanelStateQuery (message))
        reply ({ 0xF0, 0x04, 0x0C, 0x31, 0x01, (juce::uint8) panelState, 0xF7 });
}

void SimulatedQuarn7::replyIdentity()
{
    if (inBootloader)
    {
        reply (bootloaderIdentityReply);
        return;
    }

    reply (applicationIdentityReply (0x0C));
}

void SimulatedQuarn7::transferStarted (const Bytes& firstMessage)
{
    auto phase = SimulatedFirmwareImage::Phase::quarn7Dsp;

    if (! inBootloader && panelState == panelErased
        && SimulatedFirmwareImage::phaseOfHeader (firstMessage.data(), firstMessage.size(), phase)
        && phase == SimulatedFirmwareImage::Phase::quarn7Panel)
        panelState = panelReceiving;
}

juce::String SimulatedQuarn7::imageReceived (const SimulatedFirmwareImage::Received& image)
{
    using Phase = SimulatedFirmwareImage::Phase;

    // Whatever comes of it, the panel is no longer being sent its image.
    if (panelState == panelReceiving)
        panelState = panelErased;

    if (! image.valid)
        return image.problem;

    juce::uint8 numbers[4];

    if (! versionBytes (image.version, numbers))
        return "the version " + image.version + " cannot be reported";

    const auto newVersion = image.version;

    switch (image.phase)
    {
        case Phase::quarn7Dsp:
            if (! inBootloader)
                return "the DSP image needs the bootloader";

            restartAfter (busyBeforeRestartMs, [this, newVersion] {
                inBootloader = false;
                applicationPresent = true;
                version = newVersion;
            });
            return {};

        case Phase::quarn7PanelErase:
            if (inBootloader)
                return "the panel erase image needs the application";

            panelErasing = true;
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

            if (panelState != panelErased)
                return "the panel is not erased";

            restartAfter (busyBeforeRestartMs, [this, newVersion] {
                inBootloader = false;
                panelState = panelUpToDate;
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
    inBootloader = mode == Mode::bootloader || ! applicationPresent;

    if (mode == Mode::panelUpdate)
        panelState = panelErased;
}
