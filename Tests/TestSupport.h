#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include "SimulatedInstrument.h"

#include <functional>
#include <string>
#include <vector>

namespace TestSupport
{
/** Pumps the message loop until the condition holds or the time is up; returns the condition.
    The time is a bound in real time, so that a slow machine does not fail it. */
bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs);

/** Pumps the message loop for the given time of the clock in use (Clock.h): a time that the
    world under test lets pass. */
void runMessageLoopFor (int milliseconds);

/** How often the thread of this process named so has given up the processor of its own accord
    (it slept or waited), from /proc; -1 when there is no such thread. */
long voluntarySwitchesOfThread (const juce::String& name);

/** Waits until the thread of this process named so is asleep (blocked in a wait, from /proc),
    with the message loop left alone; false when it is not within the time, a bound in real time.
    For a thread that is known to block next, this says that it has got there. */
bool waitUntilThreadSleeps (const juce::String& name, int timeoutMs);

/** How often JUCE's timer thread woke while the message loop ran for that long (its voluntary
    context switches). With no timer due it wakes about ten times a second for its own upkeep; a timer
    that runs wakes it at least once a period more. */
int timerThreadWakeUpsDuring (int milliseconds);

/** Whether the image shows what the reference image of that name shows (a PNG in
    Tests/references, kept with the code): the same size, and no pixel apart from the reference's
    by more than a blend may round (16 levels in any channel). The image is kept among the build's
    test artefacts under its name, and where it differs, an image of the differences beside it
    (NAME-differences.png, the differing pixels in red).

    A change of the looks that is meant is taken into the references by running the test with
    TFU_UPDATE_REFERENCES=1 in the environment, then looking at the new images before they are
    committed. */
::testing::AssertionResult looksLikeReference (const juce::Image& image, const juce::String& name);

/** Whether the lines are those of the reference transcript of that name (a text file in
    Tests/references/transcripts, one line a line, each line break inside a line written as \n),
    exactly; kept among the artefacts too. TFU_UPDATE_REFERENCES=1 takes them in, as for images. */
::testing::AssertionResult matchesReferenceTranscript (const juce::StringArray& lines, const juce::String& name);

/** How many pixels of the image differ from its reference so (see looksLikeReference), without
    keeping anything; -1 when there is no reference of its size. */
int pixelsUnlikeReference (const juce::Image& image, const juce::String& name);

/** Whether this run takes the images it compares into the references (TFU_UPDATE_REFERENCES=1). */
bool updatingReferences();

/** A fresh temporary folder, deleted with the object. */
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const juce::File& get() const { return folder; }
    juce::File operator/ (const juce::String& name) const { return folder.getChildFile (name); }

private:
    juce::File folder;
};

/** Points the updater log at a temporary folder (XDG_STATE_HOME) for the object's life, with
    logging off before and after. */
class TemporaryLogFolder
{
public:
    TemporaryLogFolder();
    ~TemporaryLogFolder();
    juce::File logFile() const;
    juce::StringArray lines() const; ///< the log's lines without their time prefix, banners left out

private:
    TemporaryFolder folder;
    juce::String previous;
    bool hadPrevious = false;
};

/** Collects what JUCE writes to its own logger, such as "!! killing thread by force !!". */
class JuceLoggerCapture : public juce::Logger
{
public:
    JuceLoggerCapture();
    ~JuceLoggerCapture() override;
    juce::StringArray getMessages() const;
    bool contains (const juce::String& text) const;

private:
    void logMessage (const juce::String& message) override;
    juce::Logger* previousLogger;
    mutable juce::CriticalSection lock;
    juce::StringArray messages;
};
/** Writes a Quarn 7 package of version 1.3.0 to home's Desktop with images times as long as the
    demo's, so that its transfers outlast what a run at a faster speed does during them. Adds a
    failure when it cannot. */
void putLongQuarn7PackageOnTheDesktop (const juce::File& home, int times);

/** Writes a package of the simulated instrument's images for that model and version, as the demo
    packages are but without a signature: what only the images a machine asks for tell apart.
    Returns an error text, empty on success. */
juce::String writeUnsignedPackage (const juce::File& output, SimulatedInstrument::Model model,
                                   const juce::String& version);

/** What a program printed on each stream, and how it ended (its exit status, 128 + N for a
    signal N). */
struct ProgramRun
{
    int status = -1;
    std::string out, err;
};

/** Runs a program with these arguments, byte strings as they stand (they need not be UTF-8),
    its environment the test's with these NAME=VALUE entries added (or replacing), standard input
    empty. */
ProgramRun runProgram (const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment = {});
} // namespace TestSupport
