/*
 * Opens a path for reading, accepts it only if the open descriptor is a regular file, and then
 * serves reads from it. The size taken at opening bounds later positions and reads. The offset
 * lives in the object, because pread neither uses nor moves the descriptor's own.
 */
#include "packages/RegularFileStream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<RegularFileStream> RegularFileStream::open (const juce::File& file, juce::String& problem)
{
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer forever.
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

    if (fd < 0)
    {
        problem = "cannot be opened";
        return nullptr;
    }

    struct stat status
    {
    };

    // Asked of the descriptor rather than the path, so the file judged is the file read.
    if (::fstat (fd, &status) != 0 || !S_ISREG (status.st_mode))
    {
        problem = S_ISDIR (status.st_mode) ? "a folder, not a package" : "not a regular file";
        ::close (fd);
        return nullptr;
    }

    problem.clear();
    return std::unique_ptr<RegularFileStream> (new RegularFileStream (fd, (juce::int64)status.st_size));
}

RegularFileStream::~RegularFileStream()
{
    ::close (fd);
}

bool RegularFileStream::setPosition (juce::int64 newPosition)
{
    // With length 100, asking for 120 moves to 100 and returns false.
    position = juce::jlimit ((juce::int64)0, length, newPosition);
    return position == newPosition;
}

int RegularFileStream::read (void* buffer, int bytes)
{
    // At position 90 of 100, a request for 64 becomes 10; a negative one becomes 0.
    const auto wanted = (size_t)juce::jmax ((juce::int64)0, juce::jmin ((juce::int64)bytes, length - position));
    size_t done = 0;

    while (done < wanted)
    {
        const auto count =
            ::pread (fd, static_cast<char*> (buffer) + done, wanted - done, (off_t)(position + (juce::int64)done));

        if (count < 0 && errno == EINTR)
            continue;

        // Zero means the file has shrunk since opening; like an error, it ends in a short count.
        if (count <= 0)
            break;

        done += (size_t)count;
    }

    position += (juce::int64)done;
    return (int)done;
}
