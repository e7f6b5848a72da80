// tfu report: one ZIP a help desk can read, with what the updater saw on this machine and nothing
// else of the user's files.

#include "ApplicationFolders.h"
#include "Commands.h"
#include "ProjectInfo.h"
#include "support/FolderListing.h"
#include "support/Logging.h"
#include "support/TerminalText.h"
#include "support/TextFile.h"
#include "support/Utf8.h"

#include <juce_core/juce_core.h>

#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace tfu
{
namespace
{
// What a report copies of a file at most: a definition document or the log's last part.
constexpr int maximumCopiedBytes = 4 * 1024 * 1024;

/** What a command printed and its exit status, as a help desk reads it. */
juce::String captured (int (*command) (const juce::StringArray&), const juce::String& commandLine,
                       const juce::StringArray& args)
{
    // The command writes to std::cout and std::cerr as usual, but their buffers are swapped for
    // local ones while it runs. The earlier buffers have to be back before the local streams go
    // out of scope, or later output would go to destroyed buffers.
    std::ostringstream output, errors;
    auto* previousOut = std::cout.rdbuf (output.rdbuf());
    auto* previousErr = std::cerr.rdbuf (errors.rdbuf());
    const auto status = command (args);
    std::cout.rdbuf (previousOut);
    std::cerr.rdbuf (previousErr);

    juce::String text = "$ tfu " + commandLine + "\n" + juce::String (output.str());

    if (! errors.str().empty())
        text << "[standard error]\n" << juce::String (errors.str());

    // The status becomes part of the text and is not judged, so a failing command is something the
    // report shows, not something that stops it.
    return text << "[exit status " << status << "]\n\n";
}

juce::String systemText()
{
    juce::String text;
    text << ProjectInfo::projectName << " " << ProjectInfo::versionString << "\n"
         << "operating system: " << juce::SystemStats::getOperatingSystemName() << "\n";

    utsname names {};

    // When the call fails, the kernel line is left out and the rest of the text stands.
    if (::uname (&names) == 0)
        text << "kernel: " << names.sysname << " " << names.release << " " << names.machine << "\n";

    return text << "written: " << juce::Time::getCurrentTime().toISO8601 (true) << "\n";
}

/** Bytes of a text file as a help desk's terminal may show them: its controls escaped. */
juce::String textForPeople (const juce::MemoryBlock& bytes)
{
    const auto text = Utf8::toText (static_cast<const char*> (bytes.getData()), bytes.getSize());
    // Line ends are reduced to a plain newline before escaping, so that the carriage return of a
    // "\r\n" is not treated as a control character on every line.
    return TerminalText::escapeLines (text.replace ("\r\n", "\n"));
}

/** The text with the user's home folder written as "~": the report names no one. */
juce::String withoutHome (const juce::String& text)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    // The length test guards against a home folder of "/" or an empty one: replacing "/" would
    // turn "/usr/bin" into "~usr~bin". With "/home/user", the path "/home/user/a.tfw" becomes
    // "~/a.tfw".
    return home.length() > 1 ? text.replace (home, "~") : text;
}

/** Where the report goes, unless that would replace what is there: a folder never, a file only
    with force. Empty, or why not. */
juce::String checkOutput (const juce::File& output, bool force)
{
    struct stat info {};

    // lstat looks at a link itself, so a link to a folder counts as a file that --force may
    // replace. A path that cannot be looked at passes here, and a real obstacle then shows when
    // the ZIP is written.
    if (::lstat (output.getFullPathName().toRawUTF8(), &info) != 0)
        return {};

    if (S_ISDIR (info.st_mode))
        return output.getFullPathName() + " is a folder";

    if (! force)
        return output.getFullPathName() + " exists (--force replaces it)";

    return {};
}

// Collects the report's entries in memory and writes them as one ZIP at the end, so nothing
// reaches the disk before write is called. Entries appear in the order they were added.
class Bundle
{
public:
    void add (const juce::String& name, const juce::String& text)
    {
        // Texts lose the home folder's path here, so callers pass them in as they are. The UTF-8
        // bytes then take the same way as a copied file.
        const auto named = withoutHome (text);
        add (name, juce::MemoryBlock (named.toRawUTF8(), named.getNumBytesAsUTF8()));
    }

    void add (const juce::String& name, juce::MemoryBlock bytes)
    {
        entries.add (name);
        // The stream takes over the moved bytes and the builder owns the stream, so both last
        // until the ZIP is written. 9 is the strongest compression.
        builder.addEntry (new juce::MemoryInputStream (std::move (bytes)), 9, name, juce::Time::getCurrentTime());
    }

    /** Written beside the file and then put in its place, so that a link there is replaced,
        never followed, and a failed write leaves what was there. */
    bool write (const juce::File& file)
    {
        // Unless it has been moved into place, the temporary file is deleted when this object
        // goes.
        juce::TemporaryFile temporary (file);

        {
            juce::FileOutputStream stream (temporary.getFile());

            // Buffered bytes may fail only when flushed, so the status is read after the flush; a
            // full disk would otherwise pass unnoticed.
            if (! stream.openedOk() || ! builder.writeToStream (stream, nullptr) || (stream.flush(), ! stream.getStatus().wasOk()))
                return false;
        }

        // The stream above has been closed by the end of its scope, so the finished file is what
        // gets moved.
        return temporary.overwriteTargetFileWithTemporary();
    }

    // Names of the entries, kept for the closing message.
    juce::StringArray entries;

private:
    juce::ZipFile::Builder builder;
};
} // namespace

