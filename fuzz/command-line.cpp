// Fuzzes the command lines of both programs: the input, split at NUL bytes, is argv after the
// program's name, byte strings that need not be text. They are checked as each program's main()
// checks them, and when they are text, read by the updater's options and by tfu's option reading
// as every command of tfu declares them. Any argv must be refused or read, never crash or
// overflow (the framework's reading of a number did: --simulate-speed 0E2222...).

#include "Arguments.h"
#include "CommandLineOptions.h"
#include "support/ProgramInput.h"
#include "support/TerminalText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words{"program"};
    std::string word;

    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0)
        {
            words.push_back (word);
            word.clear();
        }
        else
        {
            word += (char)data[i];
        }
    }

    words.push_back (word);
    std::vector<const char*> argv;

    for (const auto& w : words)
        argv.push_back (w.c_str());

    juce::StringArray arguments;

    if (ProgramInput::readArguments ((int)argv.size(), argv.data(), arguments).isNotEmpty())
        return 0;

    CommandLineOptions options;
    const auto problem = options.parse (arguments);
    juce::ignoreUnused (TerminalText::escape (problem), options.problemForTheWindow(), options.withPackage ({}));

    // The option sets of tfu's commands, and the first word as the command itself.
    const tfu::Arguments report (arguments, {"--output", "--device"}, {"--no-inquiry", "--force"});
    const tfu::Arguments inquire (
        arguments, {"--device", "--definitions", "--input", "--output", "--simulate", "--simulate-speed"},
        {"--panel", "--json"});
    const tfu::Arguments pack (arguments, {"--digest-list", "--device", "--definitions"}, {"--deflate"});

    for (const auto* parsed : {&report, &inquire, &pack})
        juce::ignoreUnused (parsed->getError(), parsed->getValue ("--device"), parsed->getPositional().size());

    return 0;
}
