/*
 * Checks the log through the bytes it leaves on disk. A test typically sets up a temporary log
 * folder, enables the log, writes lines, stops it and matches the whole file against a pattern
 * built from the banner, the time prefix and the message. Enabling is the step that writes the
 * banner and trims an oversized file, so any earlier content has to be planted before it. The log
 * is reached through free functions and its state is shared by the process, which is why the tests
 * pass no log object around.
 */
#include "support/Logging.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace
{
// 1 MiB, 1024 * 1024. A file of exactly this size is kept whole; one more byte makes it a
// candidate for trimming.
constexpr size_t logLimit = 1048576;

const std::string prefixPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d - )";
// Unlike the prefix this is no raw string: the line ends are real characters and the regex escapes
// are doubled. Day and hour carry no leading zero, so "9:05:03pm" matches and "09:05:03pm" does
// not.
const std::string bannerPattern = "\r\n\\*{58}\r\nTrelvo Firmware Updater for Quarn 7 v1\\.0\\.1p5\r\n"
                                  "Log started: [1-9]\\d? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                  "(1[0-2]|[1-9]):[0-5]\\d:[0-5]\\d(am|pm)\r\n\r\n";

// Builds the string from pointer and size, so zero bytes in the file survive. A missing or empty
// file gives an empty string.
std::string readBytes (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return data.isEmpty() ? std::string() : std::string (static_cast<const char*> (data.getData()), data.getSize());
}

// Returns void because ASSERT_TRUE needs that. A failed write leaves only this helper; the calling
// test is marked failed but goes on.
void writeBytes (const juce::File& file, const std::string& bytes)
{
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
}

// The whole text must match, so stray bytes before or after the expected content fail the test.
bool matches (const std::string& text, const std::string& pattern)
{
    return std::regex_match (text, std::regex (pattern));
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
int countOf (const std::string& text, const std::string& part)
{
    int count = 0;

    for (auto position = text.find (part); position != std::string::npos; position = text.find (part, position + 1))
        ++count;

    return count;
}
} // namespace

TEST (Log, WritesBannerThenPrefixedLinesEndedByCrLf)
{
    TestSupport::TemporaryLogFolder logFolder;

    EXPECT_EQ (logFolder.logFile().getFileName(), "tfu-quarn7.log");
    EXPECT_EQ (logFolder.logFile().getParentDirectory().getFileName(), "Trelvo Firmware Updater");
    EXPECT_FALSE (logFolder.logFile().exists());

    tfu_log_enable();
    EXPECT_TRUE (tfu_log_enabled());
    tfu_log ("shutdown");
    tfu_log_stop();
    EXPECT_FALSE (tfu_log_enabled());

    const auto content = readBytes (logFolder.logFile());
    EXPECT_TRUE (matches (content, bannerPattern + prefixPattern + "shutdown\r\n")) << content;
}

TEST (Log, PrefixIsTheLocalTimeOfTheLine)
{
    TestSupport::TemporaryLogFolder logFolder;
    tfu_log_enable();

    // The second may change while the line is written, so the time is taken on both sides and
    // either value is accepted.
    const auto before = juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S");
    tfu_log ("now");
    const auto after = juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S");

    // The log is still enabled here, so the line must have reached the file by the time tfu_log
    // returned. trimEnd drops the final line break, which leaves the last "\r\n" just before the
    // wanted line.
    const auto lastLine =
        juce::String (readBytes (logFolder.logFile())).trimEnd().fromLastOccurrenceOf ("\r\n", false, false);
    const auto stamp = lastLine.upToFirstOccurrenceOf (" - ", false, false);

    EXPECT_TRUE (stamp == before || stamp == after) << lastLine;
    EXPECT_EQ (lastLine.fromFirstOccurrenceOf (" - ", false, false), "now");
}

