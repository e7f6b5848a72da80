/*
 * Reads a whole file or its tail into memory under a byte limit. openRegular opens the file and
 * then inspects the open descriptor, readFrom fetches the bytes, and readBytes and readTail close
 * the descriptor and turn the outcome into an empty string or a reason. read only adds the
 * conversion to text on top of readBytes.
 */
#include "support/TextFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TextFile
{
namespace
{
juce::String sizeText (juce::int64 bytes)
{
    return bytes >= 1024 * 1024 ? juce::String (bytes / (1024 * 1024)) + " MiB" : juce::String (bytes) + " bytes";
}

/** Reads from offset to the end, at most maximumBytes, into bytes; false on an error. */
bool readFrom (int fd, juce::int64 offset, juce::int64 maximumBytes, juce::MemoryBlock& bytes)
{
    bytes.setSize ((size_t)maximumBytes);
    juce::int64 done = 0;

    while (done < maximumBytes)
    {
        // pread may deliver fewer bytes than asked, so each round goes on at offset + done; an
        // interrupting signal only repeats the round.
        const auto count = ::pread (fd, static_cast<char*> (bytes.getData()) + done, (size_t)(maximumBytes - done),
                                    (off_t)(offset + done));

        if (count < 0 && errno == EINTR)
            continue;

        if (count < 0)
            return false;

        if (count == 0)
            break;

        done += count;
    }

    bytes.setSize ((size_t)done);
    return true;
}

/** Opens the file for reading as a regular file: the descriptor and its size, or -1 and why. */
int openRegular (const juce::File& file, Links links, juce::int64& size, juce::String& problem)
{
    // O_NONBLOCK lets the open of a named pipe return without a writer, O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_NOFOLLOW makes the open fail with ELOOP when the
    // path's last part is a link.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), flags);

    if (fd < 0)
    {
        problem = errno == ELOOP ? "is a link" : "cannot be opened (" + juce::String (std::strerror (errno)) + ")";
        return -1;
    }

    // Zeroed, so that after a failed fstat the mode below is neither a folder nor a regular file.
    struct stat info
    {
    };

    // Asking the descriptor and not the path means that the file checked is the one read, even if
    // the name is replaced meanwhile.
    if (::fstat (fd, &info) != 0 || !S_ISREG (info.st_mode))
    {
        problem = S_ISDIR (info.st_mode) ? "is a folder" : "is not a regular file";
        ::close (fd);
        return -1;
    }

    size = (juce::int64)info.st_size;
    return fd;
}
} // namespace

juce::String readBytes (const juce::File& file, juce::int64 maximumBytes, Links links, juce::MemoryBlock& bytes)
{
    bytes.reset();
    juce::String problem;
    juce::int64 size = 0;
    const int fd = openRegular (file, links, size, problem);

    if (fd < 0)
        return problem;

    // One byte more than the file's size tells a file that grew past the limit meanwhile.
    const bool read = size <= maximumBytes && readFrom (fd, 0, size + 1, bytes);
    ::close (fd);

    // With a limit of 100, a file of 100 bytes is read with room for 101, and getting the 101st
    // refuses it.
    if (size > maximumBytes || (read && (juce::int64)bytes.getSize() > maximumBytes))
    {
        bytes.reset();
        return "is larger than " + sizeText (maximumBytes);
    }

    return read ? juce::String() : "cannot be read";
}

juce::String read (const juce::File& file, juce::int64 maximumBytes, Links links, juce::String& text)
{
    juce::MemoryBlock bytes;
    const auto problem = readBytes (file, maximumBytes, links, bytes);
    text =
        problem.isEmpty() ? juce::String::createStringFromData (bytes.getData(), (int)bytes.getSize()) : juce::String();
    return problem;
}

juce::String readTail (const juce::File& file, juce::int64 maximumBytes, Links links, juce::MemoryBlock& bytes)
{
    bytes.reset();
    juce::String problem;
    juce::int64 size = 0;
    const int fd = openRegular (file, links, size, problem);

    if (fd < 0)
        return problem;

    // With a limit of 300, a file of 1000 bytes is read from offset 700 and one of 200 bytes from
    // 0.
    const bool read = readFrom (fd, juce::jmax ((juce::int64)0, size - maximumBytes), maximumBytes, bytes);
    ::close (fd);
    return read ? juce::String() : "cannot be read";
}
} // namespace TextFile
