/*
 * Checks the command line and the environment as raw bytes before either becomes a juce::String. A
 * bad argument ends the reading with a message, whereas a bad variable is removed from the process
 * environment and reported by name; both show the bytes through escapedBytes.
 */
#include "support/ProgramInput.h"

#include "support/Utf8.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace ProgramInput
{
namespace
{
/** The bytes with what is not printable text written as \xNN, for a message about them. */
juce::String escapedBytes (const char* text, size_t size)
{
    juce::String shown;

    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = (unsigned char)text[i];

        // The backslash is escaped too, so a \x in the message always stands for an escaped byte.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
            shown << (char)byte;
        else
            shown << "\\x" << juce::String::toHexString ((int)byte).paddedLeft ('0', 2);
    }

    return shown;
}
} // namespace

juce::String readArguments (int argc, const char* const argv[], juce::StringArray& arguments)
{
    arguments.clear();

    for (int i = 1; i < argc; ++i)
    {
        const auto size = std::strlen (argv[i]);

        if (!Utf8::isText (argv[i], size))
            return "argument " + juce::String (i) + " (" + escapedBytes (argv[i], juce::jmin (size, (size_t)64)) +
                   (size > 64 ? "..." : "") + ") is not UTF-8 text";

        // When a later argument is refused, those added before it stay in the list.
        arguments.add (juce::String::fromUTF8 (argv[i], (int)size));
    }

    return {};
}

juce::StringArray dropVariablesThatAreNotText()
{
    // Names are copied first and removed afterwards, because unsetenv changes the environ array
    // that the loop walks.
    std::vector<std::string> names;

    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        if (!Utf8::isText (*variable))
            names.emplace_back (*variable, std::strcspn (*variable, "="));

    juce::StringArray dropped;

    for (const auto& name : names)
    {
        ::unsetenv (name.c_str());
        dropped.add (escapedBytes (name.data(), juce::jmin (name.size(), (size_t)64)));
    }

    return dropped;
}
} // namespace ProgramInput