TEST (Log, MessagesAreWrittenUnchangedButTheirControls)
{
    struct Case
    {
        const char* message;
        // A regex rather than plain text, so brackets and backslashes in it are escaped.
        std::string expectedAfterPrefix;
    };

    // Line feeds and tabs pass unchanged, while other controls become visible text: the byte 0x1B
    // is written as the four characters \x1B, and a carriage return inside the message as \x0D.
    // The closing "\r\n" is added even after a message that ends in a line feed, which then ends
    // in "\n\r\n".
    const std::vector<Case> cases = {
        {"", "\r\n"},
        {"no line break", "no line break\r\n"},
        {"first\nsecond\nthird", "first\nsecond\nthird\r\n"},
        {"ends with break\n", "ends with break\n\r\n"},
        // Controls from outside (a file name, a state name) are shown, not acted on.
        {"title \x1b]0;owned\x07, return\r, tab\t", R"(title \\x1B\]0;owned\\x07, return\\x0D, tab)" "\t\r\n"},
    };

    for (const auto& c : cases)
    {
        TestSupport::TemporaryLogFolder logFolder;
        tfu_log_enable();
        tfu_log (c.message);
        tfu_log_stop();

        const auto content = readBytes (logFolder.logFile());
        EXPECT_TRUE (matches (content, bannerPattern + prefixPattern + c.expectedAfterPrefix))
            << "message: " << c.message << "\ncontent: " << content;
        // The separator appears once because only the message as a whole gets a prefix, not each
        // line within it.
        EXPECT_EQ (countOf (content, " - "), 1) << c.message;
    }
}

TEST (Log, LinesBeforeEnableAndAfterStopAreNotWritten)
{
    TestSupport::TemporaryLogFolder logFolder;

    tfu_log ("before enable");
    EXPECT_FALSE (logFolder.logFile().exists());

    tfu_log_enable();
    tfu_log ("while on");
    tfu_log_stop();
    const auto afterStop = readBytes (logFolder.logFile());

    tfu_log ("after stop");
    // A second stop must change nothing; the comparison below covers it together with the late
    // line.
    tfu_log_stop();

    EXPECT_EQ (readBytes (logFolder.logFile()), afterStop);
    EXPECT_EQ (logFolder.lines(), juce::StringArray ("while on"));
}

TEST (Log, EnablingTwiceWritesTwoBannersAndEachLineOnce)
{
    TestSupport::TemporaryLogFolder logFolder;

    tfu_log_enable();
    // Enabling a log that is already on adds another banner but must not make later lines appear
    // twice.
    tfu_log_enable();
    tfu_log ("once");
    tfu_log_stop();

    const auto content = readBytes (logFolder.logFile());
    EXPECT_TRUE (matches (content, bannerPattern + bannerPattern + prefixPattern + "once\r\n")) << content;
}

TEST (Log, TrimsAnOversizedLogAtEnableFromTheFirstLineBreak)
{
    struct Case
    {
        const char* description;
        std::string existing;
        std::string expectedBeforeBanner;
    };

    // Pads head with the fill character up to size; a head longer than size would be cut.
    const auto filled = [] (std::string head, size_t size, char fill)
    {
        head.resize (size, fill);
        return head;
    };

    // The break at offset 0 lies before the last 1 MiB of a file one byte over the limit.
    const auto oneOver = filled ("\nabcdefghi\r", logLimit + 1, 'x');
    // The explicit length of 11 is needed because the literal would otherwise end at its first
    // zero byte. The break is at offset 5, after the "a" and four zeros.
    const auto zeroFilled = filled (std::string ("a\0\0\0\0\nrest", 11), logLimit + 1, 'y');
    const auto oneOverEndingInBreak = filled ("\n", logLimit, 'z') + "\n";
    const auto atLimit = filled ("\nline\r\n", logLimit, 'w');
    const auto noBreak = filled ("", logLimit + 100, 'v');
    // The last 1 MiB starts at offset 100 and the only break is at offset 1. With no break to cut
    // at, the file stays whole although it is over the limit.
    const auto breakOnlyBeforeTail = filled ("v\n", logLimit + 100, 'v');

    const std::vector<Case> cases = {
        {"one byte over", oneOver, oneOver.substr (10)},
        {"zero bytes before the break", zeroFilled, zeroFilled.substr (5)},
        {"only the last byte is a break", oneOverEndingInBreak, "\n"},
        {"exactly at the limit", atLimit, atLimit},
        {"no line break at all", noBreak, noBreak},
        {"no line break in the last 1 MiB", breakOnlyBeforeTail, breakOnlyBeforeTail},
        {"small", "small\r\n", "small\r\n"},
    };

    for (const auto& c : cases)
    {
        TestSupport::TemporaryLogFolder logFolder;
        writeBytes (logFolder.logFile(), c.existing);

        tfu_log_enable();
        tfu_log_stop();

        const auto content = readBytes (logFolder.logFile());
        // Has to be an ASSERT: substr below throws if the file is shorter than the expected start.
        ASSERT_GE (content.size(), c.expectedBeforeBanner.size()) << c.description;
        // Compared as a bool, so that a failure does not print a megabyte of text.
        EXPECT_TRUE (content.compare (0, c.expectedBeforeBanner.size(), c.expectedBeforeBanner) == 0) << c.description;
        EXPECT_TRUE (matches (content.substr (c.expectedBeforeBanner.size()), bannerPattern)) << c.description;

        juce::Array<juce::File> leftOver;
        logFolder.logFile().getParentDirectory().findChildFiles (leftOver, juce::File::findFiles, false);
        EXPECT_EQ (leftOver.size(), 1) << c.description << ": the temporary file must not stay behind";
    }
}