// Checks the arguments and the output path, gathers the entries one after the other, then writes
// the ZIP. What the captured commands return does not change the result: it is 0 once the ZIP is
// written and 1 when writing fails.
int report (const juce::StringArray& args)
{
    const Arguments arguments (args, { "--output", "--device" }, { "--no-inquiry", "--force" });

    if (arguments.wantsHelp())
    {
        out ("usage: tfu report [--output FILE [--force]] [--device NAME] [--no-inquiry]\n\n"
             "Writes one ZIP for a help desk (default ./quarn7-updater-report-DATE.zip): the updater's version\n"
             "and the operating system, the MIDI system's state and ports, one device inquiry for NAME\n"
             "(default \"Quarn 7\"), the definition document the updater would use with tfu check's verdict,\n"
             "the firmware packages in the updater's folders with their verification, and the last part of\n"
             "the updater's log. Nothing else of the user's files goes into it. --no-inquiry leaves the\n"
             "inquiry out (the window asks for that: it polls the instrument itself, and two programs must\n"
             "not talk to an instrument at once). An existing FILE is replaced only with --force, a folder\n"
             "never. Files are copied only when they are regular files of at most 4 MiB (links are not\n"
             "followed), and the home folder is written as ~.\n");
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("report", arguments.getError());

    if (! arguments.getPositional().isEmpty())
        return usageError ("report", "unexpected argument " + arguments.getPositional()[0]);

    const auto deviceName = arguments.getValue ("--device", ProjectInfo::deviceName);
    // The time down to the second keeps reports made one after another from colliding under the
    // default name.
    const auto defaultName = "quarn7-updater-report-" + juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S") + ".zip";
    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (arguments.getValue ("--output", defaultName));

    // Checked before anything is gathered, so a name already taken is reported without first
    // polling the instrument.
    if (auto problem = checkOutput (output, arguments.has ("--force")); problem.isNotEmpty())
        return failure ("report", problem);

    Bundle bundle;
    bundle.add ("system.txt", systemText());
    // The inquiry runs before the ports are listed, although its text comes after theirs in
    // midi.txt.
    const auto inquiry = arguments.has ("--no-inquiry")
                             ? juce::String ("inquiry left out (--no-inquiry)\n")
                             : captured (inquire, "inquire --device " + deviceName.quoted(), { "--device", deviceName });
    bundle.add ("midi.txt", captured (ports, "ports", {}) + inquiry);

    const auto document = ApplicationFolders::getDefinitionFile();
    juce::String check;

    // A link whose target is missing does not exist as a file, so links are asked for separately.
    // Without that, such a link would be reported as the built-in document being in use.
    if (document.existsAsFile() || document.isSymbolicLink())
    {
        juce::MemoryBlock copy;
        check = "document in use: " + document.getFullPathName() + "\n";

        // The returned problem continues the sentence "not copied: it ...". The document is then
        // neither copied nor checked.
        if (auto problem = TextFile::readBytes (document, TextFile::maximumDocumentBytes, TextFile::Links::refuse, copy);
            problem.isNotEmpty())
        {
            check << "not copied: it " << problem << "\n";
        }
        else
        {
            bundle.add ("document/" + document.getFileName(), std::move (copy));
            // The qualified name is needed because the local text named check hides the function.
            check << captured (tfu::check, "check " + document.getFullPathName().quoted() + " --device " + deviceName.quoted(),
                               { document.getFullPathName(), "--device", deviceName });
        }
    }
    else
    {
        // No path is passed here, which makes the command check the built-in document.
        check = "document in use: the built-in one\n"
                + captured (tfu::check, "check --device " + deviceName.quoted(), { "--device", deviceName });
    }

    bundle.add ("document/check.txt", check);

    juce::String packages;
    juce::StringArray packageFiles;

    for (const auto& folder : ApplicationFolders::getFirmwareFolders())
    {
        packages << "folder: " << folder << "\n";

        const auto listing = FolderListing::list (juce::File (folder));

        // Only the extension decides, in upper or lower case: "A.TFW" is taken too. Folders with
        // such a name are passed over.
        for (const auto& entry : listing.entries)
            if (! entry.isFolder && entry.file.getFileName().endsWithIgnoreCase (".tfw"))
                packageFiles.add (entry.file.getFullPathName());
    }

    packages << "\n";

    // Skipped when no package was found, since there is nothing to verify. The recorded command
    // line is shortened to "verify ..." however many files it was given.
    if (! packageFiles.isEmpty())
        packages << captured (verify, "verify ...", packageFiles);

    packages << captured (list, "list ...", ApplicationFolders::getFirmwareFolders());
    bundle.add ("packages.txt", packages);

    const auto log = tfu_log_file();
    juce::MemoryBlock logTail;
    // The result is not looked at: a log that is missing or cannot be read does not keep the rest
    // of the report from being made.
    TextFile::readTail (log, maximumCopiedBytes, TextFile::Links::refuse, logTail);
    // The log goes through the text form of add, so it has its controls escaped and the home
    // folder's path replaced.
    bundle.add ("log/" + log.getFileName(), textForPeople (logTail));

    if (! bundle.write (output))
    {
        err ("tfu report: cannot write " + output.getFullPathName() + "\n");
        return 1;
    }

    out ("wrote " + output.getFullPathName() + " (" + bundle.entries.joinIntoString (", ") + ")\n");
    return 0;
}
} // namespace tfu
