// The definition document loader: builds the state machine for this engine's device name and
// console mode and rejects a faulty document with a FirmwareUpdaterException.
//
// Documents are always parsed from their text, never through an XmlDocument input source, so a
// DOCTYPE or entity cannot make the parser read another file, and the text is looked over before
// the parser sees it (DefinitionTextGuard).

#include "engine/FirmwareUpdater.h"

#include "definitions/DefinitionTextGuard.h"
#include "definitions/PollingVocabulary.h"
#include "engine/FirmwareUpdaterException.h"
#include "engine/FirmwareUpdaterStatesMachine.h"
#include "support/Logging.h"
#include "support/NumberText.h"

#include <cmath>
#include <limits>

namespace
{
using State = FirmwareUpdater::StatesMachine::State;
using StatesMachine = FirmwareUpdater::StatesMachine;

// Defined before the two suffixes further down that are built from it, since objects of one source
// file are initialised in the order of their definition.
const juce::String quitNotice = "\nThe app will quit.";

// Being noreturn, it lets callers use a looked-up pointer or value straight after the check that
// calls it, with no else branch.
[[noreturn]] void fail (const juce::String& reason)
{
    throw FirmwareUpdater::FirmwareUpdaterException (FirmwareUpdater::FirmwareUpdaterException::BadXmlDocument, reason);
}

/** The children of that exact tag name (JUCE's own tag lookups ignore letter case). */
std::vector<juce::XmlElement*> childrenNamed (const juce::XmlElement& parent, const juce::String& tagName)
{
    // The pointers still belong to the parent's tree, so they are valid only while the root
    // element that owns it is alive.
    std::vector<juce::XmlElement*> children;

    for (auto* child : parent.getChildIterator())
        if (child->getTagName() == tagName)
            children.push_back (child);

    return children;
}

bool isRoot (const std::unique_ptr<juce::XmlElement>& root)
{
    // A null root is what the parser returns for text it cannot parse, so malformed XML is
    // reported in the same way as a wrong root element.
    return root != nullptr && root->getTagName() == "FirmwareUpdaters";
}

// The match is exact: "True", "1" and a missing attribute all count as false.
bool isTrue (const juce::String& value)
{
    return value == "true";
}

/** A leading decimal integer as the framework reads one (white space, an optional '-', digits;
    anything else reads as 0), but held at the int range instead of wrapping round. */
int readInteger (const juce::String& value)
{
    // Only '-' is taken as a sign, so "+5" stops before its first digit and reads as 0, as does an
    // empty text.
    auto cursor = value.getCharPointer().findEndOfWhitespace();
    const bool negative = *cursor == '-';

    if (negative)
        ++cursor;

    // One above the largest int, 2147483648, because that is the magnitude of the smallest int.
    // The positive case is brought back to 2147483647 by the final jlimit.
    constexpr juce::int64 limit = (juce::int64) std::numeric_limits<int>::max() + 1;
    juce::int64 magnitude = 0;

    // Holding the value at every digit keeps the 64-bit product from overflowing however long the
    // text is. "99999999999" reaches 2147483648 at its tenth digit and stays there, and the
    // function returns 2147483647; "12ab" stops at 'a' and returns 12.
    for (auto c = *cursor; c >= '0' && c <= '9'; c = *++cursor)
        magnitude = juce::jmin (limit, magnitude * 10 + (c - '0'));

    return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                               (juce::int64) std::numeric_limits<int>::max(), negative ? -magnitude : magnitude);
}

/** A decimal number; infinities and NaN are no numbers and read as 0. */
float readDecimal (const juce::String& value)
{
    const auto number = (float) NumberText::toDecimal (value);
    // Keeps infinities and NaN away from the instruction constructors. The 0 then falls under
    // their own rules: no wait for a Wait, 0.5 for the waitTime of a transfer.
    return std::isfinite (number) ? number : 0.0f;
}

// Counted in characters, not bytes. It limits the text between the tags of an element, not its
// "text" attribute.
constexpr int maximumTextContentLength = 1024;

/** The element's text content as written (CR LF as one line break), none when only white space. */
juce::String readTextContent (const juce::XmlElement& element)
{
    // The text of nested elements is gathered too. Line breaks are converted before the cut, so a
    // CR LF pair counts as one character towards the limit.
    const auto content = element.getAllSubText().replace ("\r\n", "\n");

    // Without this, the indentation between an opening and a closing tag would be appended to the
    // "text" attribute.
    if (! content.containsNonWhitespaceChars())
        return {};

    return content.substring (0, maximumTextContentLength);
}

