// tfu report: one ZIP a help desk can read, with what the updater saw on this machine and nothing
// else of the user's files.

#include "ApplicationFolders.h"
#include "Commands.h"
#include "ProjectInfo.h"
#include "support/FolderListing.h"
#include "support/Logging.h"
#include "support/TerminalText.h"
#include "support/Utf8.h"

#include <juce_core/juce_core.h>

#include <iostream>
#include <sstream>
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
    std::ostringstream output, errors;
    auto* previousOut = std::cout.rdbuf (output.rdbuf());
    auto* previousErr = std::cerr.rdbuf (errors.rdbuf());
    const auto status = command (args);
    std::cout.rdbuf (previousOut);
    std::cerr.rdbuf (previousErr);

    juce::String text = "$ tfu " + commandLine + "\n" + juce::String (output.str());

    if (! errors.str().empty())
        text << "[standard error]\n" << juce::String (errors.str());

    return text << "[exit status " << status << "]\n\n";
}

juce::String systemText()
{
    juce::String text;
    text << ProjectInfo::projectName << " " << ProjectInfo::versionString << "\n"
         << "operating system: " << juce::SystemStats::getOperatingSystemName() << "\n";

    utsname names {};

    if (::uname (&names) == 0)
        text << "kernel: " << names.sysname << " " << names.release << " " << names.machine << "\n";

    return text << "written: " << juce::Time::getCurrentTime().toISO8601 (true) << "\n";
}

/** The file's last maximumCopiedBytes (a log grows at its end). */
juce::MemoryBlock tailOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        return bytes;

    const auto size = stream.getTotalLength();
    stream.setPosition (juce::jmax ((juce::int64) 0, size - maximumCopiedBytes));
    stream.readIntoMemoryBlock (bytes, maximumCopiedBytes);
    return bytes;
}

/** Bytes of a text file as a help desk's terminal may show them: its controls escaped. */
juce::String textForPeople (const juce::MemoryBlock& bytes)
{
    const auto text = Utf8::toText (static_cast<const char*> (bytes.getData()), bytes.getSize());
    return TerminalText::escapeLines (text.replace ("\r\n", "\n"));
}

class Bundle
{
public:
    void add (const juce::String& name, const juce::String& text)
    {
        add (name, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    void add (const juce::String& name, juce::MemoryBlock bytes)
    {
        entries.add (name);
        builder.addEntry (new juce::MemoryInputStream (std::move (bytes)), 9, name, juce::Time::getCurrentTime());
    }

    bool write (const juce::File& file)
    {
        file.deleteFile();
        juce::FileOutputStream stream (file);
        return stream.openedOk() && builder.writeToStream (stream, nullptr) && (stream.flush(), stream.getStatus().wasOk());
    }

    juce::StringArray entries;

private:
    juce::ZipFile::Builder builder;
};
} // namespace

int report (const juce::StringArray& args)
{
    const Arguments arguments (args, { "--output", "--device" }, { "--no-inquiry" });

    if (arguments.wantsHelp())
    {
        out ("usage: tfu report [--output FILE] [--device NAME] [--no-inquiry]\n\n"
             "Writes one ZIP for a help desk (default ./quarn7-updater-report-DATE.zip): the updater's version\n"
             "and the operating system, the MIDI system's state and ports, one device inquiry for NAME\n"
             "(default \"Quarn 7\"), the definition document the updater would use with tfu check's verdict,\n"
             "the firmware packages in the updater's folders with their verification, and the last part of\n"
             "the updater's log. Nothing else of the user's files goes into it. --no-inquiry leaves the\n"
             "inquiry out (the window asks for that: it polls the instrument itself, and two programs must\n"
             "not talk to an instrument at once).\n");
        return 0;
    }

    if (arguments.getError().isNotEmpty())
        return usageError ("report", arguments.getError());

    if (! arguments.getPositional().isEmpty())
        return usageError ("report", "unexpected argument " + arguments.getPositional()[0]);

    const auto deviceName = arguments.getValue ("--device", ProjectInfo::deviceName);
    const auto defaultName = "quarn7-updater-report-" + juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S") + ".zip";
    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (arguments.getValue ("--output", defaultName));

    Bundle bundle;
    bundle.add ("system.txt", systemText());
    const auto inquiry = arguments.has ("--no-inquiry")
                             ? juce::String ("inquiry left out (--no-inquiry)\n")
                             : captured (inquire, "inquire --device " + deviceName.quoted(), { "--device", deviceName });
    bundle.add ("midi.txt", captured (ports, "ports", {}) + inquiry);

    const auto document = ApplicationFolders::getDefinitionFile();
    juce::String check;

    if (document.existsAsFile())
    {
        bundle.add ("document/" + document.getFileName(), tailOf (document));
        check = "document in use: " + document.getFullPathName() + "\n"
                + captured (tfu::check, "check " + document.getFullPathName().quoted() + " --device " + deviceName.quoted(),
                            { document.getFullPathName(), "--device", deviceName });
    }
    else
    {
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

        for (const auto& entry : listing.entries)
            if (! entry.isFolder && entry.file.getFileName().endsWithIgnoreCase (".tfw"))
                packageFiles.add (entry.file.getFullPathName());
    }

    packages << "\n";

    if (! packageFiles.isEmpty())
        packages << captured (verify, "verify ...", packageFiles);

    packages << captured (list, "list ...", ApplicationFolders::getFirmwareFolders());
    bundle.add ("packages.txt", packages);

    const auto log = tfu_log_file();
    bundle.add ("log/" + log.getFileName(), log.existsAsFile() ? textForPeople (tailOf (log)) : juce::String());

    if (! bundle.write (output))
    {
        err ("tfu report: cannot write " + output.getFullPathName() + "\n");
        return 1;
    }

    out ("wrote " + output.getFullPathName() + " (" + bundle.entries.joinIntoString (", ") + ")\n");
    return 0;
}
} // namespace tfu
