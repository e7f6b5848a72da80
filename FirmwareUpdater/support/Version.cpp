#include "support/Version.h"

namespace Version
{
namespace
{
/** The leading decimal integer of a token, as C's atoi reads it: blanks and a sign first, 0 when
    there are no digits. Wraps like 32-bit arithmetic instead of overflowing. */
juce::uint32 leadingInteger (const juce::String& token)
{
    auto p = token.getCharPointer();

    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;

    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');

    juce::uint32 value = 0;

    while (juce::CharacterFunctions::isDigit (*p))
        value = value * 10u + (juce::uint32) (p.getAndAdvance() - '0');

    return negative ? 0u - value : value;
}

/** Both "." and "p" separate; consecutive separators give empty tokens, the empty text none. */
juce::StringArray versionTokens (const juce::String& text)
{
    juce::StringArray tokens;

    if (text.isEmpty())
        return tokens;

    juce::String token;

    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c == '.' || c == 'p')
        {
            tokens.add (token);
            token.clear();
        }
        else
        {
            token += juce::String::charToString (c);
        }
    }

    tokens.add (token);
    return tokens;
}
} // namespace

int toNumber (const juce::String& versionText)
{
    const auto tokens = versionTokens (versionText);
    const auto token = [&tokens] (int i) { return i < tokens.size() ? leadingInteger (tokens[i]) : 0u; };

    // 32-bit signed arithmetic, computed unsigned so that large values wrap instead of overflowing
    const auto patch = tokens.size() == 4 ? token (3) : 99u;
    return (int)(token (0) * 1000000u + token (1) * 10000u + token (2) * 100u + patch);
}

juce::String toText (int number)
{
    const int major = number / 1000000;
    const int minor = (number - major * 1000000) / 10000;
    const int build = (number - major * 1000000 - minor * 10000) / 100;
    const int patch = number - major * 1000000 - minor * 10000 - build * 100;

    return patch == 99 ? text (major, minor, build) : text (major, minor, build, patch);
}

juce::String text (int major, int minor, int build)
{
    return juce::String (major) + "." + juce::String (minor) + "." + juce::String (build);
}

juce::String text (int major, int minor, int build, int patch)
{
    return text (major, minor, build) + "p" + juce::String (patch);
}
} // namespace Version
