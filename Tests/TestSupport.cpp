/*
 * Gives the tests their means to wait, to compare, to set up folders and loggers of their own, and
 * to run other programs. The image and transcript comparisons first write what they were given to
 * the artefact folder, then either store it as the new reference or compare it with the stored
 * one, as updatingReferences decides. The pumping functions drive the JUCE message loop and so
 * belong on the message thread, while the functions that watch a thread read /proc and leave the
 * loop alone. TemporaryLogFolder and JuceLoggerCapture change state of the whole process for as
 * long as they live, so objects of one class have to end in the reverse order of their making.
 */
#include "TestSupport.h"

#include "DemoPackages.h"
#include "SimulatedFirmwareImage.h"
#include "packages/PackageWriter.h"
#include "support/Clock.h"
#include "support/Logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable; runProgram copies the test's own
// environment from it.
extern char** environ;

namespace TestSupport
{
bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        // The condition is asked once more when the time is up, because another thread may have
        // made it true since the check above. With a timeout of 0 nothing is pumped.
        if (juce::Time::getMillisecondCounter() >= deadline)
            return condition();

        // Short slices of 5 ms bring the condition back under test soon after a message or a
        // worker thread has changed it.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

void runMessageLoopFor (int milliseconds)
{
    // The clock is asked for its time in every round, but the slice below is real time to JUCE.
    // Under a clock running K times as fast, one slice lets about 5 K milliseconds pass, so the
    // wait can overshoot by that much.
    const auto& clock = Clock::current();
    const auto until = clock.nowMs() + milliseconds;

    while (clock.nowMs() < until)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

// Linux keeps at most 15 characters of a thread's name in comm, so a longer name finds no thread
// here. When several threads share the name, the first one listed is counted.
long voluntarySwitchesOfThread (const juce::String& name)
{
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        if (task.getChildFile ("comm").loadFileAsString().trim() != name)
            continue;

        juce::StringArray status;
        status.addLines (task.getChildFile ("status").loadFileAsString());

        // A line "voluntary_ctxt_switches: 42" gives 42. The test on the line's start keeps out
        // "nonvoluntary_ctxt_switches:", which contains the same words.
        for (const auto& line : status)
            if (line.startsWith ("voluntary_ctxt_switches:"))
                return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    }

    return -1;
}

// Looks at least once, even with a timeout of 0, and yields between looks instead of sleeping, so
// that a short sleep of the thread is less easily missed.
bool waitUntilThreadSleeps (const juce::String& name, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    do
    {
        // The tasks are listed anew in each round, since the thread may start, or take its name,
        // only while this waits.
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        {
            if (task.getChildFile ("comm").loadFileAsString().trim() != name)
                continue;

            // "tid (comm) S ...": the state follows the name's closing parenthesis.
            const auto stat = task.getChildFile ("stat").loadFileAsString();
            // The last parenthesis counts because a thread's name may hold one itself: "12 (a) b)
            // S 1" still gives S.
            const auto state = stat.fromLastOccurrenceOf (")", false, false).trimStart().substring (0, 1);

            if (state == "S")
                return true;
        }

        std::this_thread::yield();
    } while (juce::Time::getMillisecondCounterHiRes() < deadline);

    return false;
}

namespace
{
// The old file is deleted first because a JUCE FileOutputStream opens an existing file at its end,
// which would put the new picture behind the old one. False means that the file could not be
// opened or written.
bool savePng (const juce::Image& picture, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;
    return stream.openedOk() && png.writeImageToStream (picture, stream);
}

// The name may lead into a subfolder, as the transcripts' names do.
juce::File referenceFile (const juce::String& name)
{
    return juce::File (TFU_TEST_REFERENCE_FOLDER).getChildFile (name);
}

/** The pixels of image apart from expected's by more than a blend may round, in red on a faded
    copy of expected, and how many and where they are. */
struct Differences
{
    juce::Image image;
    int count = 0;
    juce::Rectangle<int> area;
};

// Both images must have the same size, which the callers check first: the loops run over the size
// of actual and read expected at the same coordinates.
Differences differencesBetween (const juce::Image& actual, const juce::Image& expected)
{
    const juce::Image::BitmapData actualPixels (actual, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData expectedPixels (expected, juce::Image::BitmapData::readOnly);
    // Levels 200 and 216 still count as equal, 200 and 217 do not. One channel too far apart is
    // enough to make the pixel differ, alpha included.
    const auto apart = [] (juce::uint8 a, juce::uint8 b) { return std::abs ((int) a - (int) b) > 16; };
    Differences result { juce::Image (juce::Image::ARGB, actual.getWidth(), actual.getHeight(), true) };

    for (int y = 0; y < actual.getHeight(); ++y)
    {
        for (int x = 0; x < actual.getWidth(); ++x)
        {
            const auto a = actualPixels.getPixelColour (x, y);
            const auto b = expectedPixels.getPixelColour (x, y);
            const bool differs = apart (a.getAlpha(), b.getAlpha()) || apart (a.getRed(), b.getRed())
                                 || apart (a.getGreen(), b.getGreen()) || apart (a.getBlue(), b.getBlue());

            if (differs)
            {
                ++result.count;
                // The area is the smallest rectangle around the differing pixels: (3, 4) and then
                // (7, 5) give x 3, y 4, width 5 and height 2.
                result.area = result.area.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1)
                                                    : result.area.getUnion ({ x, y, 1, 1 });
            }

            result.image.setPixelAt (x, y, differs ? juce::Colours::red : b.withMultipliedAlpha (0.25f));
        }
    }

    return result;
}
} // namespace

bool updatingReferences()
{
    const char* update = std::getenv ("TFU_UPDATE_REFERENCES");
    return update != nullptr && juce::String (update) == "1";
}

// An invalid image, an unreadable reference and a different size give -1, so that 0 can mean a
// true match. References stay as they are here, even in a run that updates them.
int pixelsUnlikeReference (const juce::Image& image, const juce::String& name)
{
    const auto expected = juce::ImageFileFormat::loadFrom (referenceFile (name));

    if (! image.isValid() || ! expected.isValid() || expected.getBounds() != image.getBounds())
        return -1;

    return differencesBetween (image, expected).count;
}

::testing::AssertionResult looksLikeReference (const juce::Image& image, const juce::String& name)
{
    const juce::File artefacts (TFU_TEST_ARTEFACT_FOLDER);
    const auto reference = referenceFile (name);

    if (! image.isValid())
        return ::testing::AssertionFailure() << "no image to compare with " << name;

    // Saved ahead of the checks below, so that a failed comparison leaves its picture behind. The
    // result is ignored: an artefact that cannot be written does not fail the test.
    savePng (image, artefacts.getChildFile (name));

    // In this mode the image becomes the reference and nothing is compared, so success says
    // nothing about the looks.
    if (updatingReferences())
    {
        if (! savePng (image, reference))
            return ::testing::AssertionFailure() << "cannot write the reference " << reference.getFullPathName();

        return ::testing::AssertionSuccess();
    }

    const auto expected = juce::ImageFileFormat::loadFrom (reference);

    if (! expected.isValid())
        return ::testing::AssertionFailure() << "no reference image " << reference.getFullPathName()
                                             << " (TFU_UPDATE_REFERENCES=1 makes it)";

    if (expected.getBounds() != image.getBounds())
        return ::testing::AssertionFailure() << name << " is " << image.getWidth() << " by " << image.getHeight()
                                             << " pixels, its reference " << expected.getWidth() << " by "
                                             << expected.getHeight();

    const auto differences = differencesBetween (image, expected);

    if (differences.count == 0)
        return ::testing::AssertionSuccess();

    // For "button.png" this is "button-differences.png".
    const auto differencesFile =
        artefacts.getChildFile (name.upToLastOccurrenceOf (".", false, false) + "-differences.png");
    savePng (differences.image, differencesFile);
    return ::testing::AssertionFailure() << name << " differs from its reference in " << differences.count
                                         << " pixels, within " << differences.area.toString() << " ("
                                         << differencesFile.getFullPathName() << ")";
}

::testing::AssertionResult matchesReferenceTranscript (const juce::StringArray& lines, const juce::String& name)
{
    juce::StringArray written;

    // Backslashes are doubled before line breaks are replaced; the other way round, the backslash
    // of a new \n would be doubled too. Each entry thus stays on one line of the file.
    for (const auto& line : lines)
        written.add (line.replace ("\\", "\\\\").replace ("\n", "\\n"));

    const auto text = written.joinIntoString ("\n") + "\n";
    const auto fileName = "transcripts/" + name + ".txt";
    const auto artefact = juce::File (TFU_TEST_ARTEFACT_FOLDER).getChildFile (fileName);
    const auto reference = referenceFile (fileName);
    artefact.getParentDirectory().createDirectory();
    artefact.replaceWithText (text);

    if (updatingReferences())
    {
        reference.getParentDirectory().createDirectory();
        return reference.replaceWithText (text) ? ::testing::AssertionSuccess()
                                                 : ::testing::AssertionFailure()
                                                       << "cannot write the reference " << reference.getFullPathName();
    }

    if (! reference.existsAsFile())
        return ::testing::AssertionFailure() << "no reference transcript " << reference.getFullPathName()
                                             << " (TFU_UPDATE_REFERENCES=1 makes it)";

    const auto expected = juce::StringArray::fromLines (reference.loadFileAsString().trimEnd());

    // Runs to the end of the longer list, so that lines too many are found on either side.
    // StringArray gives an empty string for an index past its end, and the message tests the index
    // itself to show "(the end)" there.
    for (int i = 0; i < juce::jmax (expected.size(), written.size()); ++i)
        if (expected[i] != written[i])
            return ::testing::AssertionFailure()
                   << name << " differs from its reference transcript at line " << (i + 1) << ":\n  expected: "
                   << (i < expected.size() ? expected[i] : juce::String ("(the end)")) << "\n  actual:   "
                   << (i < written.size() ? written[i] : juce::String ("(the end)")) << "\n(whole: "
                   << artefact.getFullPathName() << ")";

    return ::testing::AssertionSuccess();
}

int timerThreadWakeUpsDuring (int milliseconds)
{
    // The thread starts with the first timer; this one ends before the count begins.
    if (voluntarySwitchesOfThread ("JUCE Timer") < 0)
        juce::Timer::callAfterDelay (1, [] {});

    // These 50 ms let the one-shot timer fire and the thread come to rest, so that its start is
    // not counted below.
    runMessageLoopFor (50);
    const auto before = voluntarySwitchesOfThread ("JUCE Timer");
    runMessageLoopFor (milliseconds);
    return (int) (voluntarySwitchesOfThread ("JUCE Timer") - before);
}

TemporaryFolder::TemporaryFolder()
{
    // Test binaries run side by side: the name must be unique across processes, not only
    // within one, so it carries the process ID and a random part.
    static std::atomic<int> counter { 0 };
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);

