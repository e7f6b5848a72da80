/*
 * Walks the text once, stopping at each '<' to treat it as a comment, CDATA section, processing
 * instruction, document type or tag, and returns the first reason for refusal it meets. Comments
 * and CDATA sections are jumped over whole, so markup quoted in them counts for nothing. Tags
 * drive the state kept across the pass: the depth, the attribute total and whether the root has
 * started, which decides how later instructions and document types are handled. An unclosed
 * comment or section simply runs to the end without a refusal.
 */
#include "definitions/DefinitionTextGuard.h"

#include <cstring>

namespace DefinitionTextGuard
{
namespace
{
using Cursor = juce::String::CharPointerType;

bool startsWith (Cursor cursor, const char* text)
{
    return juce::CharacterFunctions::compareUpTo (cursor, juce::CharPointer_ASCII (text), (int)strlen (text)) == 0;
}

/** The cursor just after the first occurrence of the text, or at the end when there is none. */
Cursor after (Cursor cursor, const char* text)
{
    const auto found = cursor.indexOf (juce::CharPointer_ASCII (text));

    if (found < 0)
        return cursor.findTerminatingNull();

    return cursor + (found + (int)strlen (text));
}

/** The end of a document type declaration as the parser finds it: angle brackets counted, quotes
    not looked at. Sets hasDeclarations when an internal subset ('[') comes before that end. */
Cursor afterDocumentType (Cursor cursor, bool& hasDeclarations)
{
    cursor += 9; // "<!DOCTYPE"

    // The count starts at 1 for the declaration's own '<'. With one nested declaration it goes 1,
    // 2, 1, 0, and the loop's last step leaves the cursor just past the final '>'.
    for (int open = 1; open > 0 && !cursor.isEmpty(); ++cursor)
    {
        const auto c = *cursor;

        if (c == '[')
            hasDeclarations = true;
        else if (c == '<')
            ++open;
        else if (c == '>')
            --open;
    }

    return cursor;
}

const juce::String instructionInside = "Processing instructions (<?...?>) are only allowed before the root element.";
const juce::String declarations =
    "Document type declarations with declarations of their own (<!DOCTYPE ... [...]>) are not supported.";
const juce::String markupInTag = "A '<' inside a tag is not allowed.";

juce::String tooManyAttributesInElement()
{
    return "An element has more than " + juce::String (maximumAttributesPerElement) + " attributes.";
}

juce::String tooManyAttributes()
{
    return "The document has more than " + juce::String (maximumAttributes) + " attributes.";
}
} // namespace

juce::String nestingRefusal()
{
    return "The document is nested deeper than " + juce::String (maximumDepth) + " elements.";
}

juce::String findRefusal (const juce::String& documentText)
{
    auto cursor = documentText.getCharPointer();
    int depth = 0;
    int attributes = 0;
    bool rootStarted = false;

    while (!cursor.isEmpty())
    {
        if (*cursor != '<')
        {
            ++cursor;
            continue;
        }

        if (startsWith (cursor, "<!--"))
        {
            // The search begins after the four opening characters, so their dashes cannot double
            // as part of the closing mark.
            cursor = after (cursor + 4, "-->");
        }
        else if (startsWith (cursor, "<![CDATA["))
        {
            cursor = after (cursor + 9, "]]>");
        }
        else if (startsWith (cursor, "<?"))
        {
            // The flag is not cleared when the root closes, so an instruction after the root
            // element is refused too.
            if (rootStarted)
                return instructionInside;

            cursor = after (cursor + 2, "?>");
        }
        else if (!rootStarted && juce::CharacterFunctions::compareIgnoreCaseUpTo (
                                     cursor, juce::CharPointer_ASCII ("<!DOCTYPE"), 9) == 0)
        {
            bool hasDeclarations = false;
            cursor = afterDocumentType (cursor, hasDeclarations);

            if (hasDeclarations)
                return declarations;
        }
        else
        {
            // A start, end or empty-element tag (or other markup the parser will reject): to its
            // '>', with quoted attribute values taken whole.
            const bool endTag = cursor[1] == '/';
            // Ends up as the last character before the closing '>': a '/' there marks an empty
            // element. A slash ending a quoted value does not count, because the quote follows it.
            juce::juce_wchar previous = 0;
            int ownAttributes = 0;
            ++cursor;

            for (juce::juce_wchar quote = 0; !cursor.isEmpty(); ++cursor)
            {
                const auto c = *cursor;

                // Tested before the quote state, so a '<' within a quoted value is refused as
                // well.
                if (c == '<')
                    return markupInTag;

                // Only the quote character that opened a value closes it; until then '=' and '>'
                // are plain text, neither counted nor ending the tag.
                if (quote != 0)
                {
                    if (c == quote)
                        quote = 0;
                }
                else if (c == '"' || c == '\'')
                {
                    quote = c;
                }
                else if (c == '=')
                {
                    // Each attribute has its one '=' outside the quotes.
                    if (++ownAttributes > maximumAttributesPerElement)
                        return tooManyAttributesInElement();

                    if (++attributes > maximumAttributes)
                        return tooManyAttributes();
                }
                else if (c == '>')
                {
                    break;
                }

                previous = c;
            }

            // The text ended within a tag: nothing is refused here, and the parser gets to judge
            // it.
            if (cursor.isEmpty())
                break;

            ++cursor; // the '>'

            if (endTag)
            {
                // Held at zero, so that a surplus end tag cannot offset the nesting that follows
                // it.
                depth = juce::jmax (0, depth - 1);
            }
            else
            {
                rootStarted = true;

                // An empty element opens no level and leaves the depth alone. The root brings it
                // to 1, so 64 open elements pass and the 65th is refused.
                if (previous != '/' && ++depth > maximumDepth)
                    return nestingRefusal();
            }
        }
    }

    return {};
}
} // namespace DefinitionTextGuard