juce::String quoted (const juce::String& text)
{
    return "'" + text + "'";
}

/** Adds one PollingState to a polling table; the first entry for a result wins. A value that
    names no result is read as NoDevice, and noted. */
void registerPollingState (const juce::XmlElement& element, const StatesMachine& machine, const State& state,
                           State::PollingStates& table, const juce::String& missingTargetSuffix,
                           const juce::String& where, juce::StringArray& notes)
{
    // The machine must already hold all its states when this runs, because a target that it cannot
    // find rejects the whole document.
    const auto value = element.getStringAttribute ("value");
    const auto gotoState = element.getStringAttribute ("gotoState");

    if (machine.findState (gotoState) == nullptr)
        fail ("State '" + state._name + "' gotoState '" + gotoState + "' in PollingState '" + value + "'" +
              missingTargetSuffix);

    // An unknown value is only noted, so the document still loads; an unknown target above is
    // fatal, since there would be no state to go to.
    if (PollingVocabulary::findResult (value) == nullptr)
        notes.add (where + "PollingState value " + quoted (value) + " names no polling result: it is read as " +
                   quoted (PollingVocabulary::wordFor (DeviceQuery::NoDevice).label));

    // emplace leaves an existing entry alone, which is what makes the first one win. A value that
    // names no result takes the NoDevice place, so a NoDevice entry further down in the same table
    // is dropped.
    table.emplace (PollingVocabulary::readResult (value), gotoState);
}

const juce::String stateTargetMissing = " does not exist.\n" + quitNotice;
const juce::String transferTargetMissing = "does not exist.\n" + quitNotice;

/** Reads the FirmwareUpdater element's attributes into an error text, empty when all are good. */
juce::String checkMachineAttributes (const juce::XmlElement& element, int timeout)
{
    // Faults are collected rather than thrown one by one, so that the author of a document sees
    // them together. A missing MIDIDeviceID gives two lines, one for being empty and one for its
    // length.
    const auto deviceId = element.getStringAttribute ("MIDIDeviceID");
    juce::String errors;

    if (element.getStringAttribute ("communicationMode").isEmpty())
        errors << "communicationMode argument is missing or empty.\n";

    if (deviceId.isEmpty())
        errors << "MIDIDeviceID argument is missing or empty.\n";

    if (element.getStringAttribute ("fileNamePattern").isEmpty())
        errors << "fileNamePattern argument is missing or empty.\n";

    if (element.getStringAttribute ("initialState").isEmpty())
        errors << "initinalState argument is missing or empty.\n";

    if (deviceId.length() != 4)
        errors << "MIDIDeviceID must have a size of 4 hexadecimal numbers.\n";

    // Lower case digits are refused: "00FF" passes and "00ff" does not. An empty text passes here
    // and is caught by the checks above.
    if (! deviceId.containsOnly ("0123456789ABCDEF"))
        errors << "MIDIDeviceID must only contain hexadecimal numbers.\n";

    // -1 is the mark that parseXml passes for an absent or empty attribute. Zero and other
    // negative values get through and are noted there instead.
    if (timeout == -1)
        errors << "timeout argument is missing or empty.\n";

    if (element.getStringAttribute ("timeoutState").isEmpty())
        errors << "timeoutState argument is missing or empty.\n";

    return errors;
}

/** Creates the state of a State element: its first "name" attribute names it, every attribute
    not named "name" is kept. */
std::unique_ptr<State> createState (const juce::XmlElement& element)
{
    // Nothing is validated here: an empty name, a missing pollingMode and a duplicate are left to
    // parseXml, which can reject the document.
    auto state = std::make_unique<State> (element.getStringAttribute ("name"));

    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (element.getAttributeName (i) != "name")
            state->_attributes.emplace (element.getAttributeName (i), element.getAttributeValue (i));

    // The mode is kept twice: as text in _attributes, for the checks and notes at load, and as the
    // value read here, for the engine.
    state->_pollingMode = PollingVocabulary::readMode (element.getStringAttribute ("pollingMode"));
    return state;
}

/** Notes the text of a transfer's end polling mode that the engine does not poll after it, and
    writes it to the log: the transfer then goes on as one without end polling. */