    // Draws names until one is free; the counter changes with each attempt, also between objects
    // of this process.
    do
    {
        folder = temp.getChildFile ("tfu-test-" + juce::String ((int) getpid()) + "-" + juce::String (++counter) + "-"
                                    + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()));
    } while (folder.exists());

    folder.createDirectory();
}

TemporaryFolder::~TemporaryFolder()
{
    // A test may have taken away write permission inside the folder, and without it the entries of
    // a folder cannot be deleted.
    folder.setReadOnly (false, true);
    folder.deleteRecursively();
}

TemporaryLogFolder::TemporaryLogFolder()
{
    // Logging stops before the variable changes, so that a log begun for the earlier folder does
    // not run on into this object's life.
    tfu_log_stop();

    if (const char* value = std::getenv ("XDG_STATE_HOME"))
    {
        previous = value;
        // Remembers that the variable was set, even to an empty text, since the destructor has to
        // tell that from not set at all.
        hadPrevious = true;
    }

    setenv ("XDG_STATE_HOME", folder.get().getFullPathName().toRawUTF8(), 1);
}

TemporaryLogFolder::~TemporaryLogFolder()
{
    // The log is stopped first and the variable put back next; the folder member is deleted after
    // this body, when logging no longer uses it.
    tfu_log_stop();

    if (hadPrevious)
        setenv ("XDG_STATE_HOME", previous.toRawUTF8(), 1);
    else
        unsetenv ("XDG_STATE_HOME");
}

