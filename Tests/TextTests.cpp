// The ways from bytes and texts of outside to strings, numbers and lines for people.

#include "TestSupport.h"
#include "support/FolderListing.h"
#include "support/NumberText.h"
#include "support/TerminalText.h"
#include "support/Utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// One bad byte gives one U+FFFD: in the row with a and z around an overlong sequence, both letters
// stay and the three bytes between them become three replacement characters, not one.
TEST (Utf8Text, InvalidBytesBecomeReplacementCharactersAndValidOnesStay)
{
    struct Case
    {
        std::string bytes;
        bool isText;
        const char* text; ///< as UTF-8
    };

    const std::vector<Case> cases{
        {"plain", true, "plain"},
        {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
        {std::string (250, '\xf0'), false, nullptr},
        {"a\xe0\x80\x80z", false, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},             // an overlong NUL
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                 // a surrogate
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // beyond U+10FFFF
        {std::string ("a\0b", 3), false,
         "a\xef\xbf\xbd"
         "b"},
        {"\xf0\x9f\x8e\xb9", true, "\xf0\x9f\x8e\xb9"},
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (Utf8::isText (c.bytes.data(), c.bytes.size()), c.isText) << c.bytes;
        const auto text = Utf8::toText (c.bytes.data(), c.bytes.size());

        // A null text marks a row whose exact result is not pinned; it is still checked for being
        // refused and for turning into well-formed text.
        if (c.text != nullptr)
        {
            EXPECT_EQ (text, juce::String::fromUTF8 (c.text)) << c.bytes;
        }

        // Whatever came in, the string is text, with a length that matches its bytes.
        EXPECT_TRUE (Utf8::isText (text.toRawUTF8(), std::strlen (text.toRawUTF8())));
        // strlen stops at the first NUL, so a NUL kept from the input would show here. For a, NUL,
        // b both sides give 5: one byte for each letter and three for U+FFFD.
        EXPECT_EQ ((size_t)text.getNumBytesAsUTF8(), std::strlen (text.toRawUTF8()));
    }
}

TEST (TerminalText, ControlsAreShownAsTheirCodePoints)
{
    struct Case
    {
        juce::String text, escaped, escapedLines;
    };

    // The C1 control is built from its code point because a lone byte 0x9B is not valid UTF-8. The
    // backslash row shows that a backslash is not doubled, so escaped text cannot be turned back
    // reliably.
    const std::vector<Case> cases{
        {"plain text", "plain text", "plain text"},
        {"title \x1b]0;owned\x07", "title \\x1B]0;owned\\x07", "title \\x1B]0;owned\\x07"},
        {"wipe\r\x1b[2K", "wipe\\x0D\\x1B[2K", "wipe\\x0D\\x1B[2K"},
        {"two\nlines\tand a tab", "two\\x0Alines\\x09and a tab", "two\nlines\tand a tab"},
        {juce::String ("c1 ") + juce::String::charToString (0x9b) + "2J", "c1 \\x9B2J", "c1 \\x9B2J"},
        {"del\x7f", "del\\x7F", "del\\x7F"},
        {"back\\slash and \xc3\xa9", "back\\slash and \xc3\xa9", "back\\slash and \xc3\xa9"},
    };

    for (const auto& c : cases)
    {
        // The two functions part only over line feed and tab: escape turns them into \x0A and
        // \x09, escapeLines keeps them. A carriage return is escaped by both, as it would let
        // later text overwrite the line.
        EXPECT_EQ (TerminalText::escape (c.text), c.escaped);
        EXPECT_EQ (TerminalText::escapeLines (c.text), c.escapedLines);
    }
}

TEST (NumberText, LongNumbersAreReadWithoutOverflow)
{
    const auto infinity = std::numeric_limits<double>::infinity();

    struct DecimalCase
    {
        const char* text;
        double value;
    };

    // An exponent too long for an int ends at infinity or, when negative, at 0. Leading zeros do
    // not count towards its size: 7e followed by many zeros and a 1 is 70. Text without a number
    // gives 0.0, not a failure.
    const std::vector<DecimalCase> decimals{
        {"2.5", 2.5},
        {"  -3e2", -300.0},
        {"1E22222222222222222222", infinity},
        {"0E22222222222222222222", infinity}, // as the framework reads 0E9999
        {"1e-22222222222222222222", 0.0},
        {"7e0000000000000000000001", 70.0},
        {"1e", 1.0},
        {"abc", 0.0},
    };

    for (const auto& c : decimals)
        EXPECT_EQ (NumberText::toDecimal (c.text), c.value) << c.text;

    struct WholeCase
    {
        const char* text;
        std::optional<int> value;
    };

    // Unlike toDecimal, toWhole wants the whole text to be a number: 12a gives nullopt, not 12.
    // The lower bound 0 is allowed, and 1000001 is one past the upper.
    const std::vector<WholeCase> wholes{
        {"256", 256},
        {"0", 0},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"1000001", std::nullopt},
    };

    for (const auto& c : wholes)
        EXPECT_EQ (NumberText::toWhole (c.text, 0, 1000000), c.value) << c.text;

    struct PlainCase
    {
        const char* text;
        std::optional<double> value;
    };

    // The upper bound itself passes, 1000.5 does not. The long exponent is refused here, while
    // toDecimal reads it as infinity.
    const std::vector<PlainCase> plains{
        {"20", 20.0},
        {"0.5", std::nullopt},
        {"1000", 1000.0},
        {"1000.5", std::nullopt},
        {"1.5.2", std::nullopt},
        {".", std::nullopt},
        {"0E22222222222222222222", std::nullopt},
    };

    for (const auto& c : plains)
        EXPECT_EQ (NumberText::toPlainDecimal (c.text, 1.0, 1000.0), c.value) << c.text;
}