void noteEndPollingMode (const State::SendSysExInstruction& transfer, const juce::String& where,
                         juce::StringArray& notes)
{
    const auto& text = transfer.getEndPollingMode();

    // Silent when no mode was written or when the mode is one that is polled after a transfer;
    // what remains is a text that has no effect.
    if (text.isEmpty() || transfer.getEndPolling() != PollingVocabulary::Mode::none)
        return;

    const auto prefix = where + "SendSysEx " + quoted (transfer.getMessageKind()) + " endPollingMode " + quoted (text);

    // Tells a word that is no mode at all from a known mode that has no rule after a transfer, as
    // the author has to correct them differently.
    if (PollingVocabulary::findMode (text) == nullptr)
        notes.add (prefix + " is no polling mode: nothing is polled after the transfer");
    else
        notes.add (prefix + " has no polling rule after a transfer");

    // Logs the note just added, so this must stay after both branches.
    tfu_log (notes[notes.size() - 1]);
}

juce::String stateWhere (const State& state)
{
    return "state " + quoted (state._name) + ": ";
}

bool hasPollingMode (const State& state)
{
    // Uses find because the state is const and operator[] would insert an empty entry. An
    // attribute that is present but empty counts as missing.
    const auto found = state._attributes.find ("pollingMode");
    return found != state._attributes.end() && found->second.isNotEmpty();
}

/** Builds the instruction lists of one state: of its element and, nested, of its checks. The
    nesting is bounded here as well, for documents that did not come through the text guard. */
class InstructionReader
{
public:
    // Keeps references to the machine, the state and the notes, so a reader must not outlive them;
    // parseXmlInstruction makes one for a single call.
    InstructionReader (const StatesMachine& machineToUse, State& stateToFill, juce::StringArray& notesToAddTo)
        : machine (machineToUse), state (stateToFill), notes (notesToAddTo), where (stateWhere (stateToFill))
    {
    }

    FirmwareUpdater::InstructionList read (const juce::XmlElement& parent, int depth)
    {
        // The children of a State are read at depth 0 and each enclosing Check adds one. The bound
        // keeps the recursion from exhausting the stack.
        if (depth > DefinitionTextGuard::maximumDepth)
            fail (DefinitionTextGuard::nestingRefusal() + "\n" + quitNotice);

        FirmwareUpdater::InstructionList instructions;

        for (auto* element : parent.getChildIterator())
        {
            // Skips the white space and loose text between elements. The text inside a TextField
            // is not lost, as its own branch reads it.
            if (element->isTextElement())
                continue;

            const auto kind = element->getTagName();

            if (kind == "TextField")
            {
                // The attribute and the text content are joined, attribute first, with nothing
                // between them. A field is visible unless "visible" is exactly "false", so leaving
                // the attribute out shows it.
                instructions.push_back (std::make_unique<State::TextFieldInstruction> (
                    element->getStringAttribute ("name"),
                    element->getStringAttribute ("text") + readTextContent (*element),
                    element->getStringAttribute ("visible") != "false"));
            }
            else if (kind == "Button")
            {
                instructions.push_back (std::make_unique<State::ButtonInstruction> (
                    element->getStringAttribute ("name"), element->getStringAttribute ("text"),
                    element->getStringAttribute ("state"), element->getStringAttribute ("gotoState")));
            }
            else if (kind == "Print")
            {
                const auto text = element->getStringAttribute ("text");
                instructions.push_back (std::make_unique<State::PrintInstruction> (text, isTrue (text)));
            }
            else if (kind == "SendSysEx")
            {
                instructions.push_back (readTransfer (*element));
            }
            else if (kind == "Wait")
            {
                instructions.push_back (
                    std::make_unique<State::WaitInstruction> (readDecimal (element->getStringAttribute ("time"))));
            }
            else if (kind == "GotoState")
            {
                instructions.push_back (
                    std::make_unique<State::GotoStateInstruction> (element->getStringAttribute ("state")));
            }
            else if (kind == "Check")
            {
                // A missing or misspelt "value" makes a Check for false, since only the exact word
                // "true" is taken as true.
                auto check = std::make_unique<State::CheckInstruction> (element->getStringAttribute ("name"),
                                                                        isTrue (element->getStringAttribute ("value")));
                // The nested instructions go into the list of the Check itself, so they stay apart
                // from those of the surrounding state.
                check->_instructions = read (*element, depth + 1);
                instructions.push_back (std::move (check));
            }
            else if (kind == "PollingState")
            {
                // Adds no instruction. The entry goes into the table of the state even when the
                // element stands inside a Check, so it applies whatever the outcome of that Check.
                registerPollingState (*element, machine, state, state._pollingStates, stateTargetMissing, where, notes);
            }
            else
            {
                // An unknown element does not reject the document; it is logged and noted, and
                // reading goes on with the next one.
                tfu_log ("Unknown instruction : " + kind);
                notes.add (where + "element <" + kind + "> is no instruction and is skipped");
            }
        }

        return instructions;
    }

private:
    std::unique_ptr<State::SendSysExInstruction> readTransfer (const juce::XmlElement& element)
    {
        // The constructor brings the numbers into range: a missing packetSize reads as 0 and
        // becomes 256, 300 also becomes 256, and 64 stays as it is.
        auto transfer = std::make_unique<State::SendSysExInstruction> (
            element.getStringAttribute ("messageKind"), element.getStringAttribute ("endPollingMode"),
            readInteger (element.getStringAttribute ("packetSize")), readDecimal (element.getStringAttribute ("waitTime")));
        const auto transferWhere = where + "SendSysEx " + quoted (transfer->getMessageKind()) + " ";

        noteEndPollingMode (*transfer, where, notes);

        for (auto* child : element.getChildIterator())
        {
            if (child->isTextElement())
                continue;

            // These entries go into the transfer's own table, not the state's, so one result may
            // lead to different states during the state's polling and after the transfer.
            if (child->getTagName() == "PollingState")
                registerPollingState (*child, machine, state, transfer->_pollingStates, transferTargetMissing,
                                      transferWhere, notes);
            else
                notes.add (transferWhere + "element <" + child->getTagName() + "> is not a PollingState and is skipped");
        }

        return transfer;
    }

