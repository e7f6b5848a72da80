/*
 * Decodes a digest list into UTF-32 text and checks images against it. The check collects the
 * distinct image names, finds where each first occurs in a single automaton pass, and indexes the
 * lines that have the digest, two characters and name form. Each image is then compared first with
 * its own line and after that with the text before the first occurrence of its name. Positions are
 * indexes into the decoded text, not byte offsets, and -1 stands for a name that was not found.
 */
#include "packages/DigestList.h"

#include "support/Utf8.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace FirmwarePackages
{
namespace
{
constexpr char32_t replacement = 0xfffd;
constexpr int digestLength = 64;
// The digest's 64 characters plus two separators: a digest starting at 100 has its name at 166.
constexpr int digestToName = 66;

std::u32string toUtf32 (const juce::String& name)
{
    std::u32string result;

    for (auto c : name)
        result.push_back ((char32_t)c);

    return result;
}

/**
    The patterns in a trie with failure links (Aho-Corasick), the children of each node sorted by
    character in one flat array.
*/
class PatternAutomaton
{
public:
    // Builds the trie without searching it: sorted patterns need only the path of the previous
    // one. The patterns must be distinct, because a second equal one would take over the end node
    // of the first.
    explicit PatternAutomaton (const std::vector<std::u32string>& patterns)
    {
        std::vector<size_t> order (patterns.size());
        std::iota (order.begin(), order.end(), 0);
        std::sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return patterns[a] < patterns[b]; });

        // Inserted in sorted order, each pattern shares its prefix with the one before it.
        struct Edge
        {
            int parent;
            char32_t character;
            int child;
        };

        std::vector<Edge> edges;
        std::vector<int> path{0};
        patternAt.push_back (-1);
        const std::u32string* previous = nullptr;

        for (auto index : order)
        {
            const auto& pattern = patterns[index];
            size_t common = 0;

            if (previous != nullptr)
                while (common < pattern.size() && common < previous->size() && pattern[common] == (*previous)[common])
                    ++common;

            // Keeps the root and the nodes of the shared prefix. After "ab", the pattern "ac" has
            // one character in common, so the path shrinks to the root and the node of "a", and
            // only "c" gets a new node.
            path.resize (common + 1);

            for (auto k = common; k < pattern.size(); ++k)
            {
                const auto node = (int)patternAt.size();
                patternAt.push_back (-1);
                edges.push_back ({path.back(), pattern[k], node});
                path.push_back (node);
            }

            patternAt[(size_t)path[pattern.size()]] = (int)index;
            previous = &pattern;
        }

        // The sort must be stable: the edges of one parent were made in ascending character order,
        // and the binary search in child() relies on that order surviving.
        std::stable_sort (edges.begin(), edges.end(),
                          [] (const Edge& a, const Edge& b) { return a.parent < b.parent; });
        firstEdge.assign (patternAt.size() + 1, 0);

        for (const auto& edge : edges)
        {
            ++firstEdge[(size_t)edge.parent + 1];
            characters.push_back (edge.character);
            children.push_back (edge.child);
        }

        // Turns counts into offsets, so that a node's edges run from firstEdge[node] up to
        // firstEdge[node + 1]. For "ab" and "ac" the counts 0, 1, 2, 0, 0 become 0, 1, 3, 3, 3,
        // and node 1 owns edges 1 and 2.
        std::partial_sum (firstEdge.begin(), firstEdge.end(), firstEdge.begin());
        linkFailures();
    }

    int child (int node, char32_t character) const
    {
        const auto begin = characters.begin() + firstEdge[(size_t)node];
        const auto end = characters.begin() + firstEdge[(size_t)node + 1];
        const auto found = std::lower_bound (begin, end, character);
        return found != end && *found == character ? children[(size_t)(found - characters.begin())] : -1;
    }

    // Follows failure links until a node has a child for the character. Each link leads to a
    // shorter suffix, so the loop ends at the root at the latest, and a whole pass stays linear in
    // the length of the text.
    int step (int node, char32_t character) const
    {
        for (;;)
        {
            if (const auto next = child (node, character); next >= 0)
                return next;

            if (node == 0)
                return 0;

            node = failure[(size_t)node];
        }
    }

    /** The node itself when a pattern ends there, else the nearest such node on its failure chain. */
    int firstMatch (int node) const { return patternAt[(size_t)node] >= 0 ? node : nextMatch_[(size_t)node]; }
    int nextMatch (int node) const { return nextMatch_[(size_t)node]; }
    int patternOf (int node) const { return patternAt[(size_t)node]; }

private:
    // Goes through the trie breadth first, because a node's links are derived from those of
    // shallower nodes, which must be finished by then.
    void linkFailures()
    {
        failure.assign (patternAt.size(), 0);
        nextMatch_.assign (patternAt.size(), -1);
        std::vector<int> queue{0};

        for (size_t head = 0; head < queue.size(); ++head)
        {
            const auto node = queue[head];

            for (auto e = firstEdge[(size_t)node]; e < firstEdge[(size_t)node + 1]; ++e)
            {
                const auto next = children[(size_t)e];
                int fallback = 0;

                // Children of the root keep the root as their fallback. Looking them up from the
                // root would find the child itself and link it to itself, and step() would then
                // never end.
                if (node != 0)
                {
                    fallback = failure[(size_t)node];

                    while (fallback != 0 && child (fallback, characters[(size_t)e]) < 0)
                        fallback = failure[(size_t)fallback];

                    fallback = juce::jmax (0, child (fallback, characters[(size_t)e]));
                }

                failure[(size_t)next] = fallback;
                // Links straight to the nearest suffix that is a whole pattern, so that walking
                // the matches skips nodes where no pattern ends.
                nextMatch_[(size_t)next] = patternAt[(size_t)fallback] >= 0 ? fallback : nextMatch_[(size_t)fallback];
                queue.push_back (next);
            }
        }
    }

    std::vector<int> patternAt, firstEdge, children, failure, nextMatch_;
    std::vector<char32_t> characters;
};
} // namespace

