#pragma once

#include <juce_core/juce_core.h>

/**
    Reads a text file that comes from the user's folders (a definition document, the log) as
    text, safely: only a regular file, opened so that the open cannot block (a named pipe waits
    for a writer), its size known before anything is read, and no more than a limit read, so that
    a FIFO, a link to /dev/zero or a huge sparse file can neither hang nor exhaust the program.
*/
namespace TextFile
{
/** What the updater reads of a definition document at most: the built-in one is 21 KB. */
constexpr juce::int64 maximumDocumentBytes = 4 * 1024 * 1024;

enum class Links
{
    follow, ///< a link to a regular file is read (the user's own document may be one)
    refuse  ///< only the file itself (what is copied elsewhere, such as into a report)
};

/** Reads the file's bytes into bytes: empty, or why not ("is not a regular file", "is larger
    than 4 MiB", ...). */
juce::String readBytes (const juce::File& file, juce::int64 maximumBytes, Links links, juce::MemoryBlock& bytes);

/** Reads the file as the framework reads text (UTF-8 or UTF-16 with its byte-order mark); the
    reason as for readBytes. */
juce::String read (const juce::File& file, juce::int64 maximumBytes, Links links, juce::String& text);

/** At most the last maximumBytes of a regular file (a log grows at its end); the reason as for
    readBytes, but a larger file is no reason. */
juce::String readTail (const juce::File& file, juce::int64 maximumBytes, Links links, juce::MemoryBlock& bytes);
} // namespace TextFile
