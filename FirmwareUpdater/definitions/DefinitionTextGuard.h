#pragma once

#include <juce_core/juce_core.h>

/**
    Looks over the text of a definition document before the framework's XML parser sees it, and
    refuses what that parser cannot cope with: a processing instruction inside the root element
    (the parser steps back before it and never advances when text follows), nesting deeper than
    maximumDepth (the parser recurses once per level and overflows its stack; so would the loader
    and the engine), a document type with declarations of its own (its entities can name each
    other without end), a '<' inside a tag (where the parser and this scan could disagree on
    where the tag ends) and more attributes than the parser handles in reasonable time.

    One pass over the text, no recursion. Only this engine's own refusals are found here;
    everything else is left to the parser and the loader.
*/
namespace DefinitionTextGuard
{
/** Elements nested in one another, the root counting as one. */
constexpr int maximumDepth = 64;

/** Attributes of one element, and of the whole document: the parser keeps every distinct
    attribute name in a pool that it searches from the start for each new one, so that many
    distinct names take quadratic time (400,000 of them, 4.6 MB, took two minutes). A machine's
    elements have ten attributes at most, the built-in document some five hundred in all. */
constexpr int maximumAttributesPerElement = 32;
constexpr int maximumAttributes = 16384;

/** The reason a document nested deeper than maximumDepth is refused for. */
juce::String nestingRefusal();

/** The reason (one sentence, without the loader's closing notice) the text is refused for, or the
    empty text when it may be parsed. */
juce::String findRefusal (const juce::String& documentText);
} // namespace DefinitionTextGuard