DigestList DigestList::fromBytes (const void* data, size_t size)
{
    DigestList list;
    const auto* bytes = static_cast<const juce::uint8*> (data);
    const bool littleEndian16 = size >= 2 && bytes[0] == 0xff && bytes[1] == 0xfe;
    const bool bigEndian16 = size >= 2 && bytes[0] == 0xfe && bytes[1] == 0xff;

    if (littleEndian16 || bigEndian16)
    {
        char32_t pendingHigh = 0;

        // An odd last byte makes no full unit and is left out.
        for (size_t i = 2; i + 1 < size; i += 2)
        {
            const char32_t unit = littleEndian16 ? (char32_t)(bytes[i] | (bytes[i + 1] << 8))
                                                 : (char32_t)((bytes[i] << 8) | bytes[i + 1]);

            if (unit == 0)
            {
                list.cutAtNul = true;
                break;
            }

            const bool isHigh = unit >= 0xd800 && unit <= 0xdbff;
            const bool isLow = unit >= 0xdc00 && unit <= 0xdfff;

            if (isLow && pendingHigh != 0)
            {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                list.text.push_back (0x10000 + ((pendingHigh - 0xd800) << 10) + (unit - 0xdc00));
                pendingHigh = 0;
                continue;
            }

            // The high surrogate that was waiting got no low one, so it becomes U+FFFD before the
            // current unit is handled. The check after the loop does the same for one left at the
            // end of the text.
            if (pendingHigh != 0)
                list.text.push_back (replacement);

            pendingHigh = isHigh ? unit : 0;

            if (!isHigh)
                list.text.push_back (isLow ? replacement : unit);
        }

        if (pendingHigh != 0)
            list.text.push_back (replacement);

        return list;
    }

    size_t i = size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf ? 3 : 0;

    while (i < size)
    {
        if (bytes[i] == 0)
        {
            list.cutAtNul = true;
            break;
        }

        const auto [value, length] = Utf8::decode (bytes, size, i);
        list.text.push_back (length > 0 ? value : replacement);
        // Moves on by at least one byte, so that an undecodable byte yields one replacement
        // character and cannot stall the loop.
        i += (size_t)juce::jmax (1, length);
    }

    return list;
}

std::vector<juce::int64> DigestList::findFirstOccurrences (const std::vector<std::u32string>& names) const
{
    std::vector<juce::int64> first (names.size(), -1);

    if (names.empty())
        return first;

    const PatternAutomaton automaton (names);
    int node = 0;

    for (size_t position = 0; position < text.size(); ++position)
    {
        node = automaton.step (node, text[position]);

        // A name found before has had every name that ends it found with it, at the latest then:
        // the walk along the shorter names ending here stops at the first one found already.
        for (auto match = automaton.firstMatch (node); match >= 0; match = automaton.nextMatch (match))
        {
            const auto pattern = (size_t)automaton.patternOf (match);

            if (first[pattern] >= 0)
                break;

            // The position is that of the name's last character: a name of 6 characters ending at
            // 171 starts at 171 + 1 - 6 = 166.
            first[pattern] = (juce::int64) (position + 1 - names[pattern].size());
        }
    }

    return first;
}