    const StatesMachine& machine;
    State& state;
    juce::StringArray& notes;
    const juce::String where;
};

juce::StringArray internalGetAvailableDeviceNames (juce::XmlDocument& document, bool consoleMode)
{
    // Names come in document order and are not made unique. Only the name and the console mode are
    // looked at, so a device listed here may still be rejected by parseXml.
    juce::StringArray names;
    const auto root = document.getDocumentElement();

    if (! isRoot (root))
        return names;

    for (auto* element : childrenNamed (*root, "FirmwareUpdater"))
    {
        const auto deviceName = element->getStringAttribute ("deviceName");

        if (deviceName.isNotEmpty() && isTrue (element->getStringAttribute ("consoleMode")) == consoleMode)
            names.add (deviceName);
    }

    return names;
}
} // namespace

void FirmwareUpdater::parseXmlText (const juce::String& documentText)
{
    // Must come before the XmlDocument is parsed, as the guard is there to keep harmful text from
    // reaching the parser.
    const auto refusal = DefinitionTextGuard::findRefusal (documentText);

    if (refusal.isNotEmpty())
        fail (refusal + "\n" + quitNotice);

    juce::XmlDocument document (documentText);
    parseXml (document);
}

void FirmwareUpdater::parseXml (juce::XmlDocument& document)
{
    // Owns every element used below, so it has to live until the end of the function.
    const auto root = document.getDocumentElement();

    if (! isRoot (root))
        fail ("<FirmwareUpdaters> must be the root element.\n" + quitNotice);

    for (auto* element : childrenNamed (*root, "FirmwareUpdater"))
    {
        const auto deviceName = element->getStringAttribute ("deviceName");
        const auto consoleMode = isTrue (element->getStringAttribute ("consoleMode"));

        // Checked before the filter below, so an element without a name rejects the document even
        // when the wanted machine stands elsewhere in it.
        if (deviceName.isEmpty())
            fail ("deviceName argument is missing or empty.\n" + quitNotice);

        // Other machines are passed over unchecked, so their faults do not stop this engine. When
        // nothing matches, no error is raised and getStatesMachine() returns null.
        if (deviceName != _deviceName || consoleMode != _consoleMode)
            continue;

        const auto initialState = element->getStringAttribute ("initialState");
        const auto timeout = element->getStringAttribute ("timeout");
        _fileNamePattern = element->getStringAttribute ("fileNamePattern");
        _sha256Check = isTrue (element->getStringAttribute ("SHA256Check"));
        // An empty attribute is turned into -1 here because readInteger would give 0, which could
        // not be told from a written "0".
        _timeout = timeout.isEmpty() ? -1 : readInteger (timeout);
        _timeoutState = element->getStringAttribute ("timeoutState");

        const auto errors = checkMachineAttributes (*element, _timeout);

        if (errors.isNotEmpty())
            fail (errors + quitNotice);

        // Runs after the check for exactly four hexadecimal digits, so the value fits 16 bits and
        // the cast loses nothing: "00FF" gives 255.
        _midiDeviceId = (unsigned short) element->getStringAttribute ("MIDIDeviceID").getHexValue32();

        const auto key = std::make_pair (deviceName, consoleMode);

        // The engine's fields describe a single machine, so a second match is refused. Loading a
        // matching document twice into one engine fails here as well.
        if (_statesMachines.count (key) != 0)
            fail ("Multiple <FirmwareUpdater> elements for '" + deviceName +
                  "' with consoleMode = " + (consoleMode ? "true" : "false") + ".\n" + quitNotice);

        const auto machineWhere = "machine " + quoted (deviceName) + ": ";

        if (_timeout <= 0)
            _definitionNotes.add (machineWhere + "timeout " + quoted (timeout) +
                                  " is not a positive number of seconds: every poll times out at once");

        auto machine = std::make_unique<StatesMachine> (initialState);

        for (auto* child : element->getChildIterator())
            if (! child->isTextElement() && child->getTagName() != "State")
                _definitionNotes.add (machineWhere + "element <" + child->getTagName() +
                                      "> is not a State and is skipped");

        // First pass: creates the states without their instructions, so that the second pass can
        // check polling targets against the full set.
        for (auto* stateElement : childrenNamed (*element, "State"))
        {
            auto state = createState (*stateElement);
            const auto name = state->_name;

            if (name.isEmpty())
                fail ("Missing or empty State name.\n" + quitNotice);

            if (! hasPollingMode (*state))
                fail ("State '" + name + "' : pollingMode attribute is missing.\n" + quitNotice);

            // Needed because emplace into the map would silently keep the first state and drop
            // this one.
            if (machine->findState (name) != nullptr)
                fail ("State '" + name + "' is duplicated.\n" + quitNotice);

            // operator[] cannot insert an empty entry here, as hasPollingMode has just found the
            // attribute.
            const auto mode = state->_attributes["pollingMode"];

            if (PollingVocabulary::findMode (mode) == nullptr)
                _definitionNotes.add (stateWhere (*state) + "pollingMode " + quoted (mode) +
                                      " is no polling mode: the state polls nothing and never times out");

            machine->_states.emplace (name, std::move (state));
        }

        if (machine->findState (initialState) == nullptr)
            fail ("initialState '" + initialState + "' does not exist.\n" + quitNotice);

        if (machine->findState (_timeoutState) == nullptr)
            fail ("timeoutState '" + _timeoutState + "' does not exist.\n" + quitNotice);

        // Every state exists now, so a PollingState may name a state defined further down.
        for (auto* stateElement : childrenNamed (*element, "State"))
        {
            // Not null, since the first pass stored a state for each of these elements under the
            // same name.
            auto* state = machine->findState (stateElement->getStringAttribute ("name"));
            state->_instructions = parseXmlInstruction (stateElement, machine.get(), state);
        }

        // The machine is handed over only once everything in it has been read. If fail() throws
        // earlier, the local pointer frees the half-built machine and the map stays as it was.
        _statesMachines.emplace (key, std::move (machine));
    }
}

