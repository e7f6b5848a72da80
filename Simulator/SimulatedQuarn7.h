#pragma once

#include "SimulatedInstrument.h"

/**
    The simulated "Quarn 7" (device ID 000C, port "Quarn 7"). Its answers, in hexadecimal, where
    "app" is the application firmware (application or panel-update mode):

      Identity Request F0 7E 7F 06 01 F7
          app:        F0 7E 7F 06 02 04 00 0C 00 00 patch major minor build F7 (its version)
          bootloader: F0 7E 7F 06 02 04 00 0C 00 01 00 01 00 00 F7 (family member 00 01)
      alternative inquiry F0 04 0C 16 01 F7
          app: F0 04 0C 16 02 F7; bootloader: silent
      panel state inquiry F0 04 dd 31 00 <eleven 00> F7 and the "panel update state" command
      F0 04 dd 31 00 F7 (its short form), dd 0C or 7F
          app: F0 04 0C 31 01 code F7; bootloader: silent
          code 0 panel up to date, 1 panel erased, 2 panel image being received
      "erase" F0 04 0C 11 F7
          bootloader: erases the DSP application, so that a power cycle into the application
          comes back in the bootloader until a DSP image is installed; app: ignored

    Firmware images (SimulatedFirmwareImage):
      quarn7-fw2 (DSP), in the bootloader only: busy, then restarts into the application with the
          image's version; the panel keeps its state.
      quarn7-fw3 (panel erase), in the application: the panel reports erased (1) after the panel
          erase time (default 3000 ms); no restart.
      quarn7-fw4 (panel), while the panel is erased: the panel reports 2 during the transfer; then
          busy, and a restart into the application with the image's version and the panel up to
          date (0), its panel firmware now of the image's version.
    Any other image, a corrupted or incomplete one, or one in the wrong mode is refused and
    changes nothing (a panel that reported 2 reports erased again). A power cycle during the panel
    erase leaves the panel erased; an instrument with an erased panel comes back from a power cycle
    into the application in panel-update mode. powerCycle (Mode::panelUpdate) erases the panel and
    starts the application.
*/
class SimulatedQuarn7 final : public SimulatedInstrument::Base
{
public:
    SimulatedQuarn7 (VirtualMidiServices& servicesToUse, Mode mode, juce::String initialVersion,
                     juce::String ownPortName = {});
    ~SimulatedQuarn7() override;

    Model getModel() const override { return Model::quarn7; }
    Mode getMode() const override;

    bool holdsWhole (const juce::String& version) const override;

    bool storesWhole (const juce::String& wanted) const override;
    juce::String describeContents() const override;

    /** The version of the panel firmware last installed (at first the application's). */
    juce::String getPanelVersion() const;

    /** The panel state code that the instrument reports. */
    int getPanelState() const;
    bool hasApplication() const;

    void setPanelEraseTime (int milliseconds);

    static constexpr int defaultPanelEraseMs = 3000;

private:
    enum PanelState
    {
        panelUpToDate = 0,
        panelErased = 1,
        panelReceiving = 2
    };

    void handleMessage (const std::vector<juce::uint8>& message) override;
    void transferStarted (const std::vector<juce::uint8>& firstMessage) override;
    juce::String imageReceived (const SimulatedFirmwareImage::Received& image) override;
    void poweredOff() override;
    void poweredOn (Mode mode) override;

    bool inBootloader = false;
    bool applicationPresent = true;
    int panelState = panelUpToDate;
    juce::String panelVersion;
    bool panelErasing = false;
    int panelEraseMs = defaultPanelEraseMs;
};
