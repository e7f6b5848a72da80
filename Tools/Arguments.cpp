/*
 * Sorts a command's arguments into help, options with values, flags and positionals, in one pass
 * from left to right. The pass stops at the first fault, so nothing after it is read. The getters
 * only look up what the pass stored.
 */
#include "Arguments.h"

namespace tfu
{
Arguments::Arguments (const juce::StringArray& args, juce::StringArray optionsWithValue, juce::StringArray flags)
{
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")
        {
            help = true;
        }
        else if (optionsWithValue.contains (arg))
        {
            if (i + 1 >= args.size())
            {
                error = arg + " needs a value";
                return;
            }
            // Advancing i consumes the value, even one that starts with a dash.
            values.set (arg, args[++i]);
            present.add (arg);
        }
        else if (flags.contains (arg))
        {
            present.add (arg);
        }
        else if (arg.startsWith ("-") && arg != "-")
        {
            error = "unknown option " + arg;
            return;
        }
        else
        {
            positional.add (arg);
        }
    }
}

bool Arguments::wantsHelp() const
{
    return help;
}
juce::String Arguments::getError() const
{
    return error;
}
bool Arguments::has (const juce::String& option) const
{
    return present.contains (option);
}

juce::String Arguments::getValue (const juce::String& option, const juce::String& fallback) const
{
    // Presence decides, so an option given an empty value returns that, not the fallback.
    return has (option) ? values[option] : fallback;
}
} // namespace tfu