FirmwareUpdater::InstructionList FirmwareUpdater::parseXmlInstruction (juce::XmlElement* parent, StatesMachine* machine,
                                                                       State* state)
{
    // Both pointers are dereferenced and must not be null, and the machine must already hold every
    // state that a PollingState may name.
    return InstructionReader (*machine, *state, _definitionNotes).read (*parent, 0);
}

std::vector<FirmwareUpdater::StatesMachine*> FirmwareUpdater::getStatesMachines() const
{
    // The pointers do not pass ownership: the machines stay with the engine and go when it is
    // destroyed.
    std::vector<StatesMachine*> machines;

    for (const auto& entry : _statesMachines)
        machines.push_back (entry.second.get());

    return machines;
}

const FirmwareUpdater::StatesMachine* FirmwareUpdater::getStatesMachine() const
{
    // The key is the same pair under which parseXml stores a machine, so this is null until a
    // matching element has been loaded.
    const auto found = _statesMachines.find (std::make_pair (_deviceName, _consoleMode));
    return found != _statesMachines.end() ? found->second.get() : nullptr;
}

juce::StringArray FirmwareUpdater::getAvailableDeviceNames (juce::String documentText, bool consoleMode)
{
    // A text the guard refuses would not load either: it offers no device.
    if (DefinitionTextGuard::findRefusal (documentText).isNotEmpty())
        return {};

    juce::XmlDocument document (documentText);
    return internalGetAvailableDeviceNames (document, consoleMode);
}

juce::StringArray FirmwareUpdater::getAvailableDeviceNames (juce::File documentFile, bool consoleMode)
{
    try
    {
        return getAvailableDeviceNames (readDocumentFile (documentFile), consoleMode);
    }
    catch (const FirmwareUpdaterException&)
    {
        // A file that cannot be read gives the same empty list as a document without devices; a
        // caller that needs the reason has to call readDocumentFile itself.
        return {};
    }
}
