#pragma once

#include "SimulatedInstrument.h"

/**
    The simulated "Aurelon" (device ID 000B, port "Aurelon"). Application and bootloader are told
    apart by the Identity Reply alone. Its answers, in hexadecimal:

      Identity Request F0 7E 7F 06 01 F7
          application: F0 7E 7F 06 02 04 00 0B 00 00 patch major minor build F7 (its version)
          bootloader:  F0 7E 7F 06 02 04 00 0B 00 01 00 01 00 00 F7 (family member 00 01)
      "erase" F0 04 0B 11 F7
          bootloader: erases the application, is busy for the erase time (500 ms) and restarts
          into the bootloader, or, erasing in place (setEraseInPlace), stays present for the
          time set, answering inquiries and refusing images, and is then ready without a restart;
          application: ignored
      anything else: silent

    Firmware images (SimulatedFirmwareImage): aurln-fw, in the bootloader after an erase only:
    busy, then restarts into the application with the image's version. Any other image, a
    corrupted or incomplete one, or one in the wrong mode is refused and the instrument stays as it
    is. Without an application a power cycle always comes back in the bootloader.
*/
class SimulatedAurelon final : public SimulatedInstrument::Base
{
public:
    SimulatedAurelon (VirtualMidiServices& servicesToUse, Mode mode, juce::String initialVersion,
                      juce::String ownPortName = {});
    ~SimulatedAurelon() override;

    Model getModel() const override { return Model::aurelon; }
    Mode getMode() const override;
    bool hasApplication() const;
    bool holdsWhole (const juce::String& version) const override;
    bool storesWhole (const juce::String& wanted) const override;
    juce::String describeContents() const override;

    /** From the next erase on, erases in place for that long instead of being busy and restarting. */
    void setEraseInPlace (int milliseconds);

    static constexpr int eraseMs = 500;

private:
    void handleMessage (const std::vector<juce::uint8>& message) override;
    void transferStarted (const std::vector<juce::uint8>&) override {}
    juce::String imageReceived (const SimulatedFirmwareImage::Received& image) override;
    void poweredOff() override;
    void poweredOn (Mode mode) override;

    bool inBootloader = false;
    bool applicationPresent = true;
    int eraseInPlaceMs = -1; ///< below 0: busy and a restart
    bool erasing = false;
};