juce::File TemporaryLogFolder::logFile() const
{
    return tfu_log_file();
}

// The time takes 19 characters and " - " three more, hence 22. Lines without this shape are
// dropped, and the length is tested before single characters are read.
juce::StringArray TemporaryLogFolder::lines() const
{
    juce::StringArray result;
    juce::StringArray all;
    all.addLines (logFile().loadFileAsString());

    for (const auto& line : all)
    {
        // "2015-06-03T14:07:09 - message": a prefix of 22 characters
        if (line.length() >= 22 && line[4] == '-' && line[10] == 'T' && line.substring (19, 22) == " - ")
            result.add (line.substring (22));
    }

    return result;
}

// The logger in use is noted before this object takes its place, so that the destructor can put it
// back.
JuceLoggerCapture::JuceLoggerCapture() : previousLogger (juce::Logger::getCurrentLogger())
{
    juce::Logger::setCurrentLogger (this);
}

JuceLoggerCapture::~JuceLoggerCapture()
{
    juce::Logger::setCurrentLogger (previousLogger);
}

juce::StringArray JuceLoggerCapture::getMessages() const
{
    // The caller gets a copy made under the lock, which later messages from other threads do not
    // change.
    const juce::ScopedLock sl (lock);
    return messages;
}

bool JuceLoggerCapture::contains (const juce::String& text) const
{
    const juce::ScopedLock sl (lock);

    for (const auto& message : messages)
        if (message.contains (text))
            return true;

    return false;
}

