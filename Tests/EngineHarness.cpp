#include "EngineHarness.h"

#include "BinaryData.h"
#include "DemoPackages.h"
#include "Logging.h"

EngineHarness::EngineHarness()
{
    tfu_log_enable();
}

EngineHarness::~EngineHarness()
{
    engine.reset();
    owner.reset();
    instrument.reset();
}

SimulatedInstrument& EngineHarness::addInstrument (SimulatedInstrument::Model model, SimulatedInstrument::Mode mode,
                                                   const juce::String& version, int ownerReactionMs)
{
    instrument = SimulatedInstrument::create (model, services, mode, version);
    instrument->setRestartTime (restartMs);

    if (ownerReactionMs >= 0)
    {
        owner = std::make_unique<SimulatedOwner> (*instrument, [this] (juce::String buttonName) {
            if (engine != nullptr)
                engine->buttonClicked (buttonName);
        });
        owner->setReactionTime (ownerReactionMs);
    }

    return *instrument;
}

void EngineHarness::addDemoPackage (SimulatedInstrument::Model model, const juce::String& version)
{
    const auto error = DemoPackages::write (packages / ("demo-" + version + ".tfw"), model, version);
    ASSERT_TRUE (error.isEmpty()) << error;
}

void EngineHarness::addPackage (const juce::String& digestListName, const std::vector<PackageWriter::Entry>& images)
{
    const auto error = PackageWriter::write (packages / (digestListName + ".tfw"), digestListName, images);
    ASSERT_TRUE (error.isEmpty()) << error;
}

void EngineHarness::createEngine (const juce::String& document, const juce::String& deviceName)
{
    juce::StringArray folders { packages.get().getFullPathName() };
    engine = std::make_unique<FirmwareUpdater> (document.isNotEmpty() ? document : builtInDocument(), deviceName,
                                                false, this, folders, false);
    engine->selectFirmware (engine->getLatestAvailableFirmware());
    engine->setStateSettledListener ([this] (const juce::String& state) {
        const juce::ScopedLock sl (settledLock);
        settled.add (state);
    });
}

double EngineHarness::destroyEngine()
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    engine.reset();
    return juce::Time::getMillisecondCounterHiRes() - started;
}

bool EngineHarness::waitForSettled (const juce::String& state, int timeoutMs)
{
    return TestSupport::runMessageLoopUntil (
        [&] {
            const juce::ScopedLock sl (settledLock);

            for (int i = settledCursor; i < settled.size(); ++i)
            {
                if (settled[i] == state)
                {
                    settledCursor = i + 1;
                    return true;
                }
            }

            return false;
        },
        timeoutMs);
}

bool EngineHarness::waitForReport (const juce::String& lineStart, int timeoutMs)
{
    return waitForLine ([&] (const juce::String& line) { return line.startsWith (lineStart); }, timeoutMs);
}

bool EngineHarness::waitForProgress (int percent, int timeoutMs)
{
    return waitForLine (
        [&] (const juce::String& line) {
            return line.startsWith ("progress ")
                   && line.fromFirstOccurrenceOf (" ", false, false).getIntValue() >= percent;
        },
        timeoutMs);
}

bool EngineHarness::waitForLine (std::function<bool (const juce::String&)> matches, int timeoutMs)
{
    return TestSupport::runMessageLoopUntil (
        [&] {
            for (int i = reportCursor; i < reports.size(); ++i)
            {
                if (matches (reports[i]))
                {
                    reportCursor = i + 1;
                    return true;
                }
            }

            return false;
        },
        timeoutMs);
}

::testing::AssertionResult EngineHarness::reportedInOrder (const juce::StringArray& expected) const
{
    int next = 0;

    for (const auto& line : expected)
    {
        auto matches = [&line] (const juce::String& reported) {
            return line.endsWith ("*") ? reported.startsWith (line.dropLastCharacters (1)) : reported == line;
        };

        while (next < reports.size() && ! matches (reports[next]))
            ++next;

        if (next == reports.size())
            return ::testing::AssertionFailure() << "missing, in this order: \"" << line << "\"\nreported:\n"
                                                 << reports.joinIntoString ("\n");

        ++next;
    }

    return ::testing::AssertionSuccess();
}

juce::String EngineHarness::builtInDocument()
{
    return juce::String::fromUTF8 (BinaryData::StateMachines_xml, BinaryData::StateMachines_xmlSize);
}

juce::String EngineHarness::withAttribute (const juce::String& document, const juce::String& deviceName,
                                           const juce::String& stateName, const juce::String& attribute,
                                           const juce::String& value)
{
    auto root = juce::XmlDocument::parse (document);

    if (root == nullptr)
        return {};

    for (auto* machine : root->getChildWithTagNameIterator ("FirmwareUpdater"))
    {
        if (machine->getStringAttribute ("deviceName") != deviceName)
            continue;

        if (stateName.isEmpty())
            machine->setAttribute (attribute, value);

        for (auto* state : machine->getChildWithTagNameIterator ("State"))
            if (stateName.isNotEmpty() && state->getStringAttribute ("name") == stateName)
                state->setAttribute (attribute, value);
    }

    return root->toString();
}

void EngineHarness::stateChanged (juce::String previousState, juce::String newState)
{
    reports.add ("state " + newState);
    transitions.emplace_back (previousState, newState);

    if (owner != nullptr)
        owner->stateChanged (previousState, newState);
}

void EngineHarness::updateTextField (juce::String name, juce::String text, bool visible)
{
    reports.add (("text " + name + " " + text.trim()).trimEnd() + (visible ? "" : " (hidden)"));

    if (owner != nullptr)
        owner->updateTextField (name, text, visible);
}

void EngineHarness::updateButton (juce::String name, juce::String text, bool enabled)
{
    reports.add ("button " + name + " " + text + (enabled ? " enabled" : " disabled"));

    if (owner != nullptr)
        owner->updateButton (name, text, enabled);
}

void EngineHarness::print (juce::String text, bool)
{
    reports.add ("print " + text.trim());
}

void EngineHarness::downloadingProgress (double progress)
{
    reports.add ("progress " + juce::String ((int) (progress * 100.0)));
}
