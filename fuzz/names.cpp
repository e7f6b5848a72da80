// Fuzzes the handling of names from outside: the input is the bytes of a file name (or of any
// name: an entry, a port). It becomes text only by the checked ways, which never give a string
// that is not UTF-8 text; its escaped form holds no control; the package name functions take it;
// and a file of that name is listed by the folder listing as the name it is, or as no text.

#include "packages/FirmwarePackages.h"
#include "support/FolderListing.h"
#include "support/TerminalText.h"
#include "support/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
bool isCleanText (const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    return Utf8::isText (bytes, std::strlen (bytes)) && (size_t)text.getNumBytesAsUTF8() == std::strlen (bytes);
}

/** A folder of this run's own for the files it names. */
const juce::File& scratchFolder()
{
    static const auto folder = []
    {
        auto made = juce::File::getSpecialLocation (juce::File::tempDirectory)
                        .getChildFile ("tfu-fuzz-names-" + juce::String ((int)::getpid()));
        made.createDirectory();
        return made;
    }();
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const char*> (data);
    const bool isText = Utf8::isText (bytes, size);
    const auto text = Utf8::toText (bytes, size);

    if (!isCleanText (text) || (isText && juce::String::fromUTF8 (bytes, (int)size) != text))
        std::abort();

    for (const auto character : TerminalText::escape (text))
        if (TerminalText::isControl (character))
            std::abort();

    for (const auto character : TerminalText::escapeLines (text))
        if (TerminalText::isControl (character) && character != '\n' && character != '\t')
            std::abort();

    juce::ignoreUnused (getFileExtension (text), getFileNameWithoutExtension (text), versionFromFileName (text),
                        versionTextFromFileName (text));

    // A name a file can bear: listed as itself when it is text, told apart when it is not.
    const std::string name (bytes, size);

    if (name.empty() || name.size() > 255 || name.find ('/') != std::string::npos ||
        name.find ('\0') != std::string::npos || name == "." || name == "..")
        return 0;

    const auto path = scratchFolder().getFullPathName().toStdString() + "/" + name;
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);

    if (fd < 0)
        return 0;

    ::close (fd);
    const auto listing = FolderListing::list (scratchFolder());
    ::unlink (path.c_str());

    if (listing.entries.size() + (size_t)listing.notText.size() != 1)
        std::abort();

    if (isText ? listing.entries.size() != 1 || listing.entries[0].file.getFileName() != text
               : listing.notText.size() != 1 || listing.notText[0] != text)
        std::abort();

    return 0;
}
