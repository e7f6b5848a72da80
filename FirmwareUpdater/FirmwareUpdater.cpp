/*
 * Builds the update engine from a device document and the firmware packages it finds, and on
 * destruction ends the thread before releasing the streams, archive and state machines.
 */
#include "FirmwareUpdater.h"

#include "FirmwareUpdaterException.h"
#include "FirmwareUpdaterStatesMachine.h"

MIDIPortsSelector FirmwareUpdater::_MIDISelector;
FirmwareUpdaterCallback* FirmwareUpdater::_callback = nullptr;

FirmwareUpdater::FirmwareUpdater (juce::String documentText, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& firmwareFolders,
                                  bool advancedMode)
    : juce::Thread ("FirmwareUpdater"), _deviceName (deviceName), _consoleMode (consoleMode), _advancedMode (advancedMode)
{
    // Static, so one callback serves all instances; the constructor without a document leaves it
    // as it is.
    _callback = callback;
    juce::XmlDocument document (documentText);
    parseXml (document);
    collectAvailableFirmwares (firmwareFolders);
}

FirmwareUpdater::FirmwareUpdater (juce::File documentFile, juce::String deviceName, bool consoleMode,
                                  FirmwareUpdaterCallback* callback, juce::StringArray& firmwareFolders,
                                  bool advancedMode)
    : FirmwareUpdater (documentFile.loadFileAsString(), deviceName, consoleMode, callback, firmwareFolders, advancedMode)
{
}

FirmwareUpdater::FirmwareUpdater (juce::String deviceName, bool consoleMode)
    : juce::Thread ("FirmwareUpdater"), _deviceName (deviceName), _consoleMode (consoleMode)
{
}

FirmwareUpdater::~FirmwareUpdater()
{
    // Asks the thread to exit and waits up to 3 seconds, after which JUCE ends it by force.
    stopThread (3000);

    // Only now that the thread has ended may the packages and the model go.
    _selectedFirmwareStream = nullptr;
    // Streams of packages inside the application archive read through that archive, so they go
    // first.
    _firmwareStreams.clear();
    _applicationArchive.reset();
    _statesMachines.clear();
}

void FirmwareUpdater::run() {}
