#pragma once

/** The outcome of a device query, used as an int. The definition document's polling tables are
    keyed by it and the port selector's queries return it; its names and document texts are in
    PollingVocabulary.h. */
namespace DeviceQuery
{
enum Result
{
    NoResult = 0,
    NoDevice = 1,
    DeviceDetected = 2,
    BootloaderDetected = 3,
    PanelModeDetected = 4,
    PanelNoUpdate = 5,
    PanelErased = 6,
    PanelFirmwareSending = 7,
    PanelFirmwareSucceeded = 8,
    PanelUpdateFailed = 9
};
} // namespace DeviceQuery