TEST (Log, StopWhileThreadsWriteLeavesOnlyWholeLines)
{
    TestSupport::TemporaryLogFolder logFolder;
    tfu_log_enable();

    // Longer than JUCE's 256-byte write buffer, so that a torn line would show.
    const auto padding = juce::String::repeatedString ("-", 300);
    std::atomic<bool> finish{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;

    for (int t = 0; t < 4; ++t)
    {
        writers.emplace_back (
            [t, &finish, &written, &padding]
            {
                for (int n = 0; ! finish; ++n)
                {
                    // The number, the padding and the closing bar let the line pattern below
                    // detect a line that was cut or mixed with another.
                    tfu_log ("thread " + juce::String (t) + " line " + juce::String (n) + " " + padding + "|");
                    ++written;
                }
            });
    }

    // Stops the log only after 200 calls have returned, with all four threads still writing.
    while (written < 200)
        std::this_thread::yield();

    tfu_log_stop();
    // Taken as soon as the stop returns: a write under way must be complete by then, and nothing
    // may be added later.
    const auto sizeAtStop = logFolder.logFile().getSize();

    // Keeps the writers calling into the stopped log until the count reaches 400, so that a late
    // write would change the size.
    while (written < 400)
        std::this_thread::yield();

    finish = true;

    for (auto& writer : writers)
        writer.join();

    EXPECT_FALSE (tfu_log_enabled());
    EXPECT_EQ (logFolder.logFile().getSize(), sizeAtStop);

    const auto content = readBytes (logFolder.logFile());
    // The banner's first line break is followed by asterisks, so the first double break is the one
    // that ends it. The 4 added below skips its characters.
    const auto bannerEnd = content.find ("\r\n\r\n");
    ASSERT_NE (bannerEnd, std::string::npos);
    const auto body = content.substr (bannerEnd + 4);

    const std::regex line (prefixPattern + "thread [0-3] line \\d+ -{300}\\|");
    size_t start = 0;
    int lines = 0;

    while (start < body.size())
    {
        const auto end = body.find ("\r\n", start);
        ASSERT_NE (end, std::string::npos) << "unterminated last line";
        ASSERT_TRUE (std::regex_match (body.substr (start, end - start), line)) << body.substr (start, end - start);
        start = end + 2;
        ++lines;
    }

    // The counter goes up after tfu_log returns, so the 200 calls counted before the stop must all
    // be in the file.
    EXPECT_GE (lines, 200);
}

TEST (Log, UnwritableFolderLosesLinesSilentlyAndRetriesEachLine)
{
    TestSupport::TemporaryLogFolder logFolder;

    // A file where the log's folder should be: no folder can be made there, even as root.
    const auto folder = logFolder.logFile().getParentDirectory();
    folder.getParentDirectory().createDirectory();
    ASSERT_TRUE (folder.replaceWithText ("in the way"));

    tfu_log_enable();
    EXPECT_TRUE (tfu_log_enabled());
    tfu_log ("lost");
    EXPECT_EQ (folder.loadFileAsString(), "in the way");

    // Clears the obstacle without enabling again: the next line has to open the file by itself.
    ASSERT_TRUE (folder.deleteFile());
    ASSERT_TRUE (folder.createDirectory());
    tfu_log ("kept");
    tfu_log_stop();

    const auto content = readBytes (logFolder.logFile());
    // The banner belonged to the enable that could not write, so the file holds just the later
    // line.
    EXPECT_TRUE (matches (content, prefixPattern + "kept\r\n")) << content;
}

TEST (Log, FolderFollowsXdgStateHomeWhenItIsAnAbsolutePath)
{
    TestSupport::TemporaryLogFolder logFolder;
    const auto defaultFolder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                   .getChildFile (".local/state/Trelvo Firmware Updater/tfu-quarn7.log");

    // An empty or relative value counts as unset, and the path falls back to .local/state in the
    // home folder.
    for (const char* value : {"", "relative/state"})
    {
        setenv ("XDG_STATE_HOME", value, 1);
        EXPECT_EQ (tfu_log_file(), defaultFolder) << "XDG_STATE_HOME=" << value;
    }

    setenv ("XDG_STATE_HOME", "/some/state", 1);
    EXPECT_EQ (tfu_log_file().getFullPathName(), "/some/state/Trelvo Firmware Updater/tfu-quarn7.log");
}

// The log's place may hold what another hand put there: a link is never followed into the file
// it names, for writing or for trimming, a FIFO never blocks, and the log is private to its user.
TEST (Log, NeverWritesThroughALinkAndIsPrivateToTheUser)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& log, const juce::File& victim)> plant;
        bool logged; ///< whether the lines reach the log
    };

    const std::vector<Case> cases {
        { "a link to another file", [] (const juce::File& log, const juce::File& victim) { victim.createSymbolicLink (log, true); }, false },
        { "a link to an oversized file",
          [] (const juce::File& log, const juce::File& victim) {
              // The file is 23 bytes over the limit and has a break in its last 1 MiB. A trim that
              // followed the link would therefore cut it down to "\nsecret line\n", and the
              // comparison would show it.
              writeBytes (victim, std::string (logLimit + 10, 'x') + "\nsecret line\n");
              victim.createSymbolicLink (log, true);
          },
          false },
        { "a FIFO", [] (const juce::File& log, const juce::File&) { ::mkfifo (log.getFullPathName().toRawUTF8(), 0600); }, false },
        { "a log open to everyone",
          [] (const juce::File& log, const juce::File&) {
              // The mode is widened on purpose: an existing log must be tightened to 0600, not
              // just a new one created that way.
              writeBytes (log, "an older line\n");
              ::chmod (log.getFullPathName().toRawUTF8(), 0644);
          },
          true },
        { "no log yet", [] (const juce::File&, const juce::File&) {}, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestSupport::TemporaryLogFolder logFolder;
        TestSupport::TemporaryFolder elsewhere;
        const auto log = logFolder.logFile();
        const auto victim = elsewhere / "diary.txt";
        writeBytes (victim, "the victim's own words\n");
        // The folder must exist before a link or a FIFO can be placed in it.
        log.getParentDirectory().createDirectory();
        c.plant (log, victim);
        // Read after planting, because one case rewrites the victim.
        const auto victimBefore = readBytes (victim);

        // Nobody reads the planted FIFO, so an open that waits for a reader would hang the test
        // here.
        tfu_log_enable();
        tfu_log ("a line of this run");
        tfu_log_stop();

        EXPECT_EQ (readBytes (victim), victimBefore);

        struct stat info {};
        // lstat describes the link itself, where stat would report on the file it points to.
        ASSERT_EQ (::lstat (log.getFullPathName().toRawUTF8(), &info), 0);

        if (c.logged)
        {
            EXPECT_NE (readBytes (log).find ("a line of this run"), std::string::npos);
            EXPECT_EQ (info.st_mode & 0777, 0600u);
        }
        else
        {
            // The link or FIFO must still be there, not replaced by a regular file.
            EXPECT_FALSE (S_ISREG (info.st_mode));
        }
    }
}
