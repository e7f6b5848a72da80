// Fuzzes the definition document loader with a document file's bytes: decoded as the updater reads
// a StateMachines.xml, then loaded for the model "Quarn 7" through the entry point for documents
// from outside. A faulty document must end in the loader's one exception, nothing else.

#include "engine/FirmwareUpdater.h"
#include "engine/FirmwareUpdaterException.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    juce::MemoryInputStream file (data, size, false);
    FirmwareUpdater updater ("Quarn 7", false);

    try
    {
        updater.parseXmlText (file.readEntireStreamAsString());
    }
    catch (const FirmwareUpdater::FirmwareUpdaterException&)
    {
    }

    return 0;
}
