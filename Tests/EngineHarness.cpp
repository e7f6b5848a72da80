/*
 * Turns each callback of the update engine into a text line, passes it on to a simulated owner,
 * and lets a test wait for, compare or react to those lines. The lines go through record() into
 * one list, while settled states go into a second list under a lock; each list has a cursor that
 * successful waits move forward. Instruments and packages have to be added before createEngine(),
 * which registers the package images for auditing, and start() comes after that. The destructor
 * stops the engine first and then turns the remaining violations into test failures.
 */
#include "EngineHarness.h"

#include "BinaryData.h"
#include "DemoPackages.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "support/Logging.h"

#include <algorithm>
#include <map>

// At a speed of 1.0 or less the clock already current is put in use again, so time runs as it did
// before.
EngineHarness::EngineHarness (double speed) : clock (speed), clockInUse (speed > 1.0 ? clock : Clock::current())
{
    tfu_log_enable();
}

namespace
{
// What the built-in machines tell the owner when an update has finished.
const char* const successTexts[] = { "Installation successful.", "Update successful." };
} // namespace

// The engine goes first because its callbacks reach into the owner and this harness, and the owner
// before the instrument it refers to. The checks come once both are gone, so that violations noted
// while the engine stops still count, and before the instruments that hold the audits are
// released.
EngineHarness::~EngineHarness()
{
    engine.reset();
    owner.reset();

    const auto violations = takeSafetyViolations();
    EXPECT_TRUE (violations.isEmpty()) << "harm to the owner:\n" << violations.joinIntoString ("\n");

    for (auto& other : others)
    {
        const auto& touched = *other.instrument;
        // A refused image counts as well: it shows that a transfer reached the wrong instrument,
        // even if nothing was installed.
        EXPECT_EQ (touched.getAcceptedImageCount() + touched.getRefusedImageCount(), 0)
            << "the other instrument received an image";
        EXPECT_EQ (touched.getMode(), other.mode) << "the other instrument: " << touched.describeContents();
        EXPECT_EQ (touched.getVersion(), other.version);
        const auto otherViolations = other.instrument->getTransferAudit().takeViolations();
        EXPECT_TRUE (otherViolations.isEmpty()) << "the other instrument:\n" << otherViolations.joinIntoString ("\n");
    }

    others.clear();
    instrument.reset();
}

// A negative ownerReactionMs leaves the instrument without an owner, so the test itself has to do
// what the instructions ask.
SimulatedInstrument& EngineHarness::addInstrument (SimulatedInstrument::Model model, SimulatedInstrument::Mode mode,
                                                   const juce::String& version, int ownerReactionMs)
{
    instrument = SimulatedInstrument::create (model, services, mode, version);
    instrument->setRestartTime (restartMs);

    if (ownerReactionMs >= 0)
    {
        // The engine is looked up at each press, not when the owner is made, so the instrument can
        // be added before createEngine(). Presses while there is no engine are dropped.
        owner = std::make_unique<SimulatedOwner> (*instrument, [this] (juce::String buttonName) {
            if (engine != nullptr)
                engine->buttonClicked (buttonName);
        });
        owner->setReactionTime (ownerReactionMs);
    }

    return *instrument;
}

SimulatedInstrument& EngineHarness::addOtherInstrument (SimulatedInstrument::Model model, SimulatedInstrument::Mode mode,
                                                        const juce::String& version)
{
    // The mode and version are kept beside the instrument as the state that the destructor expects
    // to find unchanged.
    others.push_back ({ SimulatedInstrument::create (model, services, mode, version), mode, version });
    others.back().instrument->setRestartTime (restartMs);
    // The reference outlives later additions: the vector may move its elements, but the instrument
    // itself stays where its unique_ptr points.
    return *others.back().instrument;
}

void EngineHarness::addDemoPackage (SimulatedInstrument::Model model, const juce::String& version, int payloadBytes)
{
    const auto error = DemoPackages::write (packages / ("demo-" + version + ".tfw"), model, version, payloadBytes);
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure.
    ASSERT_TRUE (error.isEmpty()) << error;
}

void EngineHarness::addPackage (const juce::String& digestListName, const std::vector<PackageWriter::Entry>& images)
{
    const auto error = PackageWriter::write (packages / (digestListName + ".tfw"), digestListName, images);
    ASSERT_TRUE (error.isEmpty()) << error;
}

void EngineHarness::createEngine (const juce::String& document, const juce::String& deviceName,
                                  SignaturePolicy signatures)
{
    juce::StringArray folders { packages.get().getFullPathName() };
    engine = std::make_unique<FirmwareUpdater> (document.isNotEmpty() ? document : builtInDocument(), deviceName, false,
                                                this, folders, false, std::move (signatures));
    // The selection has to come before the audit, which is told the selected version.
    engine->selectFirmware (engine->getLatestAvailableFirmware());
    auditPackageImages();
    // The lock lets the engine report a settled state from its own thread while waitForSettled()
    // reads the list.
    engine->setStateSettledListener ([this] (const juce::String& state) {
        const juce::ScopedLock sl (settledLock);
        settled.add (state);
    });
}

// Works from the package files present at this moment and the instrument added by then; without an
// instrument nothing is registered.
void EngineHarness::auditPackageImages()
{
    if (instrument == nullptr)
        return;

    for (const auto& package : packages.get().findChildFiles (juce::File::findFiles, false, "*.tfw"))
        instrument->getTransferAudit().expectImagesOf (package, engine->getStatesMachine(),
                                                       engine->getSelectedFirmwareVersion());
}

