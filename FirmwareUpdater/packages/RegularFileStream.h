#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/**
    Reads a regular file. Opening follows links, never blocks (a named pipe is refused, not
    waited on) and holds one descriptor for the stream's life only.
*/
class RegularFileStream : public juce::InputStream
{
public:
    /** The stream, or null with the reason: "cannot be opened", "a folder, not a package",
        "not a regular file". */
    static std::unique_ptr<RegularFileStream> open (const juce::File& file, juce::String& problem);

    ~RegularFileStream() override;

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;
    int read (void* buffer, int bytes) override;

private:
    RegularFileStream (int descriptor, juce::int64 size) : fd (descriptor), length (size) {}

    const int fd;
    const juce::int64 length;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (RegularFileStream)
};
