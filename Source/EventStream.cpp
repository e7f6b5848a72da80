/*
 * Writes the engine's reports as JSON lines to a stream and passes each on to the next callback. A
 * report is written before it is forwarded, so its line is out even when the next callback blocks
 * or brings about further reports. The two calls that are not engine reports,
 * unsignedFirmwareAnswered and outcome, are written and not forwarded. The stream and the next
 * callback are held by reference and must outlive this object.
 */
#include "EventStream.h"

EventStream::EventStream (std::ostream& outputToUse, FirmwareUpdaterCallback& nextToCall)
    : output (outputToUse), next (nextToCall)
{
}

void EventStream::stateChanged (juce::String previousState, juce::String newState)
{
    // Kept for outcome, which names the last state entered; with no state change in the run it
    // stays empty.
    currentState = newState;
    write ("state", { { "from", previousState }, { "to", newState } });
    next.stateChanged (previousState, newState);
}

void EventStream::updateTextField (juce::String name, juce::String text, bool visible)
{
    write ("text", { { "name", name }, { "text", text }, { "visible", visible } });
    next.updateTextField (name, text, visible);
}

void EventStream::updateButton (juce::String name, juce::String text, bool enabled)
{
    write ("button", { { "name", name }, { "text", text }, { "enabled", enabled } });
    next.updateButton (name, text, enabled);
}

void EventStream::print (juce::String text, bool verbose)
{
    write ("print", { { "text", text }, { "verbose", verbose } });
    next.print (text, verbose);
}

void EventStream::downloadingProgress (double progress)
{
    write ("progress", { { "progress", progress } });
    next.downloadingProgress (progress);
}

FirmwareUpdaterCallback::UnsignedFirmwareAnswer EventStream::askToInstallUnsignedFirmware (juce::String version,
                                                                                           juce::String signature)
{
    write ("question", {{"name", "unsigned firmware"},
                        {"text", "This firmware is not signed by Trelvo. Install it anyway?"},
                        {"version", version},
                        {"signature", signature}});
    // The value returned here gets no line of its own, since it may be no more than "later"; the
    // answer line comes from unsignedFirmwareAnswered.
    return next.askToInstallUnsignedFirmware (version, signature);
}

void EventStream::unsignedFirmwareAnswered (bool install)
{
    write ("answer", {{"name", "unsigned firmware"}, {"install", install}});
}

void EventStream::engineStopDelayed (int waitedMs)
{
    // A delay at the stop is forwarded without a line in the stream.
    next.engineStopDelayed (waitedMs);
}

void EventStream::outcome (int status, const juce::String& result)
{
    write ("outcome", {{"status", status}, {"result", result}, {"state", currentState}});
}

void EventStream::write (const char* event, std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The pointer is raw only until juce::var takes a counted reference below, which frees the
    // object once the line is written.
    auto* object = new juce::DynamicObject();
    object->setProperty ("time", juce::Time::getCurrentTime().toISO8601 (true));
    // setProperty replaces a value of the same name, so callers must not pass a property named
    // "time" or "event".
    object->setProperty ("event", event);

    for (const auto& [name, value] : properties)
        object->setProperty (name, value);

    // JSON escapes line breaks inside strings, so one object is always one line.
    output << juce::JSON::toString (juce::var (object), true).toStdString() << '\n' << std::flush;
}