// Callers may pass a start worked out by subtraction, so a negative one, or one too near the end,
// is simply no match. Only the text is lowered in case, so the digest given must already be in
// lower case.
bool DigestList::digestAt (juce::int64 start, const juce::String& digest) const
{
    if (start < 0 || start + digestLength > (juce::int64)text.size() || digest.length() != digestLength)
        return false;

    for (int k = 0; k < digestLength; ++k)
    {
        auto c = text[(size_t)start + (size_t)k];

        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';

        if (c != (char32_t)digest[k])
            return false;
    }

    return true;
}

std::map<std::u32string, juce::int64> DigestList::findFieldLines() const
{
    std::map<std::u32string, juce::int64> lines;
    size_t lineStart = 0;

    while (lineStart < text.size())
    {
        auto lineEnd = text.find (U'\n', lineStart);

        if (lineEnd == std::u32string::npos)
            lineEnd = text.size();

        auto nameEnd = lineEnd;

        if (nameEnd > lineStart && text[nameEnd - 1] == U'\r')
            --nameEnd;

        const auto isHexDigit = [] (char32_t c)
        { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };

        // The length test comes first: it keeps the 64 digits inside the line and makes sure that
        // at least one character of name follows. The two separators may be anything here.
        if (nameEnd > lineStart + digestToName
            && std::all_of (text.begin() + (long) lineStart, text.begin() + (long) (lineStart + digestLength), isHexDigit))
            lines.emplace (text.substr (lineStart + digestToName, nameEnd - lineStart - digestToName), (juce::int64) lineStart);

        lineStart = lineEnd + 1;
    }

    return lines;
}

juce::String DigestList::findProblem (const std::vector<Image>& images) const
{
    std::map<juce::String, size_t> nameIndex;
    std::vector<std::u32string> names;

    for (const auto& image : images)
    {
        // Images of the same name share one index, which keeps the names distinct as the automaton
        // requires.
        if (nameIndex.emplace (image.name, names.size()).second)
            names.push_back (toUtf32 (image.name));
    }

    const auto first = findFirstOccurrences (names);
    const auto fieldLines = findFieldLines();

    for (const auto& image : images)
    {
        const auto nameStart = first[nameIndex[image.name]];
        const auto fieldLine = fieldLines.find (names[nameIndex[image.name]]);
        const bool ownLine = fieldLine != fieldLines.end();

        // A mismatch here does not settle the matter yet: the first occurrence of the name is
        // still tried below.
        if (ownLine && digestAt (fieldLine->second, image.digest))
            continue;

        if (nameStart < 0)
            return "no digest line for " + image.name + (cutAtNul ? " (the digest list stops at a NUL byte)" : "");

        // A name that starts before position 66 gives a negative start, which digestAt() rejects.
        if (digestAt (nameStart - digestToName, image.digest))
            continue;

        if (ownLine)
            return "wrong digest for " + image.name;

        // The right digest set apart from the name by other than the two characters of the form.
        juce::int64 separators = 0;

        // Counts blanks, tabs and asterisks backwards from the name, stopping at the start of the
        // text or at 67, which bounds the work on long runs of blanks.
        while (separators < nameStart && separators <= digestToName)
        {
            const auto c = text[(size_t)(nameStart - separators - 1)];

            if (c != ' ' && c != '\t' && c != '*')
                break;

            ++separators;
        }

        // Two separators were ruled out above, so only other counts are tried. With the name at
        // 165 and one space before it, the digest is looked for at 165 - 1 - 64 = 100.
        if (separators != digestToName - digestLength && digestAt (nameStart - separators - digestLength, image.digest))
            return "the digest line for " + image.name + " has " + juce::String (separators) +
                   (separators == 1 ? " character" : " characters") + " between digest and name, not 2";

        if (nameStart < digestToName)
            return "no digest line for " + image.name;

        return "wrong digest for " + image.name;
    }

    return {};
}
} // namespace FirmwarePackages