// A folder that holds names of every kind, those that are no UTF-8 text among them.
TEST (FolderListing, ListsEveryNameAndTellsApartThoseThatAreNoText)
{
    TestSupport::TemporaryFolder folder;
    // The path is kept as bytes, so that the bad names can be created and removed without passing
    // through a juce::String.
    const auto path = folder.get().getFullPathName().toStdString() + "/";
    const std::vector<std::string> badNames{std::string (250, '\xf0'), "a\xe0\x80\x80.tfw", "\xff.tfw"};

    for (const auto& name : badNames)
        std::ofstream{path + name};

    ASSERT_TRUE ((folder / ".hidden.tfw").create());
    std::ofstream{path + "~home.tfw"}; // a name a path would take for a home folder
    ASSERT_TRUE ((folder / "b.tfw").create());
    ASSERT_TRUE ((folder / "a folder.tfw").createDirectory());
    // a.tfw is not created, so the link leads nowhere; the listing must name it all the same.
    ASSERT_TRUE ((folder / "a.tfw").createSymbolicLink (folder / "link.tfw", true));

    const auto listing = FolderListing::list (folder.get());

    // Gone before the folder is, which the framework would list with its own iterator.
    for (const auto& name : badNames)
        std::remove ((path + name).c_str());

    juce::StringArray names, folders;

    for (const auto& entry : listing.entries)
    {
        names.add (entry.file.getFileName());

        if (entry.isFolder)
            folders.add (entry.file.getFileName());
    }

    // The order is compared too: folders stand among the files, and the tilde comes after the
    // letters.
    EXPECT_EQ (names, juce::StringArray ({".hidden.tfw", "a folder.tfw", "b.tfw", "link.tfw", "~home.tfw"}));

    for (const auto& entry : listing.entries)
        EXPECT_EQ (entry.file.getParentDirectory(), folder.get()) << entry.file.getFullPathName();
    EXPECT_EQ (folders, juce::StringArray ({"a folder.tfw"}));
    ASSERT_EQ (listing.notText.size(), 3);

    for (const auto& name : listing.notText)
        EXPECT_TRUE (name.containsChar (0xfffd)) << name;

    // A folder that does not exist gives an empty listing, not a failure.
    EXPECT_TRUE (FolderListing::list (folder / "nowhere").entries.empty());
}