// The text has to equal one of the success texts once trimmed, so a longer instruction containing
// one is not checked. Whether the field is visible plays no part.
void EngineHarness::checkSuccessIsTrue (const juce::String& name, const juce::String& text)
{
    if (instrument == nullptr || engine == nullptr || name != "InstructionsField")
        return;

    const auto shown = text.trim();

    if (std::none_of (std::begin (successTexts), std::end (successTexts),
                      [&shown] (const char* success) { return shown == success; }))
        return;

    const auto chosen = engine->getSelectedFirmwareVersion();

    if (! instrument->holdsWhole (chosen))
        instrument->getTransferAudit().addViolation ("\"" + shown + "\" shown while the instrument holds "
                                                     + instrument->describeContents() + " (chosen: " + chosen + ")");
}

juce::StringArray EngineHarness::takeSafetyViolations()
{
    return instrument != nullptr ? instrument->getTransferAudit().takeViolations() : juce::StringArray();
}

double EngineHarness::destroyEngine()
{
    // Measured in real time even when the harness runs a faster clock. With the engine already
    // gone, the result is close to 0.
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
                    // Moves past the match, so states skipped on the way can't be waited for
                    // later. With A, B, A settled and the cursor at 1, waiting for A matches index
                    // 2 and sets the cursor to 3; B is then behind it. A wait that times out
                    // leaves the cursor alone.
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

// Shared by waitForReport() and waitForProgress(), so a match by one also moves the starting point
// of the other. The cursor of waitForSettled() is separate.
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
    // Starts at the first report whatever the waits have consumed, so calling it does not disturb
    // them.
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

        // One report satisfies one expected line only: expecting "progress 0" twice needs two such
        // reports.
        ++next;
    }

    return ::testing::AssertionSuccess();
}

// The states are inserted as they are, so they must be well-formed XML. The timeout is in seconds.
juce::String EngineHarness::minimalDocument (const juce::String& states, int timeout)
{
    return "<FirmwareUpdaters><FirmwareUpdater deviceName=\"Quarn 7\" communicationMode=\"MIDI\" "
           "MIDIDeviceID=\"000C\" fileNamePattern=\"img-\" initialState=\"A\" timeoutState=\"T\" timeout=\""
           + juce::String (timeout) + "\">" + states + "<State name=\"T\" pollingMode=\"none\"/>"
           + "</FirmwareUpdater></FirmwareUpdaters>";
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

    // A document that does not parse gives an empty string, which createEngine() takes to mean the
    // built-in document.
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

    // When no machine or state matches, the document comes back with its content unchanged, though
    // written out anew.
    return root->toString();
}

void EngineHarness::setReportListener (std::function<void (const juce::String& line)> listener)
{
    reportListener = std::move (listener);
}

juce::StringArray EngineHarness::getTranscript() const
{
    juce::StringArray transcript;

    // Which percentages between 0 and 100 get reported depends on timing, so they would make two
    // runs differ.
    for (const auto& line : reports)
        if (! line.startsWith ("progress ") || line == "progress 0" || line == "progress 100")
            transcript.add (line);

    return transcript;
}

void EngineHarness::record (const juce::String& line)
{
    // Added before the listener runs, so a listener that pumps the message loop or reads the
    // reports already finds this line.
    reports.add (line);

    if (reportListener)
        reportListener (line);
}

void EngineHarness::stateChanged (juce::String previousState, juce::String newState)
{
    // The transition is added after the line, so a listener called for "state B" does not yet see
    // it in getTransitions(). The owner hears last, which puts the report ahead of the owner's
    // reaction.
    record ("state " + newState);
    transitions.emplace_back (previousState, newState);

    if (owner != nullptr)
        owner->stateChanged (previousState, newState);
}

void EngineHarness::updateTextField (juce::String name, juce::String text, bool visible)
{
    // The inner trimEnd() removes the space an empty text leaves: a hidden field "Installing"
    // without text becomes "text Installing (hidden)", with one space.
    record (("text " + name + " " + text.trim()).trimEnd() + (visible ? "" : " (hidden)"));
    // Checked before the owner is told, so that the owner's reaction can't change the instrument
    // first.
    checkSuccessIsTrue (name, text);

    if (owner != nullptr)
        owner->updateTextField (name, text, visible);
}

void EngineHarness::updateButton (juce::String name, juce::String text, bool enabled)
{
    record ("button " + name + " " + text + (enabled ? " enabled" : " disabled"));

    if (owner != nullptr)
        owner->updateButton (name, text, enabled);
}

void EngineHarness::print (juce::String text, bool)
{
    record ("print " + text.trim());
}

void EngineHarness::downloadingProgress (double progress)
{
    // The fraction is cut, not rounded: 256 of 514 bytes is 0.498 and gives 49, and 0.999 still
    // gives 99.
    record ("progress " + juce::String ((int) (progress * 100.0)));
}

EngineHarness::UnsignedFirmwareAnswer EngineHarness::askToInstallUnsignedFirmware (juce::String version,
                                                                                   juce::String signature)
{
    // Recorded before the answer is read, so a report listener can still set the answer to this
    // very question.
    record ("question " + version + " " + signature);
    return unsignedFirmwareAnswer;
}

void EngineHarness::engineStopDelayed (int waitedMs)
{
    // May arrive while destroyEngine() or a restart is still blocked, so a listener can use this
    // line to release what holds the engine's thread.
    record ("stop delayed " + juce::String (waitedMs));
}
