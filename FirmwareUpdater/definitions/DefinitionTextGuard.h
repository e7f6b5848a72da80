#pragma once

#include <juce_core/juce_core.h>

/**
    Looks over the text of a definition document before the framework's XML parser sees it, and
    refuses what that parser cannot cope with: a processing instruction inside the root element
    (the parser steps back before it and never advances when text follows), nesting deeper than
    maximumDepth (the parser recurses once per level and overflows its stack; so would the loader
    and the engine), a document type with declarations of its own (its entities can name each
    other without end) and a '<' inside a tag (where the parser and this scan could disagree on
    where the tag ends).

    One pass over the text, no recursion. Only this engine's own refusals are found here;
    everything else is left to the parser and the loader.
*/
namespace DefinitionTextGuard
{
/** Elements nested in one another, the root counting as one. */
constexpr int maximumDepth = 64;

/** The reason a document nested deeper than maximumDepth is refused for. */
juce::String nestingRefusal();

/** The reason (one sentence, without the loader's closing notice) the text is refused for, or the
    empty text when it may be parsed. */
juce::String findRefusal (const juce::String& documentText);
} // namespace DefinitionTextGuard
