#pragma once

#include "definitions/PollingVocabulary.h"
#include "engine/FirmwareUpdater.h"
#include "midi/DeviceQueryResult.h"

#include <map>
#include <memory>
#include <vector>

/** The longest wait the engine can count in int milliseconds: a Wait's time in seconds and a
    transfer's pause per block in milliseconds are limited to it, so that no value, however large,
    ends up as a negative or shorter wait. */
constexpr float longestDocumentWait = 2147483.0f;

/** Base of the seven instruction kinds; the engine tells them apart by their dynamic type. */
class FirmwareUpdater::Instruction
{
public:
    virtual ~Instruction() = default;
};

/** One state of a machine: its attributes, instructions in document order and polling table. */
class FirmwareUpdater::State
{
public:
    using Instruction = FirmwareUpdater::Instruction;
    using PollingStates = std::map<DeviceQuery::Result, juce::String>;

    class TextFieldInstruction;
    class ButtonInstruction;
    class PrintInstruction;
    class SendSysExInstruction;
    class WaitInstruction;
    class GotoStateInstruction;
    class CheckInstruction;

    explicit State (juce::String name) : _name (std::move (name)) {}
    virtual ~State() = default;

    juce::String _name;
    std::map<juce::String, juce::String> _attributes;
    InstructionList _instructions;
    PollingStates _pollingStates;

    /** The "pollingMode" attribute as the engine runs it, read once at load. */
    PollingVocabulary::Mode _pollingMode = PollingVocabulary::Mode::none;

    /** The state that a click on that button asks for here: the "gotoState" of this state's own
        (last) Button instruction of that name; empty when this state takes no click of it, as a
        button left enabled by an earlier state. */
    juce::String getButtonTarget (const juce::String& buttonName) const;
};

class FirmwareUpdater::State::TextFieldInstruction : public Instruction
{
public:
    TextFieldInstruction (juce::String name, juce::String text, bool visible)
        : _name (std::move (name)), _text (std::move (text)), _visible (visible) {}

    const juce::String& getName() const { return _name; }
    const juce::String& getText() const { return _text; }
    bool getVisible() const { return _visible; }

private:
    juce::String _name;
    juce::String _text;
    bool _visible;
};

class FirmwareUpdater::State::ButtonInstruction : public Instruction
{
public:
    ButtonInstruction (juce::String name, juce::String text, juce::String state, juce::String gotoState)
        : _name (std::move (name)), _text (std::move (text)), _state (std::move (state)), _gotoState (std::move (gotoState)) {}

    const juce::String& getName() const { return _name; }
    const juce::String& getText() const { return _text; }
    const juce::String& getState() const { return _state; }
    const juce::String& getGotoState() const { return _gotoState; }

private:
    juce::String _name;
    juce::String _text;
    juce::String _state;
    juce::String _gotoState;
};

inline juce::String FirmwareUpdater::State::getButtonTarget (const juce::String& buttonName) const
{
    juce::String target;

    for (const auto& instruction : _instructions)
        if (auto* button = dynamic_cast<const ButtonInstruction*> (instruction.get()))
            if (button->getName() == buttonName && button->getGotoState().isNotEmpty())
                target = button->getGotoState();

    return target;
}

class FirmwareUpdater::State::PrintInstruction : public Instruction
{
public:
    PrintInstruction (juce::String text, bool verbose) : _text (std::move (text)), _verbose (verbose) {}

    const juce::String& getText() const { return _text; }
    bool getVerbose() const { return _verbose; }

private:
    juce::String _text;
    bool _verbose;
};

/** A device command ("erase", "panel update state") or a firmware transfer. The packet size is
    limited to 32..256 (below 32: 256), a wait time of 0 or less becomes 0.5 and one above
    longestDocumentWait becomes that, and the end polling mode is read (none when it has no rule
    after a transfer) here, so that every way of building one applies the same rules. */
class FirmwareUpdater::State::SendSysExInstruction : public Instruction
{
public:
    SendSysExInstruction (juce::String messageKind, juce::String endPollingMode, int packetSize, float waitTime)
        : _messageKind (std::move (messageKind)),
          _endPollingMode (std::move (endPollingMode)),
          _packetSize (packetSize < 32 ? 256 : juce::jmin (packetSize, 256)),
          _waitTime (waitTime > 0.0f ? juce::jmin (waitTime, longestDocumentWait) : 0.5f),
          _endPolling (PollingVocabulary::readEndPollingMode (_endPollingMode))
    {
    }

    const juce::String& getMessageKind() const { return _messageKind; }
    const juce::String& getEndPollingMode() const { return _endPollingMode; }
    int getPacketSize() const { return _packetSize; }
    float getWaitTime() const { return _waitTime; }

    /** What the engine polls after the transfer: none also for a mode without a rule there. */
    PollingVocabulary::Mode getEndPolling() const { return _endPolling; }

    /** The instruction's own polling table, used after the transfer. */
    PollingStates _pollingStates;

private:
    juce::String _messageKind;
    juce::String _endPollingMode;
    int _packetSize;
    float _waitTime;
    PollingVocabulary::Mode _endPolling;
};

class FirmwareUpdater::State::WaitInstruction : public Instruction
{
public:
    explicit WaitInstruction (float time) : _time (time > 0.0f ? juce::jmin (time, longestDocumentWait) : 0.0f) {}

    float getTime() const { return _time; }

private:
    float _time;
};

class FirmwareUpdater::State::GotoStateInstruction : public Instruction
{
public:
    explicit GotoStateInstruction (juce::String state) : _state (std::move (state)) {}

    const juce::String& getState() const { return _state; }

private:
    juce::String _state;
};

class FirmwareUpdater::State::CheckInstruction : public Instruction
{
public:
    CheckInstruction (juce::String name, bool value) : _name (std::move (name)), _value (value) {}

    const juce::String& getName() const { return _name; }
    bool getValue() const { return _value; }

    InstructionList _instructions;

private:
    juce::String _name;
    bool _value;
};

/** One machine of the document: its initial state and its states by name. */
class FirmwareUpdater::StatesMachine
{
public:
    using State = FirmwareUpdater::State;

    explicit StatesMachine (juce::String initialState) : _initialState (std::move (initialState)) {}
    virtual ~StatesMachine() = default;

    /** The state of that name, or null. */
    State* findState (const juce::String& name) const
    {
        auto found = _states.find (name);
        return found != _states.end() ? found->second.get() : nullptr;
    }

    juce::String _initialState;
    std::map<juce::String, std::unique_ptr<State>> _states;
};