void JuceLoggerCapture::logMessage (const juce::String& message)
{
    // JUCE calls this on whichever thread logs, hence the lock. Messages are kept here and not
    // passed on to the previous logger.
    const juce::ScopedLock sl (lock);
    messages.add (message);
}
void putLongQuarn7PackageOnTheDesktop (const juce::File& home, int times)
{
    const auto desktop = home.getChildFile ("Desktop");
    desktop.createDirectory();
    // The payload grows in proportion: times 3 gives images of three times the default number of
    // bytes.
    const auto error = DemoPackages::write (desktop.getChildFile ("quarn7-long.tfw"), SimulatedInstrument::Model::quarn7,
                                            "1.3.0", times * DemoPackages::defaultPayloadBytes);
    EXPECT_TRUE (error.isEmpty()) << error;
}

juce::String writeUnsignedPackage (const juce::File& output, SimulatedInstrument::Model model,
                                   const juce::String& version)
{
    using Phase = SimulatedFirmwareImage::Phase;
    const bool quarn7 = model == SimulatedInstrument::Model::quarn7;
    std::vector<PackageWriter::Entry> images;

    // A Quarn 7 package gets three images, an Aurelon package one. No signing data is passed to
    // the writer, which leaves the package unsigned.
    for (auto phase : quarn7 ? std::vector<Phase> { Phase::quarn7Dsp, Phase::quarn7PanelErase, Phase::quarn7Panel }
                             : std::vector<Phase> { Phase::aurelon })
        images.push_back ({ SimulatedFirmwareImage::entryName (phase, version), SimulatedFirmwareImage::make (phase, version) });

    return PackageWriter::write (output, (quarn7 ? "quarn7-fw-" : "aurln-fw-") + version + ".sha", images);
}

ProgramRun runProgram (const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment)
{
    // The streams go to files instead of pipes, so a program that prints a lot cannot block on a
    // full pipe while this waits for its end. The folder is deleted on return, after both files
    // have been read into the result.
    const TemporaryFolder streams;
    const auto outPath = (streams / "out").getFullPathName().toStdString();
    const auto errPath = (streams / "err").getFullPathName().toStdString();

    std::vector<std::string> words { program };
    words.insert (words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;

    // Pointers are taken only once the list of words is complete, because a growing vector moves
    // its strings and would leave them dangling.
    for (auto& word : words)
        argv.push_back (word.data());

    argv.push_back (nullptr);

    std::vector<std::string> variables (environment);

    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        const std::string entry (*variable);
        // The name keeps its equals sign, so that "HOME=" replaces HOME but leaves a variable such
        // as HOMEPAGE alone.
        const auto name = entry.substr (0, entry.find ('=') + 1);
        bool replaced = false;

        for (const auto& added : environment)
            replaced = replaced || added.compare (0, name.size(), name) == 0;

        if (! replaced)
            variables.push_back (entry);
    }

    std::vector<char*> envp;

    for (auto& variable : variables)
        envp.push_back (variable.data());

    envp.push_back (nullptr);

    // These actions are carried out in the child before the program starts, so the test's own
    // streams stay untouched.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    ProgramRun run;
    pid_t pid = 0;

    // The program is given as a path and not searched for in PATH. When it cannot be started, the
    // status stays -1.
    if (posix_spawn (&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
    {
        int status = 0;
        ::waitpid (pid, &status, 0);
        // An exit with 3 gives 3, an end by SIGTERM (15) gives 143.
        run.status = WIFEXITED (status) ? WEXITSTATUS (status) : WIFSIGNALED (status) ? 128 + WTERMSIG (status) : -1;
    }

    posix_spawn_file_actions_destroy (&actions);
    const auto readAll = [] (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    };
    run.out = readAll (outPath);
    run.err = readAll (errPath);
    return run;
}
} // namespace TestSupport
