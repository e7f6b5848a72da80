#pragma once

#include "engine/FirmwareUpdater.h"

/** The one error of the engine: a faulty definition document. Its reason ends with "The app will quit.". */
class FirmwareUpdater::FirmwareUpdaterException
{
public:
    enum ExceptionType
    {
        BadXmlDocument = 0
    };

    FirmwareUpdaterException (ExceptionType type, juce::String reason) : _type (type), _reason (std::move (reason)) {}

    ExceptionType getType() const { return _type; }
    juce::String getReason() const { return _reason; }

private:
    ExceptionType _type;
    juce::String _reason;
};
