// Fuzzes the definition document loader with a document file's bytes: decoded as the updater reads
// a StateMachines.xml, then loaded for the model "Quarn 7" in both console modes. A faulty document
// must end in the loader's one exception, nothing else.

#include "FirmwareUpdater.h"
#include "FirmwareUpdaterException.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    juce::MemoryInputStream file (data, size, false);
    const auto text = file.readEntireStreamAsString();

    for (const bool consoleMode : {false, true})
    {
        FirmwareUpdater updater ("Quarn 7", consoleMode);
        juce::XmlDocument document (text);

        try
        {
            updater.parseXml (document);
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException&)
        {
        }

        FirmwareUpdater::getAvailableDeviceNames (text, consoleMode);
    }

    return 0;
}
